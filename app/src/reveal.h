// The one-time reveal of the main window: fitted to its screen, re-centred
// when its title bar is out of reach, then shown and focused, once per run,
// by whichever comes first of the first page load and the fallback thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/shell.h"

namespace main_ {

// A run-once latch shared by everything that may trigger the reveal. The
// first caller runs the action to completion; later callers, from any thread,
// do nothing (a concurrent caller waits until the first has finished). In
// this program both callers run on the main thread, so they never contend.
class RunOnce {
 public:
  template <typename F>
  void run(F&& action) {
    std::call_once(flag_, std::forward<F>(action));
  }

 private:
  std::once_flag flag_;
};

// Fits, places, shows and focuses the main window. Main thread. Any failing
// query or size change ends the fitting there; the window is shown and
// focused all the same, and every error is dropped.
void reveal(shell::App& app, shell::Window& window);

// How long the reveal-fallback thread waits before it reveals the window.
inline constexpr std::chrono::seconds REVEAL_FALLBACK_DELAY{5};

// Starts the thread (through the application's seams) that, after
// REVEAL_FALLBACK_DELAY, posts one task that reveals the
// window through `reveal_once` unless that has happened already. The thread
// holds only a weak handle of the window, so a window that is gone by then is
// left alone (and never released off the main thread). `app` must outlive
// the thread, as the application does. Returns the error number when the
// thread could not be started.
[[nodiscard]] shell::Result<void, int> start_reveal_fallback(shell::App& app, std::weak_ptr<shell::Window> window,
                                                             std::shared_ptr<RunOnce> reveal_once);

}  // namespace main_
