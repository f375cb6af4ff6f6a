// The platform-neutral part of the application handle, driven through the
// fake backend: label changes from worker threads, deep-link delivery,
// building from the builder, and the menu model's operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_shell.h"
#include "shell/menu.h"
#include "shell/shell.h"

namespace {

using shell::testing::FakeApp;

// Makes an enabled item whose id and label are both id.
shell::MenuItem plain(FakeApp& app, const std::string& id) {
  return app.new_menu_item(id, id, true, std::nullopt).value();
}

// A worker's set_item_label must block until the main thread runs the queued change, and must
// return only after it has been applied.
TEST(SetItemLabel, FromWorkerWaitsUntilTheMainThreadAppliedIt) {
  FakeApp app;
  auto item = plain(app, "check-updates");
  std::atomic<bool> returned{false};
  shell::Result<void, shell::ShellError> result;
  std::thread worker([&] {
    result = app.set_item_label(item, "Checking for Updates\u2026");
    returned = true;
  });
  // Nothing is applied, and the worker stays blocked, until the main queue runs.
  ASSERT_TRUE(app.run_main_queue_until([&] { return app.queued_tasks() == 0 && !app.applied_labels().empty(); }));
  // This join returns only if the queued change ran and released the worker.
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(result.ok());
  ASSERT_EQ(app.applied_labels().size(), 1u);
  EXPECT_EQ(app.applied_labels()[0].second, "Checking for Updates\u2026");
  // The shared item object itself carries the new label, not only the fake's record.
  EXPECT_EQ(item->label, "Checking for Updates\u2026");
}

// A change still queued when the loop stops is dropped unrun, and the waiting worker gets an error
// instead of hanging.
TEST(SetItemLabel, FromWorkerFailsWhenTheLoopDropsTheTask) {
  FakeApp app;
  auto item = plain(app, "check-updates");
  shell::Result<void, shell::ShellError> result;
  std::thread worker([&] { result = app.set_item_label(item, "x"); });
  // Wait until the change is queued (without running it), then end the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app.queued_tasks() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Exactly one task must be queued before stopping, so the stop drops a pending task instead of
  // racing with its enqueue.
  ASSERT_EQ(app.queued_tasks(), 1u);
  app.stop_main_loop();
  worker.join();
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(app.applied_labels().empty());
}

// Once the loop has ended, the call fails without queuing anything, so the join returns with no
// main-queue run.
TEST(SetItemLabel, AfterTheLoopEndedFailsAtOnce) {
  FakeApp app;
  auto item = plain(app, "check-updates");
  app.stop_main_loop();
  shell::Result<void, shell::ShellError> result;
  std::thread worker([&] { result = app.set_item_label(item, "x"); });
  worker.join();
  EXPECT_FALSE(result.ok());
}

TEST(DeepLinks, ListenersGetOneJsonArrayPerRequestWithoutUnparsableUrls) {
  FakeApp app;
  std::vector<std::string> payloads;
  app.register_deep_link_listener([&](shell::App&, const std::string& p) { payloads.push_back(p); });
  app.open_urls({"quorvantel://sign-in?code=a&challenge=b", "not a url", "quorvantel://other"});
  app.open_urls({"::nothing::"});
  // One call for the first request only: the second request held nothing but an unparsable URL and
  // produced no payload.
  ASSERT_EQ(payloads.size(), 1u);
  auto parsed = nlohmann::json::parse(payloads[0]);
  ASSERT_TRUE(parsed.is_array());
  // Two of the three URLs survive, in the order they were given.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], "quorvantel://sign-in?code=a&challenge=b");
  EXPECT_EQ(parsed[1], "quorvantel://other");
}

TEST(DeepLinks, UrlsBeforeAListenerAreNotKept) {
  FakeApp app;
  app.open_urls({"quorvantel://sign-in"});
  int calls = 0;
  app.register_deep_link_listener([&](shell::App&, const std::string&) { ++calls; });
  // URLs opened earlier are not replayed to a listener registered later.
  EXPECT_EQ(calls, 0);
}

// A state type with a known default value, to show that lookup_state returns the registered
// object.
struct Marker {
  int value = 7;
};

TEST(Build, MenuFactoryErrorFailsTheBuildAndInstallsNoMenu) {
  FakeApp app;
  shell::AppBuilder builder;
  builder.set_menu_factory([](shell::App&) -> shell::Result<shell::Menu, shell::ShellError> {
    return shell::err(shell::shell_error(shell::ErrorKind::Menu, "boom"));
  });
  auto built = app.build(builder);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "boom");
  // When the factory fails, no menu is installed at all.
  EXPECT_FALSE(app.current_menu().has_value());
}

