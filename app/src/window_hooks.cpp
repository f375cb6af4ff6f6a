#include "window_hooks.h"

#include <sys/stat.h>

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "navigation.h"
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

}  // namespace

void open_in_browser(shell::App& app, const shell::url::Url& url) { shell::drop(app.system_open(url.href())); }

shell::NavigationHook navigation_hook(shell::App& app) {
  return [&app](const shell::url::Url& target) -> bool {
    assert(app.is_main_thread());
    return std::visit(
        [&](const auto& verdict) -> bool {
          using V = std::decay_t<decltype(verdict)>;
          if constexpr (std::is_same_v<V, navigation::Stay> || std::is_same_v<V, navigation::SignIn>) {
            // A sign-in page is acted on once it commits in the main frame;
            // in a sub-frame it simply loads.
            return true;
          } else if constexpr (std::is_same_v<V, navigation::Block>) {
            return false;
          } else {
            // An http(s) load may be a frame inside the app page: let it start
            // and hand it over at its commit if it turns out to be the main
            // frame. Anything else goes to the browser now.
            if (navigation::may_be_a_frame(target)) return true;
            open_in_browser(app, verdict.url);
            return false;
          }
        },
        navigation::route(target));
  };
}

shell::PageLoadHook page_load_hook(shell::App& app, std::shared_ptr<RunOnce> reveal_once) {
  // The last committed page that the policy kept in the window: where the
  // window goes when a page it leaves left no history entry to return to.
  std::optional<shell::url::Url> last_kept;
  return [&app, reveal_once = std::move(reveal_once), last_kept = std::move(last_kept)](
             shell::Window& window, const shell::url::Url& url, shell::PageLoadEvent event) mutable {
    assert(app.is_main_thread());
    if (event == shell::PageLoadEvent::Finished) {
      // Finished neither reveals nor routes: it only delivers a waiting
      // sign-in hand-over to the finish page.
      if (auto script = required_state<sign_in::GoogleSignIn>(app).hand_over(url)) {
        shell::drop(window.run_script(std::move(*script)));
      }
      return;
    }
    reveal_once->run([&] { reveal(app, window); });
    const navigation::Route verdict = navigation::route(url);
    const auto leave = [&] {
      // Left by the shell, natively: a script run in this page (going back
      // in its history) would be the page's to override.
      if (last_kept) {
        shell::drop(window.leave_committed_page(*last_kept));
      } else if (auto blank = shell::url::Url::parse(NOTHING_KEPT_YET); blank.ok()) {
        shell::drop(window.leave_committed_page(*blank));
      }
    };
    if (std::holds_alternative<navigation::Stay>(verdict)) {
      last_kept = url;
    } else if (const auto* browser = std::get_if<navigation::Browser>(&verdict)) {
      open_in_browser(app, browser->url);
      leave();
    } else if (std::holds_alternative<navigation::SignIn>(verdict)) {
      // The window leaves the page even when the start was ignored.
      start_google_sign_in(app);
      leave();
    }
  };
}

shell::NewWindowHook new_window_hook(shell::App& app) {
  return [&app](const shell::url::Url& requested, const shell::WindowFeatures& /*features*/) {
    assert(app.is_main_thread());
    const navigation::Route verdict = navigation::route(requested);
    // The requested URL itself goes to the browser, never a Browser
    // verdict's rewritten copy. Sign-in pages and blocked schemes open
    // nothing. The shell refuses the window in every case.
    if (std::holds_alternative<navigation::Stay>(verdict) || std::holds_alternative<navigation::Browser>(verdict)) {
      open_in_browser(app, requested);
    }
  };
}

shell::DownloadRequestedHook download_requested_hook(shell::App& app, std::shared_ptr<LastDownload> last_download) {
  return [&app, last_download = std::move(last_download)](shell::Window& /*window*/, const shell::url::Url& /*url*/,
                                                           std::filesystem::path& destination) -> bool {
    assert(app.is_main_thread());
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
    assert(app.is_main_thread());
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
