// The menu handler: every id, the zoom steps and their limits, and what
// happens without a main window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_fixture.h"
#include "updates.h"

namespace {

using menu_test::IDLE_ANSWER;
using menu_test::MenuFixture;

using MenuHandle = MenuFixture;
using updates::Stage;
using updates::Updates;

// The update state as the setup step registers it, with a check already
// running: "check-updates" then only marks it as asked for, which shows that
// the handler reached the update checks without starting a thread here.
std::shared_ptr<Updates> register_running_check(shell::App& app) {
  // Puts the checks into the Checking stage under their lock before registering the state, so the
  // handler sees a check already running when it looks.
  auto updates = std::make_shared<Updates>();
  updates->checks.lock()->stage = Stage::Checking{};
  app.register_state(updates);
  return updates;
}

// The effects one id should have; zoom_percent_after is the stored level after starting from the
// default of 100.
struct IdCase {
  std::string id;
  std::vector<std::string> scripts_run;  // on an idle page
  std::vector<double> zooms;
  std::int32_t zoom_percent_after;
  bool probes;  // the page is asked first
};

TEST_F(MenuHandle, EachIdDoesItsCommandOnTheMainWindow) {
  const std::vector<IdCase> cases = {
      {"reload", {"location.reload()"}, {}, 100, true},
      {"back", {"history.back()"}, {}, 100, true},
      {"forward", {"history.forward()"}, {}, 100, true},
      {"zoom-in", {}, {1.1}, 110, false},
      {"zoom-out", {}, {0.9}, 90, false},
      {"zoom-reset", {}, {1.0}, 100, false},
      // The update item needs no window and leaves it alone.
      {"check-updates", {}, {}, 100, false},
      // Ids are compared byte for byte; anything else does nothing.
      {"", {}, {}, 100, false},
      {"Reload", {}, {}, 100, false},
      {"reload ", {}, {}, 100, false},
      {"zoom_in", {}, {}, 100, false},
      {"check-updates-now", {}, {}, 100, false},
      {"about", {}, {}, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    // A fresh app for each case, so the zoom level, the registered update state and the dialogs
    // all start from their first values.
    shell::testing::FakeApp fresh;
    shell::WebWindowDescription d;
    d.label = "main";
    ASSERT_TRUE(fresh.create_web_window(d).ok());
    fresh.run_main_queue();
    const auto updates = register_running_check(fresh);
    auto window = fresh.window("main");
    // Marked committed so the busy probe gets an answer; the page answers idle, so page commands
    // run at once.
    window->committed = true;
    page_answers(*window, IDLE_ANSWER);
    // Clears the calls from creating the window, so only the handler's calls are left to check.
    window->calls.clear();

    menu::handle(fresh, shell::MenuEvent{c.id});
    // The probe's answer and the script that follows run through the main queue, so the queue has
    // to be drained first.
    fresh.run_main_queue();

    EXPECT_EQ(window->scripts_run, c.scripts_run);
    EXPECT_EQ(window->zooms, c.zooms);
    EXPECT_EQ(menu::state_of(fresh).ZOOM_PERCENT, c.zoom_percent_after);
    // Only reload, back and forward probe the page; the zoom ids set the zoom directly.
    EXPECT_EQ(window->scripts_evaluated,
              c.probes ? std::vector<std::string>{std::string(menu::BUSY_PROBE)} : std::vector<std::string>{});
    // Ids with nothing to do must leave the window with no calls of any kind, not just no scripts
    // and no zooms.
    if (c.scripts_run.empty() && c.zooms.empty()) {
      EXPECT_TRUE(window->calls.empty());
    }
    EXPECT_EQ(fresh.dialog_count(), 0u);
    // The update state is marked as asked for only for the exact "check-updates" id.
    EXPECT_EQ(updates->checks.lock()->asked, c.id == "check-updates");
  }
}

TEST_F(MenuHandle, WithoutAMainWindowThePageAndZoomCommandsDoNothing) {
  // A window with another label is not the main window.
  auto other = open_window("other");
  page_answers(*other, IDLE_ANSWER);
  // The level is set to 150 first, so an unchanged 150 shows the zoom ids did not even touch the
  // stored level.
  menu::state_of(app).ZOOM_PERCENT = 150;
  const auto updates = register_running_check(app);
  // The same app is used across these ids, so "other" must stay untouched after each one in turn.
  for (const char* id : {"reload", "back", "forward", "zoom-in", "zoom-out", "zoom-reset", "check-updates"}) {
    SCOPED_TRACE(id);
    menu::handle(app, shell::MenuEvent{id});
    app.run_main_queue();
    EXPECT_TRUE(other->calls.empty());
    EXPECT_EQ(menu::state_of(app).ZOOM_PERCENT, 150);
    EXPECT_EQ(app.dialog_count(), 0u);
  }
  // The update check needs no window.
  EXPECT_TRUE(updates->checks.lock()->asked);
}

struct BusyCommand {
  std::string id;
  std::string script;
  std::string title;
  std::string label;
};

TEST_F(MenuHandle, PageCommandsAskABusyPageWithTheirTitleAndLabel) {
  const std::vector<BusyCommand> cases = {
      {"reload", "location.reload()", "Reload this page?", "Reload"},
      {"back", "history.back()", "Go back?", "Go Back"},
      {"forward", "history.forward()", "Go forward?", "Go Forward"},
  };
  auto window = open_window();
  page_answers(*window, menu_test::BUSY_ANSWER);
  // Dialogs pile up on the app, so the dialog for case i is at index i and the count is i + 1.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    window->scripts_run.clear();
    menu::handle(app, shell::MenuEvent{c.id});
    app.run_main_queue();
    ASSERT_EQ(app.dialog_count(), i + 1);
    const auto dialog = app.dialogs()[i];
    EXPECT_EQ(dialog.spec.title, c.title);
    EXPECT_EQ(dialog.spec.message, menu::LEAVE_PAGE_MESSAGE);
    EXPECT_EQ(dialog.spec.kind, shell::AlertKind::Info);
    ASSERT_TRUE(dialog.spec.buttons.has_value());
    EXPECT_EQ(dialog.spec.buttons->first, "Stay");
    EXPECT_EQ(dialog.spec.buttons->second, c.label);
    // The dialog is tied to the main window, and no script runs until it is answered.
    EXPECT_EQ(dialog.spec.parent.lock(), window);
    EXPECT_TRUE(window->scripts_run.empty());

    // Choosing the second button, labelled with the command, runs that command's script; "Stay" is
    // the first button.
    app.answer_dialog(i, /*first_button=*/false);
    app.run_main_queue();
    EXPECT_EQ(window->scripts_run, std::vector<std::string>{c.script});
  }
}

struct ZoomCase {
  const char* name;
  std::int32_t start;
  std::vector<std::string> ids;
  std::vector<double> zooms;
  std::int32_t end;
};

// Building the factors: 110 to 300 in steps of ten gives 20 values, and one more 3.0 for the step
// held at the top makes 21, matching the 21 ids.
TEST_F(MenuHandle, ZoomStepsByTenWithinFiftyToThreeHundred) {
  std::vector<std::string> twenty_one_in(21, "zoom-in");
  std::vector<double> in_factors;
  for (int p = 110; p <= 300; p += 10) in_factors.push_back(p / 100.0);
  in_factors.push_back(3.0);

  // The step is added first and the result clamped after. For example, 1000 minus 10 is 990,
  // clamped to 300 (3.0); -40 plus 10 is -30, clamped to 50 (0.5).
  const std::vector<ZoomCase> cases = {
      {"twenty steps in from 100 reach 300; the next stays there", 100, twenty_one_in, in_factors, 300},
      {"five steps out from 100 reach 50; the next stays there",
       100,
       {"zoom-out", "zoom-out", "zoom-out", "zoom-out", "zoom-out", "zoom-out"},
       {0.9, 0.8, 0.7, 0.6, 0.5, 0.5},
       50},
      {"in at 300 sets 3.0 again", 300, {"zoom-in"}, {3.0}, 300},
      {"out at 50 sets 0.5 again", 50, {"zoom-out"}, {0.5}, 50},
      {"actual size from 250", 250, {"zoom-reset"}, {1.0}, 100},
      {"actual size from 50", 50, {"zoom-reset"}, {1.0}, 100},
      {"steps add ten points each way", 100, {"zoom-in", "zoom-in", "zoom-out"}, {1.1, 1.2, 1.1}, 110},
      {"out of range levels are clamped", 1000, {"zoom-out"}, {3.0}, 300},
      {"below the range, in is clamped up", -40, {"zoom-in"}, {0.5}, 50},
  };
  auto window = open_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->zooms.clear();
    menu::state_of(app).ZOOM_PERCENT = c.start;
    // The main queue is not run here: zoom ids set the zoom while the handler runs.
    for (const auto& id : c.ids) menu::handle(app, shell::MenuEvent{id});
    ASSERT_EQ(window->zooms.size(), c.zooms.size());
    // The factors are percent divided by 100.0, so they are compared as doubles.
    for (std::size_t i = 0; i < c.zooms.size(); ++i) EXPECT_DOUBLE_EQ(window->zooms[i], c.zooms[i]) << i;
    EXPECT_EQ(menu::state_of(app).ZOOM_PERCENT, c.end);
  }
}

