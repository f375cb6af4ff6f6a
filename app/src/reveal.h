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

// How the reveal-fallback thread waits and is started. The defaults are the
// program's own; tests replace them to decide when the delay has passed and
// to see the thread end.
struct RevealFallback {
  std::chrono::nanoseconds delay = std::chrono::seconds(5);
  // Waits out `delay` on the fallback thread.
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Runs `body` on a new detached thread with the default stack; 0, or the
  // error number when the thread could not be started.
  std::function<int(std::function<void()> body)> start_thread;  // empty: a detached pthread
};

// Starts the thread that, after the delay, posts one task that reveals the
// window through `reveal_once` unless that has happened already. The thread
// holds only a weak handle of the window, so a window that is gone by then is
// left alone (and never released off the main thread). `app` must outlive
// the thread, as the application does. Returns the error number when the
// thread could not be started.
[[nodiscard]] shell::Result<void, int> start_reveal_fallback(shell::App& app, std::weak_ptr<shell::Window> window,
                                                             std::shared_ptr<RunOnce> reveal_once,
                                                             const RevealFallback& fallback);

}  // namespace main_
