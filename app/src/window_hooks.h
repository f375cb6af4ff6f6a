// The main window's four hooks: navigation, page load, new window and
// download. They apply the navigation policy's verdict, reveal the window
// once, start the desktop sign-in and run its hand-over script, and save
// downloads under a free name in the Downloads folder.
//
// Every hook runs on the main thread, one call at a time, and drops the
// errors of the calls it makes without a message. The application handle
// they capture lives as long as the process.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "navigation.h"
#include "reveal.h"
#include "required_state.h"
#include "shell/shell.h"
#include "sign_in.h"

namespace main_ {

// Where the window goes when a page handed elsewhere committed before any
// page was kept: what the window showed before its first commit.
inline constexpr std::string_view NOTHING_KEPT_YET = "about:blank";

// Hands the URL's full text to the system's default handler (the browser,
// or the mail program for mailto). The outcome is not reported to anyone.
void open_in_browser(shell::App& app, const shell::url::Url& url);

// How long the hooks hand the same URL to the browser only once. A page that
// keeps asking for the same off-site URL (a forwarding page, a refresh loop)
// then opens it once, while a click on any other link still goes through.
inline constexpr std::chrono::seconds SAME_URL_SPAN{3};

// Which URLs the hooks handed to the browser lately. Main thread; owned by
// the hooks' HandOffs.
class RecentHandOffs {
 public:
  // True, and `href` counts as handed over from `now` on, unless it was
  // handed over less than SAME_URL_SPAN before `now`.
  [[nodiscard]] bool admit(const std::string& href, sign_in::Instant now);

 private:
  std::map<std::string, sign_in::Instant, std::less<>> handed_;
};

// How long a hand-off that no action of the user's brought about waits
// after the last hand-off that went: a page that sends the window to a new
// off-site URL again and again (a frame that navigates the top every few
// hundred milliseconds) reaches the browser at most once in this span.
inline constexpr std::chrono::seconds UNPROMPTED_SPAN = SAME_URL_SPAN;

// Which hand-offs to the browser go. Main thread; owned by the hooks'
// HandOffs.
//
// A URL handed over less than SAME_URL_SPAN ago never goes again in that
// span, whoever asks. Otherwise a hand-off that follows an action of the
// user's always goes: each key or button press in the window answers for
// one hand-off that goes within UNPROMPTED_SPAN after it, so four clicks on
// four links reach the browser four times, however quick and however late
// their pages answer, while presses of long ago (typing in the app) answer
// for nothing. A hand-off that no press answers for goes only when no
// hand-off went within UNPROMPTED_SPAN before it.
class HandOffPace {
 public:
  // The user pressed a key or a button in the window at `now`.
  void user_acted(sign_in::Instant now);
  // True, and `href` counts as handed over at `now`, when it may go now.
  [[nodiscard]] bool admit(const std::string& href, sign_in::Instant now);

 private:
  void forget_presses_before(sign_in::Instant now);

  RecentHandOffs recent_;
  std::optional<sign_in::Instant> last_went_;
  // The presses that no hand-off has used yet, oldest first.
  std::deque<sign_in::Instant> presses_;
};

// What the window does with a URL that the policy does not keep in it: a
// Browser verdict's URL goes to the browser as HandOffPace allows, SignIn
// starts the desktop sign-in (which keeps a span of its own), Block does
// nothing. Shared by the hooks of the main window, on the main thread.
class HandOffs {
 public:
  explicit HandOffs(shell::App& app) : app_(app) {}
  void to_browser(const shell::url::Url& url);
  // Acts on the verdict; true when the verdict keeps the URL in the window
  // (Stay), which does nothing here.
  bool act_on(const navigation::Route& verdict);
  void user_acted();

 private:
  shell::App& app_;
  HandOffPace pace_;
};

// The file of the latest accepted download, which a successful finish
// reveals. Owned by the two download hooks, which run on the main thread;
// the mutex keeps the record sound should a backend ever call them
// elsewhere.
struct LastDownload {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

[[nodiscard]] shell::NavigationHook navigation_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs);
// The main frame's document, before it commits: a page that the policy does
// not keep is dropped there and handed over instead, so it never runs in the
// window and there is nothing to leave.
[[nodiscard]] shell::ResponseHook response_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs);
// A main-frame load that failed before any answer is handed over as if its
// answer had arrived; a failed page that the policy keeps changes nothing.
[[nodiscard]] shell::LoadFailedHook load_failed_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs);
// The backstop for whatever still commits: a committed page that the policy
// does not keep is handed over as its verdict says and left natively by the
// shell (never through a script in that page, which the page could
// override): the window returns to the entry before it, else to the last
// page that the policy kept in the window. Each later commit is judged again.
[[nodiscard]] shell::PageLoadHook page_load_hook(shell::App& app, std::shared_ptr<RunOnce> reveal_once,
                                                 std::shared_ptr<HandOffs> hand_offs);
[[nodiscard]] shell::NewWindowHook new_window_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs);
// The user's presses in the window, which let the next hand-off go at once.
[[nodiscard]] shell::UserActionHook user_action_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs);
// A server may ask the user for credentials with the web view's prompt only
// when the window keeps its pages: a prompt over the application reads as
// the application asking. Any other challenge is declined without one.
[[nodiscard]] shell::AuthenticationHook authentication_hook(shell::App& app);
[[nodiscard]] shell::DownloadRequestedHook download_requested_hook(shell::App& app,
                                                                   std::shared_ptr<LastDownload> last_download);
[[nodiscard]] shell::DownloadFinishedHook download_finished_hook(shell::App& app,
                                                                 std::shared_ptr<LastDownload> last_download);

}  // namespace main_
