#include "window_hooks.h"

#include <sys/stat.h>

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "navigation.h"
#include "seams.h"
#include "sign_in.h"
#include "sign_in_hand_off.h"

namespace main_ {
namespace {

// A candidate name is taken when its metadata can be read, following links;
// any failure (no such file, no permission, a dangling link) counts as free.
bool path_taken(const std::filesystem::path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0;
}

// Every hook runs on the main thread; debug builds check it.
void expect_main_thread([[maybe_unused]] shell::App& app) { assert(app.is_main_thread()); }

}  // namespace

void open_in_browser(shell::App& app, const shell::url::Url& url) { shell::drop(app.system_open(url.href())); }

bool RecentHandOffs::admit(const std::string& href, sign_in::Instant now) {
  // Entries older than the span say nothing any more; dropping them keeps
  // the record as small as the hand-offs of the last few seconds.
  std::erase_if(handed_, [&](const auto& entry) { return now - entry.second >= SAME_URL_SPAN; });
  return handed_.try_emplace(href, now).second;
}

void HandOffPace::forget_presses_before(sign_in::Instant now) {
  while (!presses_.empty() && now - presses_.front() >= UNPROMPTED_SPAN) presses_.pop_front();
}

void HandOffPace::user_acted(sign_in::Instant now) {
  // Only the presses of the last span can answer for a hand-off, which also
  // keeps the record as short as the user's last few seconds.
  forget_presses_before(now);
  presses_.push_back(now);
}

bool HandOffPace::admit(const std::string& href, sign_in::Instant now) {
  forget_presses_before(now);
  const bool prompted = !presses_.empty();
  if (!prompted && last_went_ && now - *last_went_ < UNPROMPTED_SPAN) return false;
  if (!recent_.admit(href, now)) return false;
  last_went_ = now;
  if (prompted) presses_.pop_front();
  return true;
}

void HandOffs::to_browser(const shell::url::Url& url) {
  if (pace_.admit(url.href(), seams::now(app_))) open_in_browser(app_, url);
}

void HandOffs::user_acted() { pace_.user_acted(seams::now(app_)); }

bool HandOffs::act_on(const navigation::Route& verdict) {
  if (const auto* browser = std::get_if<navigation::Browser>(&verdict)) {
    to_browser(browser->url);
  } else if (std::holds_alternative<navigation::SignIn>(verdict)) {
    start_google_sign_in(app_);
  }
  return std::holds_alternative<navigation::Stay>(verdict);
}

shell::NavigationHook navigation_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs) {
  return [&app, hand_offs = std::move(hand_offs)](const shell::url::Url& target) -> bool {
    expect_main_thread(app);
    return std::visit(
        [&](const auto& verdict) -> bool {
          using V = std::decay_t<decltype(verdict)>;
          if constexpr (std::is_same_v<V, navigation::Stay> || std::is_same_v<V, navigation::SignIn>) {
            // A sign-in page is acted on when its response arrives in the
            // main frame; in a sub-frame it simply loads.
            return true;
          } else if constexpr (std::is_same_v<V, navigation::Block>) {
            // A frame's own blob: document may load in that frame; in the
            // main frame its response is refused.
            return navigation::may_be_a_frame(target);
          } else {
            // An http(s) load may be a frame inside the app page: let it start
            // and hand it over at its response if it turns out to be the main
            // frame. Anything else goes to the browser now.
            if (navigation::may_be_a_frame(target)) return true;
            hand_offs->to_browser(verdict.url);
            return false;
          }
        },
        navigation::route(target));
  };
}

shell::ResponseHook response_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs) {
  return [&app, hand_offs = std::move(hand_offs)](const shell::url::Url& url) -> bool {
    expect_main_thread(app);
    return hand_offs->act_on(navigation::route(url));
  };
}

shell::LoadFailedHook load_failed_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs) {
  return [&app, hand_offs = std::move(hand_offs)](const shell::url::Url& url) {
    expect_main_thread(app);
    (void)hand_offs->act_on(navigation::route(url));
  };
}

