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
#include "sign_in.h"
#include "updates.h"

namespace main_::testing {

// The setup step starts the periodic update thread. Here its body is dropped
// unrun, so no update thread outlives a fake application; the update checks
// are tested on their own.
class NoUpdateThreads : public ::testing::Environment {
 public:
  void SetUp() override {
    updates::Hooks hooks;
    hooks.start_thread = [](std::function<void()>) { return 0; };
    updates::set_hooks_for_testing(std::move(hooks));
  }
  void TearDown() override { updates::reset_for_testing(); }
};
inline ::testing::Environment* const NO_UPDATE_THREADS = ::testing::AddGlobalTestEnvironment(new NoUpdateThreads);

using shell::testing::FakeApp;
using shell::testing::FakeWindow;

// Stands in for the reveal-fallback thread's timing: its delay passes only
// when the test says so, and the thread is one the test can join, so that no
// thread outlives the fake application it posts to.
class FallbackControl {
 public:
  FallbackControl() = default;
  FallbackControl(const FallbackControl&) = delete;
  FallbackControl& operator=(const FallbackControl&) = delete;
  ~FallbackControl() { finish(); }

  // Makes the thread fail to start with this error number.
  int start_error = 0;

  [[nodiscard]] RevealFallback fallback() {
    RevealFallback f;
    f.sleep = [gate = gate_](std::chrono::nanoseconds delay) {
      std::unique_lock lock(gate->mutex);
      gate->requested = delay;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    };
    f.start_thread = [this](std::function<void()> body) -> int {
      if (start_error != 0) return start_error;
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(body));
      return 0;
    };
    return f;
  }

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

// A folder of its own under the test's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "qv-main-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The application with the sign-in state registered (as start-up does) and
// the main window open, the window-state task run.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app->register_state(std::make_shared<sign_in::GoogleSignIn>());
    ASSERT_TRUE(open_main_window(*app, control.fallback()).ok());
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
