// A fake application with the real menu, an optional main window and the
// update state, driven by a scripted update client and a periodic thread
// whose sleeps the test lets pass one turn at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_shell.h"
#include "menu.h"
#include "seams.h"
#include "shell/threads.h"
#include "updates.h"

namespace updates_test {

namespace su = shell::updater;
using updates::Checks;
using updates::Stage;
using updates::Updates;
using namespace std::chrono_literals;

inline const std::string NEWER = "2026.47.0";

inline std::string checking_text() { return "Checking for Updates\u2026"; }
inline std::string idle_text() { return "Check for Updates\u2026"; }
inline std::string downloading_text(const std::string& v) { return "Downloading Quorvantel " + v + "\u2026"; }
inline std::string ready_text(const std::string& v) { return "Restart to Update to " + v + "\u2026"; }

// Runs the main queue, waiting for other threads' tasks, until `done` holds.
inline bool pump_until(shell::testing::FakeApp& app, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (app.run_main_queue_until(done, 5ms)) return true;
  }
  return done();
}

// Waits, without running the main queue, until `done` holds.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the scripted update client answers, and where an attempt waits.
enum class Outcome { NothingNewer, CheckFails, ClientFails, DownloadFails, DownloadThrows, InstallFails, Installs };
enum class Hold { None, Check, Download };

inline const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::NothingNewer: return "nothing newer";
    case Outcome::CheckFails: return "check fails";
    case Outcome::ClientFails: return "client fails";
    case Outcome::DownloadFails: return "download fails";
    case Outcome::DownloadThrows: return "download runs out of memory";
    case Outcome::InstallFails: return "install fails";
    case Outcome::Installs: return "installs";
  }
  return "?";
}

// Shared by the test (main thread) and the attempts (update threads).
class Script {
 public:
  void set(Outcome outcome, Hold hold = Hold::None) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    hold_ = hold;
  }

  // Lets every waiting and later attempt go on.
  void resume() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  bool holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // The stage and the item's last applied label when the download began.
  std::vector<std::pair<Stage, std::string>> at_download() const {
    std::lock_guard lock(mutex_);
    return at_download_;
  }

  std::unique_ptr<su::UpdateClient> client(shell::testing::FakeApp& app, std::shared_ptr<Script> self);
  shell::Result<std::unique_ptr<su::UpdateClient>, su::UpdateError> make(shell::testing::FakeApp& app,
                                                                        std::shared_ptr<Script> self) {
    {
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (outcome_ == Outcome::ClientFails) return shell::err(su::UpdateError::NoEndpoint);
    }
    return client(app, std::move(self));
  }

 private:
  friend class ScriptedClient;

  void wait_if(Hold here) {
    std::unique_lock lock(mutex_);
    if (hold_ != here) return;
    holding_ = true;
    cv_.wait(lock, [&] { return released_; });
    holding_ = false;
  }
  Outcome outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  void note_download(Stage stage, std::string label) {
    std::lock_guard lock(mutex_);
    at_download_.emplace_back(std::move(stage), std::move(label));
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Outcome outcome_ = Outcome::NothingNewer;
  Hold hold_ = Hold::None;
  bool released_ = false;
  bool holding_ = false;
  int attempts_ = 0;
  std::vector<std::pair<Stage, std::string>> at_download_;
};

class ScriptedClient final : public su::UpdateClient {
 public:
  ScriptedClient(shell::testing::FakeApp& app, std::shared_ptr<Script> script)
      : app_(app), script_(std::move(script)) {}

  shell::Result<std::optional<su::Release>, su::UpdateError> check_release() override {
    script_->wait_if(Hold::Check);
    switch (script_->outcome()) {
      case Outcome::NothingNewer:
        return std::optional<su::Release>();
      case Outcome::CheckFails:
        return shell::err(su::UpdateError::Network);
      default:
        return std::optional<su::Release>(su::Release{NEWER, "https://127.0.0.1/q.tar.gz", "c2ln"});
    }
  }