// With set_zoom failing, the level is still stored, 100 then 110 then 120, even though the view
// records no zoom.
TEST_F(MenuHandle, AFailedZoomStillStoresTheLevel) {
  auto window = open_window();
  window->failing.insert("set_zoom");
  menu::handle(app, shell::MenuEvent{"zoom-in"});
  EXPECT_EQ(menu::state_of(app).ZOOM_PERCENT, 110);
  menu::handle(app, shell::MenuEvent{"zoom-in"});
  EXPECT_EQ(menu::state_of(app).ZOOM_PERCENT, 120);
  EXPECT_TRUE(window->zooms.empty());

  // The next step starts from the stored level, not from what the view shows.
  window->failing.clear();
  menu::handle(app, shell::MenuEvent{"zoom-out"});
  ASSERT_EQ(window->zooms.size(), 1u);
  // Zooming out from the stored 120 gives 110, that is 1.1, whatever the view itself last showed.
  EXPECT_DOUBLE_EQ(window->zooms[0], 1.1);
}

// A failed evaluate means the probe gives no answer. No script runs, no dialog opens, and the
// ASKING flag is clear again afterwards.
TEST_F(MenuHandle, PageCommandErrorsAreDropped) {
  auto window = open_window();
  window->failing.insert("evaluate");
  menu::handle(app, shell::MenuEvent{"reload"});
  app.run_main_queue();
  EXPECT_TRUE(window->scripts_run.empty());
  EXPECT_EQ(app.dialog_count(), 0u);
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
}

}  // namespace
