// Detached helper threads: the body runs once on a thread of its own and is
// released there; a start that fails reports the system's reason.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/threads.h"

namespace {

TEST(Threads, TheBodyRunsOnItsOwnThreadAndIsReleasedWhenItReturns) {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id ran_on;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;

  ASSERT_EQ(shell::threads::start_detached([&, token = std::move(token)] {
              std::lock_guard lock(mutex);
              ran_on = std::this_thread::get_id();
              changed.notify_all();
            }),
            0);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ran_on != std::thread::id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  lock.unlock();
  // The thread drops the body (and what it captured) after running it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(watch.expired());
}

TEST(Threads, ASpawnFailureNamesTheSystemsReason) {
  ::testing::internal::CaptureStderr();
  shell::threads::report_spawn_failure(EAGAIN);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to spawn thread: Resource temporarily unavailable\n");
}

}  // namespace