shell::PageLoadHook page_load_hook(shell::App& app, std::shared_ptr<RunOnce> reveal_once,
                                   std::shared_ptr<HandOffs> hand_offs) {
  // The last committed page that the policy kept in the window: where the
  // window goes when a page it leaves left no history entry to return to.
  std::optional<shell::url::Url> last_kept;
  return [&app, reveal_once = std::move(reveal_once), hand_offs = std::move(hand_offs),
          last_kept = std::move(last_kept)](shell::Window& window, const shell::url::Url& url,
                                            shell::PageLoadEvent event) mutable {
    expect_main_thread(app);
    if (event == shell::PageLoadEvent::Finished) {
      // Finished neither reveals nor routes: it only delivers a waiting
      // sign-in hand-over to the finish page.
      if (auto script = required_state<sign_in::GoogleSignIn>(app).hand_over(url)) {
        shell::drop(window.run_script(std::move(*script)));
      }
      return;
    }
    reveal_once->run([&] { reveal(app, window); });
    // The sign-in starts, and the window leaves the page, even when the
    // start was ignored; a blocked page is left without any hand-over.
    if (hand_offs->act_on(navigation::route(url))) {
      last_kept = url;
      return;
    }
    // Left by the shell, natively: a script run in this page (going back in
    // its history) would be the page's to override.
    if (last_kept) {
      shell::drop(window.leave_committed_page(*last_kept));
    } else if (auto blank = shell::url::Url::parse(NOTHING_KEPT_YET); blank.ok()) {
      shell::drop(window.leave_committed_page(*blank));
    }
  };
}

shell::NewWindowHook new_window_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs) {
  return [&app, hand_offs = std::move(hand_offs)](const shell::url::Url& requested,
                                                  const shell::WindowFeatures& /*features*/) {
    expect_main_thread(app);
    const navigation::Route verdict = navigation::route(requested);
    // The requested URL itself goes to the browser, never a Browser
    // verdict's rewritten copy. Sign-in pages and blocked schemes open
    // nothing. The shell refuses the window in every case.
    if (std::holds_alternative<navigation::Stay>(verdict) || std::holds_alternative<navigation::Browser>(verdict)) {
      hand_offs->to_browser(requested);
    }
  };
}

shell::UserActionHook user_action_hook(shell::App& app, std::shared_ptr<HandOffs> hand_offs) {
  return [&app, hand_offs = std::move(hand_offs)] {
    expect_main_thread(app);
    hand_offs->user_acted();
  };
}

shell::AuthenticationHook authentication_hook(shell::App& app) {
  return [&app](const shell::url::Url& origin) -> bool {
    expect_main_thread(app);
    return std::holds_alternative<navigation::Stay>(navigation::route(origin));
  };
}

shell::DownloadRequestedHook download_requested_hook(shell::App& app, std::shared_ptr<LastDownload> last_download) {
  return [&app, last_download = std::move(last_download)](shell::Window& /*window*/, const shell::url::Url& /*url*/,
                                                           std::filesystem::path& destination) -> bool {
    expect_main_thread(app);
    const auto folder = app.downloads_folder();
    if (!folder) return false;
    // Only the last component of the proposal counts: the file always lands
    // directly in the Downloads folder.
    auto chosen = navigation::free_path(*folder, destination, path_taken);
    if (!chosen) return false;  // every numbered name is taken: nothing is overwritten
    destination = *chosen;
    std::lock_guard lock(last_download->mutex);
    last_download->path = std::move(*chosen);
    return true;
  };
}

shell::DownloadFinishedHook download_finished_hook(shell::App& app, std::shared_ptr<LastDownload> last_download) {
  return [&app, last_download = std::move(last_download)](
             shell::Window& /*window*/, const shell::url::Url& /*url*/,
             const std::optional<std::filesystem::path>& /*path*/, bool success) -> bool {
    expect_main_thread(app);
    if (!success) return true;
    // The file revealed is the latest accepted download, whichever download
    // has just finished.
    std::lock_guard lock(last_download->mutex);
    if (auto path = std::exchange(last_download->path, std::nullopt)) {
      shell::drop(app.show_in_file_manager(*path));
    }
    return true;
  };
}

}  // namespace main_
