// Detached helper threads (the reveal fallback, the update checks) and the
// one message the program ends with when the system cannot start one.
#pragma once

#include <functional>

namespace threads {

// Runs `body` on a new detached thread with the default stack; the thread
// owns `body` and releases it when it returns. 0, or the error number of the
// failed start (then `body` was never run).
[[nodiscard]] int start_detached(std::function<void()> body);

// Writes "failed to spawn thread: <reason>" to standard error and flushes it;
// the caller then ends the program in its own way.
void report_spawn_failure(int error_number);

}  // namespace threads
