// The application menu (the update item and the page and zoom commands) and
// the leave-page confirmation that asks a busy page before the program
// reloads it, leaves it or restarts the application.
//
// Threads: `build` and `handle` run on the main thread. `unless_busy` may be
// called on any thread; its probe answer runs on the main thread and the
// confirmation's answer on a dialog thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "shell/shell.h"

namespace menu {

// The label of the program's one window, which the menu commands, the update
// dialogs and the sign-in hand-off act on.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The id of the update item, which the update checks find and keep the text of.
inline constexpr std::string_view CHECK_UPDATES_ID = "check-updates";

// The menu's state for the whole run, kept as application state: one per
// application, which lives as long as the process.
struct MenuState {
  // The main window's page zoom in percent: 100 at start, 50..300 after any
  // zoom command. Main thread only; the web view's own zoom is never read back.
  std::int32_t ZOOM_PERCENT = 100;

  // True while a leave-page confirmation is on screen. Swapped to true on the
  // main thread when a busy page is about to get a confirmation, stored false
  // on the dialog thread when that confirmation is answered.
  std::atomic<bool> ASKING{false};
};

// The application's menu state. The menu factory registers it while the
// application is built; an application built without the menu gets it the
// first time the main thread needs it. Every other thread only reaches it
// after the main thread has.
[[nodiscard]] MenuState& state_of(shell::App& app);

// The menu factory: the shell's standard menu with "Check for Updates…" right
// after About in the application submenu, and Reload, Back, Forward, Actual
// Size, Zoom In and Zoom Out with two separators at the top of "View".
// A standard menu whose first item is not a submenu gets no update item, one
// without "View" no page commands; neither is an error. Any other error of a
// menu operation is returned, and the application is then not built.
[[nodiscard]] shell::Result<shell::Menu, shell::ShellError> build(shell::App& app);

// The menu handler (main thread): "check-updates" starts an update check,
// even with no main window; the other commands act on the window "main" and
// do nothing without it. Unknown ids do nothing.
void handle(shell::App& app, const shell::MenuEvent& event);

// What the busy probe found. A page whose process did not answer counts as
// busy, and its action must not need the page: no script reaches it.
enum class Probe { Idle, Busy, NoAnswer };

// How long the busy probe waits for the page's answer. A page that is merely
// busy answers within a second or so; one whose script never returns (or
// whose process hangs) never does, and the user's way out of it, Reload, must
// not wait on it.
inline constexpr std::chrono::milliseconds PROBE_LIMIT{3000};

// What a request does to its window once the page is idle or the user chose
// the labelled button, told what the probe found. Runs at most once, on the
// main thread (idle page) or on a dialog thread (after the confirmation). It
// gets a weak handle: a window may only be released on the main thread (its
// destructor may reach the toolkit), so nothing off it may ever hold the last
// strong handle.
using Action = std::function<void(const std::weak_ptr<shell::Window>& window, Probe found)>;

// Runs `action` on `window` unless the page is busy: dispatches a synthetic
// "beforeunload" event in the page (BUSY_PROBE) and, when it answers idle,
// runs the action at once; when busy, or when its process does not answer
// (within PROBE_LIMIT), shows one leave-page confirmation titled `title` with
// the buttons "Stay" (default; does nothing, as does closing the dialog any
// other way) and `label` (runs the action). A busy answer while a
// confirmation is on screen drops the request silently; an idle answer runs
// even then.
//
// `app` shows the confirmation and must outlive the request (it lives as long
// as the process). Returns at once: on the main thread with the result of
// delivering the probe (NoWindow when the window is gone); on another thread
// the request is started from the main thread, and the result is that of
// posting it there. A request made before the window's first page committed
// never gets an answer and its action never runs. Callable from any thread;
// only weak handles of the window are kept.
[[nodiscard]] shell::Result<void, shell::ShellError> unless_busy(shell::App& app,
                                                                 std::weak_ptr<shell::Window> window,
                                                                 std::string_view title, std::string_view label,
                                                                 Action action);

// The action that runs `script` in the window's page and drops the result;
// off the main thread the call is queued to the main thread, where the window
// is looked up (gone: nothing runs). A page that did not answer is ended
// instead, and the web view takes `step` itself.
[[nodiscard]] Action script_action(shell::App& app, std::string_view script, shell::AfterEnding step);

// The action that restarts the application. From the probe answer (main
// thread) it relaunches at once; from the confirmation (dialog thread) the
// main loop exits first, so the window state is written. A page that did not
// answer is ended first. For the update restart offer: unless_busy(app, main,
// "Restart Quorvantel?", "Restart", restart_action(app)).
[[nodiscard]] Action restart_action(shell::App& app);

// A page command: unless_busy with script_action(script, step).
[[nodiscard]] shell::Result<void, shell::ShellError> run(shell::App& app, std::weak_ptr<shell::Window> window,
                                                         std::string_view script, shell::AfterEnding step,
                                                         std::string_view title, std::string_view label);

// The script that asks the page whether leaving would stop its work; its
// completion value is "busy" or "idle".
inline constexpr std::string_view BUSY_PROBE =
    "(() => {\n"
    "  const event = document.createEvent(\"BeforeUnloadEvent\");\n"
    "  event.initEvent(\"beforeunload\", false, true);\n"
    "  window.dispatchEvent(event);\n"
    "  return event.defaultPrevented || event.returnValue ? \"busy\" : \"idle\";\n"
    "})()";

inline constexpr std::string_view LEAVE_PAGE_MESSAGE =
    "This page is still working, for example on an upload. Leaving now stops it.";

inline constexpr std::string_view STAY_LABEL = "Stay";

}  // namespace menu
