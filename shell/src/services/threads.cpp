/*
 * Runs a callable on a new detached POSIX thread. start_detached moves the body to the heap and
 * passes it to run_body, which owns and frees it after running. A pthread_create failure number is
 * returned for report_spawn_failure to print.
 */
#include "shell/threads.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace shell::threads {

namespace {

void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

int start_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (const int e = pthread_create(&thread, nullptr, &run_body, owned.get()); e != 0) return e;
  // Released only after the thread exists; on failure owned still frees the body.
  static_cast<void>(owned.release());  // the thread's now
  // Detaching a thread that was just created cannot fail.
  static_cast<void>(pthread_detach(thread));
  return 0;
}

void report_spawn_failure(int error_number) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", std::strerror(error_number));
  std::fflush(stderr);
}

}  // namespace shell::threads
