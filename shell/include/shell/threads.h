// Detached helper threads (the reveal fallback, the update checks, the
// dialog service's answers) and the one message that the program and the
// shell end with when the system cannot start one.
#pragma once

#include <functional>

namespace shell::threads {

// Runs `body` on a new detached thread with the default stack; the thread
// owns `body` and releases it when it returns. 0, or the error number of the
// failed start (then `body` was never run).
[[nodiscard]] int start_detached(std::function<void()> body);

// Writes "failed to spawn thread: <reason>" to standard error and flushes it;
// the caller then ends the program in its own way.
void report_spawn_failure(int error_number);

}  // namespace shell::threads
