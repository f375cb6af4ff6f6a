// What tests replace in the program: the monotonic clock, how its detached
// helper threads start and wait, and how an update attempt gets its client.
// A test registers one `Seams` as application state (the fake backend takes
// it before the application is built); the program registers none and runs
// with its own.
//
// Threads: looked up from any thread; the registered object is never changed
// after registration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "shell/shell.h"
#include "shell/updater.h"

namespace seams {

// The program's detached helper threads.
enum class Thread { RevealFallback, Update };

struct Seams {
  // The monotonic clock that the sign-in's time limits are measured on.
  // Empty: steady_clock (CLOCK_MONOTONIC, which stops while suspended).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Starts `body` on a new detached thread with the default stack: 0, or the
  // error number of the failed start. Empty: a detached pthread.
  std::function<int(Thread thread, std::function<void()> body)> start_thread;
  // Waits out `length` on a helper thread; false ends that thread at once.
  // Empty: the thread sleeps `length`.
  std::function<bool(Thread thread, std::chrono::nanoseconds length)> sleep;
  // Builds the client of one update attempt. Empty: the shell's update client.
  std::function<shell::Result<std::unique_ptr<shell::updater::UpdateClient>, shell::updater::UpdateError>(shell::App& app)>
      update_client;
};

// The registered seams' clock, else steady_clock.
[[nodiscard]] std::chrono::steady_clock::time_point now(shell::App& app);

// The registered seams' thread starter, else a detached pthread.
[[nodiscard]] int start_thread(shell::App& app, Thread thread, std::function<void()> body);

// The registered seams' wait, else a plain sleep (which always goes on).
[[nodiscard]] bool sleep(shell::App& app, Thread thread, std::chrono::nanoseconds length);

// The registered seams' client factory, else the shell's update client.
[[nodiscard]] shell::Result<std::unique_ptr<shell::updater::UpdateClient>, shell::updater::UpdateError> update_client(
    shell::App& app);

}  // namespace seams