  shell::Result<su::Archive, su::UpdateError> download_archive(
      const su::Release& /*release*/, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
      const std::function<void()>& on_complete) override {
    Stage stage;
    {
      auto checks = app_.lookup_state<Updates>()->checks.lock();
      stage = checks->stage;
    }
    const auto labels = app_.applied_labels();
    script_->note_download(std::move(stage), labels.empty() ? std::string() : labels.back().second);
    if (on_chunk) on_chunk(4, 4);
    if (on_complete) on_complete();
    script_->wait_if(Hold::Download);
    if (script_->outcome() == Outcome::DownloadFails) return shell::err(su::UpdateError::SignatureInvalid);
    // What an endless body did to a download that kept it in memory.
    if (script_->outcome() == Outcome::DownloadThrows) throw std::bad_alloc();
    return su::Archive::from_bytes("tar!");
  }

  shell::Result<void, su::UpdateError> install_bundle(const su::Release& /*release*/,
                                                      const su::Archive& archive) override {
    EXPECT_EQ(archive.read_all().value_or(std::string()), "tar!");
    if (script_->outcome() == Outcome::InstallFails) return shell::err(su::UpdateError::Replace);
    return {};
  }

 private:
  shell::testing::FakeApp& app_;
  std::shared_ptr<Script> script_;
};

inline std::unique_ptr<su::UpdateClient> Script::client(shell::testing::FakeApp& app, std::shared_ptr<Script> self) {
  return std::make_unique<ScriptedClient>(app, std::move(self));
}

// The periodic thread's sleeps: each one parks the thread until the test lets
// the next turn begin, or ends it when the world is torn down.
class Turns {
 public:
  bool sleep(std::chrono::seconds length) {
    std::unique_lock lock(mutex_);
    requested_.push_back(length);
    ++parked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || closed_; });
    --parked_;
    if (closed_) return false;
    --permits_;
    cv_.notify_all();
    return true;
  }
  // Lets one parked thread begin its next turn; returns once it has.
  void next_turn() {
    std::unique_lock lock(mutex_);
    ++permits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ == 0 || closed_; });
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  int parked() const {
    std::lock_guard lock(mutex_);
    return parked_;
  }
  std::vector<std::chrono::seconds> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int permits_ = 0;
  int parked_ = 0;
  bool closed_ = false;
  std::vector<std::chrono::seconds> requested_;
};

struct DialogSeen {
  std::string title;
  std::string message;
  shell::AlertKind kind;
  std::optional<std::pair<std::string, std::string>> buttons;
  friend bool operator==(const DialogSeen&, const DialogSeen&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const DialogSeen& d) {
  os << "{" << d.title << " | " << d.message << " | " << (d.kind == shell::AlertKind::Info ? "info" : "warning");
  if (d.buttons) os << " | " << d.buttons->first << "/" << d.buttons->second;
  return os << "}";
}

inline DialogSeen up_to_date() {
  return {"You're up to date", "Quorvantel 2026.46.1 is the newest version.", shell::AlertKind::Info, std::nullopt};
}
inline DialogSeen check_failed() {
  return {"Couldn't check for updates", "Check your internet connection and try again.", shell::AlertKind::Warning,
          std::nullopt};
}
inline DialogSeen offer(const std::string& v) {
  return {"Quorvantel " + v + " is ready",
          "Restart now to start using it. Choose Later to keep working: the new version starts the next time you "
          "open Quorvantel.",
          shell::AlertKind::Info, std::make_pair(std::string("Restart Now"), std::string("Later"))};
}

// Update threads handed to the thread starter and not yet ended: each body is
// counted from its hand-over until it is gone, whether it ran or was dropped.
class ThreadCount {
 public:
  [[nodiscard]] std::function<void()> counted(std::function<void()> body) {
    count_->fetch_add(1);
    auto token = std::shared_ptr<void>(nullptr, [count = count_](void*) { count->fetch_sub(1); });
    return [token = std::move(token), body = std::move(body)] { body(); };
  }
  [[nodiscard]] std::size_t running() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// One application with the update state registered and attached, as after
// the setup step. Tearing it down lets every update thread end.
class World {
 public:
  explicit World(bool main_window = true) : World(shell::testing::test_config(), main_window) {
    auto s = seams();
    s->update_client = [this](shell::App&) { return script->make(app, script); };
    app.register_state(std::move(s));
  }

