// Shared helpers of the start-up and main-window tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.h"
#include "main.h"
#include "reveal.h"
#include "seams.h"
#include "sign_in.h"
#include "support/test_support.h"
#include "updates.h"

namespace main_::testing {

using shell::testing::FakeApp;
using shell::testing::FakeWindow;

// The application's seams for start-up and the main window. The reveal
// fallback's delay passes only when the test says so, and its thread is one
// the test can join, so that no thread outlives the fake application it
// posts to. The setup step's periodic update thread is dropped unrun: the
// update checks are tested on their own.
class FallbackControl {
 public:
  FallbackControl() = default;
  FallbackControl(const FallbackControl&) = delete;
  FallbackControl& operator=(const FallbackControl&) = delete;
  ~FallbackControl() { finish(); }

  // Makes the thread fail to start with this error number.
  int start_error = 0;

  [[nodiscard]] std::shared_ptr<seams::Seams> seams() {
    auto s = std::make_shared<seams::Seams>();
    s->sleep = [gate = gate_](seams::Thread thread, std::chrono::nanoseconds delay) {
      if (thread != seams::Thread::RevealFallback) return false;
      std::unique_lock lock(gate->mutex);
      gate->requested = delay;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
      return true;
    };
    s->start_thread = [this](seams::Thread thread, std::function<void()> body) -> int {
      if (thread != seams::Thread::RevealFallback) return 0;
      if (start_error != 0) return start_error;
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(body));
      return 0;
    };
    return s;
  }
  // Registers the seams with an application, or with the one a backend builds.
  void install(shell::App& app) { app.register_state(seams()); }
  void install(shell::testing::FakeBackend& backend) { backend.register_state(seams()); }

  [[nodiscard]] std::size_t started() {
    std::lock_guard lock(threads_mutex_);
    return threads_.size();
  }

  // The delay the thread asked to sleep (waits until it has asked).
  [[nodiscard]] std::chrono::nanoseconds requested_delay() {
    std::unique_lock lock(gate_->mutex);
    gate_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate_->requested.count() >= 0; });
    return gate_->requested;
  }

  // Lets the delay pass and waits until every fallback thread has ended, so
  // its task, if it could be posted, is queued.
  void finish() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->cv.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
      finished_ += threads.size();
    }
    for (auto& t : threads) t.join();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::chrono::nanoseconds requested{-1};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::size_t finished_ = 0;
};

using test_support::TempFolder;

// The application with the sign-in state registered (as start-up does) and
// the main window open, the window-state task run.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app->register_state(std::make_shared<sign_in::GoogleSignIn>());
    control.install(*app);
    ASSERT_TRUE(open_main_window(*app).ok());
    window = app->window("main");
    ASSERT_NE(window, nullptr);
    app->run_main_queue();
  }

  // Lets the fallback delay pass and runs what it posted.
  void fallback_elapses() {
    control.finish();
    app->run_main_queue();
  }

  // Declared in this order so that the fallback threads are joined before
  // the application they post to is destroyed.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  FallbackControl control;
  std::shared_ptr<FakeWindow> window;
};

}  // namespace main_::testing
