// The small helpers that the shell's libraries share: waiting for a task on
// another thread's loop, owning a file descriptor, and the program's own path.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "shell/awaited_task.h"
#include "shell/internal/process.h"
#include "shell/internal/unique_fd.h"

namespace {

using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The loop holds the task until it is released; then it runs it or drops it
// unrun, as an ending loop does with what is still queued.
TEST(AwaitedTask, WaitLastsUntilTheTaskIsGoneAndTellsWhetherItRan) {
  for (const bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "run" : "dropped");
    std::atomic<int> calls{0};
    shell::AwaitedTask<int> job([&] {
      ++calls;
      return 42;
    });
    std::promise<void> release;
    std::thread loop([task = job.task(), released = release.get_future(), runs]() mutable {
      released.wait();
      if (runs) task();
      task = nullptr;
    });
    auto waited = std::async(std::launch::async, [&] { return job.wait(); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "the wait ended while the loop held the task";
    release.set_value();
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waited.get(), runs ? std::optional<int>(42) : std::nullopt);
    EXPECT_EQ(calls, runs ? 1 : 0);
    loop.join();
  }
}

TEST(UniqueFd, ClosesItsDescriptorExactlyOnce) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  {
    const shell::UniqueFd reader(pipe_ends[0]);
    EXPECT_EQ(reader.get(), pipe_ends[0]);
  }
  EXPECT_FALSE(is_open(pipe_ends[0]));

  std::optional<shell::UniqueFd> writer(std::in_place, pipe_ends[1]);
  EXPECT_EQ(writer->close(), 0);
  EXPECT_FALSE(is_open(pipe_ends[1]));
  EXPECT_EQ(writer->get(), -1);
  // The freed number goes to the next descriptor opened; the owner, closed
  // already, must leave that one alone.
  const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reused, 0);
  writer.reset();
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(UniqueFd, MovesReleasesAndResetsWithOneOwnerAtATime) {
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  ::close(first[1]);
  ::close(second[1]);

  shell::UniqueFd a(first[0]);
  shell::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first[0]);
  {
    shell::UniqueFd c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(is_open(first[0]));
  }
  EXPECT_FALSE(is_open(first[0]));  // the last owner closed it once

  shell::UniqueFd d(second[0]);
  const int released = d.release();
  EXPECT_EQ(released, second[0]);
  EXPECT_FALSE(d);
  d.reset(released);
  EXPECT_TRUE(is_open(second[0]));
  d.reset(released);  // the same descriptor again: kept, not closed
  EXPECT_TRUE(is_open(second[0]));
  d.reset();
  EXPECT_FALSE(is_open(second[0]));
}

TEST(OwnExecutable, IsTheRunningTestProgram) {
  const std::filesystem::path path = shell::own_executable();
  ASSERT_TRUE(path.is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::equivalent(path, program_invocation_name)) << path << " vs " << program_invocation_name;
}

}  // namespace
