// The update state and its menu item: finding the item, its text per stage,
// refreshes from several threads, and the wait for the main thread while the
// main thread takes `checks`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "updates_fixture.h"

namespace updates_test {
namespace {

TEST(UpdateItem, TextPerStage) {
  const struct {
    Stage stage;
    std::string text;
  } rows[] = {
      {Stage::Idle{}, "Check for Updates\xE2\x80\xA6"},
      {Stage::Checking{}, "Checking for Updates\xE2\x80\xA6"},
      {Stage::Downloading{"2026.47.0"}, "Downloading Quorvantel 2026.47.0\xE2\x80\xA6"},
      {Stage::Ready{"2026.47.0-beta.1+7"}, "Restart to Update to 2026.47.0-beta.1+7\xE2\x80\xA6"},
  };
  for (const auto& row : rows) EXPECT_EQ(updates::item_text(row.stage), row.text);
  // The idle text is the label the menu gives the item.
  EXPECT_EQ(updates::item_text(Stage::Idle{}).size(), 20u);
}

TEST(UpdateItem, RefreshAppliesTheStagesTextFromAnUpdateThread) {
  World w;
  const auto item = shell::find_menu_item(w.app.current_menu()->items[0], "check-updates");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->item->label, idle_text());  // before any refresh
  w.set_checks(Stage::Downloading{NEWER}, false);
  std::atomic<bool> done{false};
  std::thread update_thread([&] {
    w.updates->refresh();
    done = true;
  });
  ASSERT_TRUE(pump_until(w.app, [&] { return done.load(); }));
  update_thread.join();
  EXPECT_EQ(w.labels(), std::vector<std::string>{downloading_text(NEWER)});
  EXPECT_EQ(item->item->label, downloading_text(NEWER));
}

// Menus whose first submenu holds no plain "check-updates" item of its own.
TEST(UpdateItem, AttachFindsOnlyAPlainItemInTheFirstSubmenu) {
  const auto plain = [](const char* id) {
    auto n = std::make_shared<shell::MenuNode>();
    n->id = id;
    n->label = "Check for Updates\u2026";
    return n;
  };
  const auto submenu = [](const char* title, std::vector<shell::MenuItem> children) {
    auto n = std::make_shared<shell::MenuNode>();
    n->kind = shell::MenuItemKind::Submenu;
    n->label = title;
    n->children = std::move(children);
    return n;
  };
  const auto check_kind = [&] {
    auto n = plain("check-updates");
    n->kind = shell::MenuItemKind::Check;
    return n;
  };
  struct Row {
    const char* name;
    std::optional<shell::Menu> menu;
    bool found;
  };
  const std::vector<Row> rows = {
      {"plain item in the first submenu", shell::Menu{{submenu("Quorvantel", {plain("check-updates")})}}, true},
      {"no menu", std::nullopt, false},
      {"empty menu", shell::Menu{}, false},
      {"first top-level item is not a submenu",
       shell::Menu{{plain("check-updates"), submenu("Quorvantel", {plain("check-updates")})}}, false},
      {"item of another kind", shell::Menu{{submenu("Quorvantel", {check_kind()})}}, false},
      {"item in a nested submenu", shell::Menu{{submenu("Quorvantel", {submenu("More", {plain("check-updates")})})}},
       false},
      {"item in the second submenu only",
       shell::Menu{{submenu("Quorvantel", {plain("about")}), submenu("File", {plain("check-updates")})}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shell::testing::FakeApp app;
    if (row.menu) {
      shell::AppBuilder builder;
      builder.set_menu_factory([menu = *row.menu](shell::App&) { return shell::Result<shell::Menu, shell::ShellError>(menu); });
      ASSERT_TRUE(app.build(builder).ok());
    }
    Updates updates;
    updates.attach(app);
    EXPECT_EQ(updates.menu_item.lock()->has_value(), row.found);
    {
      auto checks = updates.checks.lock();
      checks->stage = Stage::Checking{};
    }
    // A refresh without an item changes nothing and reports nothing.
    std::atomic<bool> done{false};
    std::thread update_thread([&] {
      updates.refresh();
      done = true;
    });
    ASSERT_TRUE(pump_until(app, [&] { return done.load(); }));
    update_thread.join();
    EXPECT_EQ(app.applied_labels().size(), row.found ? 1u : 0u);
    EXPECT_EQ(updates.checks.lock()->stage, Stage(Stage::Checking{}));
  }
}

// The second refresh starts while the first waits for the main thread, after
// the stage changed: the texts apply in order and the last one stays.
TEST(UpdateItem, TwoRefreshesFromTwoThreadsApplyInOrder) {
  World w;
  w.set_checks(Stage::Checking{}, false);
  std::atomic<int> done{0};
  std::thread first([&] {
    w.updates->refresh();
    ++done;
  });
  // The first refresh has posted its text and waits for the main thread.
  ASSERT_TRUE(wait_for([&] { return w.app.queued_tasks() == 1; }));
  w.set_checks(Stage::Downloading{NEWER}, false);
  std::thread second([&] {
    w.updates->refresh();
    ++done;
  });
  ASSERT_TRUE(pump_until(w.app, [&] { return done.load() == 2; }));
  first.join();
  second.join();
  EXPECT_EQ(w.labels(), (std::vector<std::string>{checking_text(), downloading_text(NEWER)}));
}

// Many threads move the stage and refresh at once: whatever the order, the
// text that stays is the text of the stage they left.
TEST(UpdateItem, ConcurrentRefreshesLeaveTheLastStagesText) {
  World w;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        {
          auto checks = w.updates->checks.lock();
          checks->stage = Stage::Downloading{"2026.47." + std::to_string(round * 10 + i)};
        }
        w.updates->refresh();
        ++done;
      });
    }
    ASSERT_TRUE(pump_until(w.app, [&] { return done.load() == 6; }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(w.labels().back(), updates::item_text(w.checks().stage)) << "round " << round;
  }
}

// The main thread takes `checks` (as the menu's check does) while update
// threads refresh and wait for it. A refresh that held `checks` across its
// wait would hang here; a watchdog turns that into a failure.
TEST(UpdateItem, ARefreshWhileTheMainThreadTakesChecksCannotDeadlock) {
  World w;
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!finished.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fputs("deadlock: refresh and the main thread wait for each other\n", stderr);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  constexpr int REFRESHES = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < REFRESHES; ++i) w.updates->refresh();
      ++done;
    });
  }
  int turn = 0;
  while (done.load() < 2) {
    {
      auto checks = w.updates->checks.lock();
      checks->asked = !checks->asked;
      checks->stage = (++turn % 2) != 0 ? Stage(Stage::Checking{}) : Stage(Stage::Downloading{NEWER});
    }
    // The menu's own path into `checks` (a check runs, so it only marks it).
    if (turn % 7 == 0) updates::check_now(w.app);
    w.app.run_main_queue();
  }
  for (auto& t : workers) t.join();
  finished = true;
  watchdog.join();
  EXPECT_EQ(w.app.applied_labels().size(), 2u * REFRESHES);
}

}  // namespace
}  // namespace updates_test