TEST(Build, InstallsTheMenuRegistersStatesAndDeliversMenuEvents) {
  FakeApp app;
  shell::AppBuilder builder;
  builder.set_menu_factory([](shell::App& a) { return a.standard_app_menu(); });
  std::vector<std::string> seen;
  builder.add_menu_handler([&](shell::App&, const shell::MenuEvent& e) { seen.push_back(e.id); });
  builder.register_state(std::make_shared<Marker>());
  ASSERT_TRUE(app.build(builder).ok());
  ASSERT_TRUE(app.current_menu().has_value());
  ASSERT_NE(app.lookup_state<Marker>(), nullptr);
  EXPECT_EQ(app.lookup_state<Marker>()->value, 7);
  // Activating an id reaches the handlers added on the builder.
  app.activate_menu_item("reload");
  EXPECT_EQ(seen, std::vector<std::string>{"reload"});
}

// The standard menu has six top-level submenus. The first submenu starts with About, and the
// fourth (View) holds only Fullscreen.
TEST(MenuModel, StandardMenuLayout) {
  FakeApp app;
  auto menu = app.standard_app_menu().value();
  std::vector<std::string> titles;
  for (const auto& listed : app.list_items(menu).value()) {
    EXPECT_EQ(listed.kind, shell::MenuItemKind::Submenu);
    titles.push_back(app.submenu_title(listed.item).value());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Quorvantel", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(menu.items[0]->children.front()->role, shell::PredefinedRole::About);
  EXPECT_EQ(menu.items[3]->children.size(), 1u);
  EXPECT_EQ(menu.items[3]->children[0]->role, shell::PredefinedRole::Fullscreen);
}

TEST(MenuModel, InsertFindAndErrors) {
  FakeApp app;
  auto menu = app.standard_app_menu().value();
  auto view = menu.items[3];
  auto nested = app.new_menu_item("deep", "Deep", true, std::nullopt).value();
  auto sub = menu.items[5];  // Help
  // Help is index 5 of the standard layout.
  ASSERT_TRUE(app.insert_menu_item(sub, nested, 0).ok());
  ASSERT_TRUE(app.insert_menu_item(view, plain(app, "reload"), 0).ok());
  ASSERT_TRUE(app.insert_menu_item(view, plain(app, "back"), 1).ok());
  EXPECT_EQ(view->children[0]->id, "reload");
  EXPECT_EQ(view->children[1]->id, "back");
  EXPECT_EQ(view->children[2]->role, shell::PredefinedRole::Fullscreen);
  // Index 99 fails, while indices 0 and 1 succeeded above.
  EXPECT_FALSE(app.insert_menu_item(view, plain(app, "x"), 99).ok());
  // A plain item can take no children and has no submenu title; both calls fail.
  EXPECT_FALSE(app.insert_menu_item(view->children[0], plain(app, "x"), 0).ok());
  EXPECT_FALSE(app.submenu_title(view->children[0]).ok());
  auto found = shell::find_menu_item(view, "back");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, shell::MenuItemKind::Plain);
  // The item "deep" was inserted under Help, not under View.
  EXPECT_FALSE(shell::find_menu_item(view, "deep").has_value());  // own items only
}

}  // namespace
