// The main window's four hooks: navigation, page load, new window and
// download. They apply the navigation policy's verdict, reveal the window
// once, start the desktop sign-in and run its hand-over script, and save
// downloads under a free name in the Downloads folder.
//
// Every hook runs on the main thread, one call at a time, and drops the
// errors of the calls it makes without a message. The application handle
// they capture lives as long as the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "reveal.h"
#include "required_state.h"
#include "shell/shell.h"

namespace main_ {

// Where the window goes when a page handed elsewhere committed before any
// page was kept: what the window showed before its first commit.
inline constexpr std::string_view NOTHING_KEPT_YET = "about:blank";

// Hands the URL's full text to the system's default handler (the browser,
// or the mail program for mailto). The outcome is not reported to anyone.
void open_in_browser(shell::App& app, const shell::url::Url& url);

// The file of the latest accepted download, which a successful finish
// reveals. Owned by the two download hooks, which run on the main thread;
// the mutex keeps the record sound should a backend ever call them
// elsewhere.
struct LastDownload {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

[[nodiscard]] shell::NavigationHook navigation_hook(shell::App& app);
// A committed page that is handed to the browser or starts the desktop
// sign-in is left natively by the shell (never through a script in that
// page, which the page could override): the window returns to the entry
// before it, else to the last page that the policy kept in the window.
[[nodiscard]] shell::PageLoadHook page_load_hook(shell::App& app, std::shared_ptr<RunOnce> reveal_once);
[[nodiscard]] shell::NewWindowHook new_window_hook(shell::App& app);
[[nodiscard]] shell::DownloadRequestedHook download_requested_hook(shell::App& app,
                                                                   std::shared_ptr<LastDownload> last_download);
[[nodiscard]] shell::DownloadFinishedHook download_finished_hook(shell::App& app,
                                                                 std::shared_ptr<LastDownload> last_download);

}  // namespace main_