  // With the shell's own update client, built from `config`.
  World(shell::RunConfig config, bool main_window) : app(std::move(config)) {
    app.register_state(seams());
    shell::AppBuilder builder;
    builder.set_menu_factory(&menu::build);
    builder.add_menu_handler(&menu::handle);
    EXPECT_TRUE(app.build(builder).ok());
    if (main_window) open_main_window();
    app.register_state(std::make_shared<Updates>());
    updates = app.lookup_state<Updates>();
    updates->attach(app);
  }

  ~World() {
    script->resume();
    turns->close();
    EXPECT_TRUE(pump_until(app, [&] { return running_threads() == 0; })) << "update threads did not end";
  }

  // The update threads start on detached threads that the world counts, and
  // the periodic thread's sleeps are the test's turns.
  [[nodiscard]] std::shared_ptr<seams::Seams> seams() {
    auto s = std::make_shared<seams::Seams>();
    s->start_thread = [count = count](seams::Thread, std::function<void()> body) {
      return shell::threads::start_detached(count->counted(std::move(body)));
    };
    s->sleep = [turns = turns](seams::Thread, std::chrono::nanoseconds length) {
      return turns->sleep(std::chrono::duration_cast<std::chrono::seconds>(length));
    };
    return s;
  }
  // Registers seams whose thread starter is `start_thread`, the rest as before.
  void start_threads_with(std::function<int(seams::Thread, std::function<void()>)> start_thread) {
    auto s = std::make_shared<seams::Seams>(*app.lookup_state<seams::Seams>());
    s->start_thread = std::move(start_thread);
    app.register_state(std::move(s));
  }
  [[nodiscard]] std::size_t running_threads() const { return count->running(); }

  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::shared_ptr<shell::testing::FakeWindow> open_main_window() {
    shell::WebWindowDescription d;
    d.label = "main";
    d.start_url = "/index.html";
    d.title = "Quorvantel";
    EXPECT_TRUE(app.create_web_window(std::move(d)).ok());
    app.run_main_queue();
    auto window = app.window("main");
    window->committed = true;
    page_answers("\"idle\"");
    return window;
  }

  // The page answers the busy probe with `answer`.
  void page_answers(std::string answer) {
    app.window("main")->answer_script = [answer = std::move(answer)](const std::string& script) {
      return script == menu::BUSY_PROBE ? answer : std::string();
    };
  }

  // Every update thread has ended or sleeps between turns, and no attempt
  // waits: whatever the checks were going to show has been handed over.
  bool settle() {
    return pump_until(app, [&] {
      return !script->holding() && running_threads() == static_cast<std::size_t>(turns->parked());
    });
  }
  bool wait_held() {
    return pump_until(app, [&] { return script->holding(); });
  }

  Checks checks() {
    auto c = updates->checks.lock();
    return *c;
  }
  void set_checks(Stage stage, bool asked) {
    auto c = updates->checks.lock();
    c->stage = std::move(stage);
    c->asked = asked;
  }

  // The update item's labels applied so far.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& [id, label] : app.applied_labels()) {
      EXPECT_EQ(id, "check-updates");
      out.push_back(label);
    }
    return out;
  }

  std::vector<DialogSeen> dialogs() const {
    std::vector<DialogSeen> out;
    for (const auto& d : app.dialogs()) out.push_back({d.spec.title, d.spec.message, d.spec.kind, d.spec.buttons});
    return out;
  }
  std::shared_ptr<shell::Window> parent_of(std::size_t dialog) const { return app.dialogs().at(dialog).spec.parent.lock(); }

  void choose_item() { app.activate_menu_item("check-updates"); }

  shell::testing::FakeApp app;
  std::shared_ptr<Updates> updates;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Turns> turns = std::make_shared<Turns>();
  std::shared_ptr<ThreadCount> count = std::make_shared<ThreadCount>();
};

}  // namespace updates_test
