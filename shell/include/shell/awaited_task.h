// A task handed to another thread's loop by a caller that blocks until the
// task is done. Loops drop their queued tasks unrun when they end, so the
// wait ends when the task is gone, run or not, and never hangs on a loop that
// has stopped.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace shell {

// Usage: hand `task()` to the loop once; if the loop took it, `wait()`.
template <typename T>
class AwaitedTask {
 public:
  explicit AwaitedTask(std::function<T()> work) : work_(std::move(work)) {}
  AwaitedTask(const AwaitedTask&) = delete;
  AwaitedTask& operator=(const AwaitedTask&) = delete;

  // The task for the loop. It records the work's value when it runs; the
  // last copy of it, destroyed after running or unrun, ends the wait.
  [[nodiscard]] std::function<void()> task() {
    auto wake = std::make_shared<Wake>(slot_);
    return [work = std::move(work_), wake] {
      T value = work();
      std::lock_guard lock(wake->slot->mutex);
      wake->slot->value.emplace(std::move(value));
    };
  }

  // Blocks until the task has gone; its value when it ran, none when the loop
  // dropped it. Only after the loop took the task: one it refused may never go.
  [[nodiscard]] std::optional<T> wait() {
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait(lock, [&] { return slot_->done; });
    return std::move(slot_->value);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  struct Wake {
    explicit Wake(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
      std::lock_guard lock(slot->mutex);
      slot->done = true;
      slot->cv.notify_all();
    }
    std::shared_ptr<Slot> slot;
  };

  std::function<T()> work_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// Hands `work` to a loop through `post` (which answers whether the loop took
// it) and waits for it: its value, or none when the loop refused or dropped it.
template <typename T, typename Post>
[[nodiscard]] std::optional<T> post_and_wait(Post&& post, std::function<T()> work) {
  AwaitedTask<T> job(std::move(work));
  if (!std::forward<Post>(post)(job.task())) return std::nullopt;
  return job.wait();
}

}  // namespace shell
