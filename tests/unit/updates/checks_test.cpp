// The update checks on the fake backend with a scripted update client: the
// stage transitions and `asked`, what each outcome shows, and how the periodic
// thread, the menu choice and an update waiting for a restart meet.
#include <gtest/gtest.h>

#include <cerrno>

#include "updates_fixture.h"

namespace updates_test {
namespace {

// ---------------------------------------------------------------------------
// Every transition of the stage and what it does to `asked`.

enum class Start { Periodic, Choice };

struct TransitionRow {
  const char* name;
  Start start;
  bool asked_before;  // set by hand while Idle, before a periodic turn
  Outcome outcome;
  Hold hold;               // observe while the attempt waits here; None: at the end
  bool choose_while_held;  // the user chooses the item while the attempt waits
  bool choose_at_end;      // the user chooses the item after the check ended
  Stage expected_stage;
  bool expected_asked;
  int expected_attempts;
};

TEST(UpdateChecks, EveryTransitionAndWhatItDoesToAsked) {
  const std::vector<TransitionRow> rows = {
      // Idle -> Checking
      {"periodic turn leaves asked unset", Start::Periodic, false, Outcome::NothingNewer, Hold::Check, false, false,
       Stage::Checking{}, false, 1},
      {"periodic turn leaves asked set", Start::Periodic, true, Outcome::NothingNewer, Hold::Check, false, false,
       Stage::Checking{}, true, 1},
      {"choice sets asked", Start::Choice, false, Outcome::NothingNewer, Hold::Check, false, false,
       Stage::Checking{}, true, 1},
      // Checking -> Downloading
      {"newer release found, periodic", Start::Periodic, false, Outcome::Installs, Hold::Download, false, false,
       Stage::Downloading{NEWER}, false, 1},
      {"newer release found, asked", Start::Choice, false, Outcome::Installs, Hold::Download, false, false,
       Stage::Downloading{NEWER}, true, 1},
      // Downloading -> Ready, Checking/Downloading -> Idle: asked read and cleared
      {"installed after a choice", Start::Choice, false, Outcome::Installs, Hold::None, false, false,
       Stage::Ready{NEWER}, false, 1},
      {"installed, periodic", Start::Periodic, false, Outcome::Installs, Hold::None, false, false,
       Stage::Ready{NEWER}, false, 1},
      {"nothing newer after a choice", Start::Choice, false, Outcome::NothingNewer, Hold::None, false, false,
       Stage::Idle{}, false, 1},
      {"check failed after a choice", Start::Choice, false, Outcome::CheckFails, Hold::None, false, false,
       Stage::Idle{}, false, 1},
      {"client not built after a choice", Start::Choice, false, Outcome::ClientFails, Hold::None, false, false,
       Stage::Idle{}, false, 1},
      {"download failed after a choice", Start::Choice, false, Outcome::DownloadFails, Hold::None, false, false,
       Stage::Idle{}, false, 1},
      {"install failed after a choice", Start::Choice, false, Outcome::InstallFails, Hold::None, false, false,
       Stage::Idle{}, false, 1},
      // Checking / Downloading unchanged by a choice, which sets asked
      {"choice while checking", Start::Periodic, false, Outcome::NothingNewer, Hold::Check, true, false,
       Stage::Checking{}, true, 1},
      {"choice while downloading", Start::Periodic, false, Outcome::Installs, Hold::Download, true, false,
       Stage::Downloading{NEWER}, true, 1},
      // Ready unchanged by a choice, asked unchanged
      {"choice while ready", Start::Periodic, false, Outcome::Installs, Hold::None, false, true, Stage::Ready{NEWER},
       false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.script->set(row.outcome, row.hold);
    if (row.start == Start::Periodic) {
      w.set_checks(Stage::Idle{}, row.asked_before);
      updates::keep_current(w.app);
    } else {
      w.choose_item();
    }
    if (row.hold != Hold::None) {
      ASSERT_TRUE(w.wait_held());
      if (row.choose_while_held) w.choose_item();
    } else {
      ASSERT_TRUE(w.settle());
      if (row.choose_at_end) w.choose_item();
    }
    const Checks seen = w.checks();
    EXPECT_EQ(seen.stage, row.expected_stage);
    EXPECT_EQ(seen.asked, row.expected_asked);
    EXPECT_EQ(w.script->attempts(), row.expected_attempts);
  }
}

// ---------------------------------------------------------------------------
// What a check shows: the item's texts in order and its report.

struct OutcomeRow {
  Outcome outcome;
  std::vector<std::string> labels;
  std::optional<DialogSeen> when_asked;
  std::optional<DialogSeen> when_not_asked;
};

std::vector<OutcomeRow> outcome_rows() {
  return {
      {Outcome::NothingNewer, {checking_text(), idle_text()}, up_to_date(), std::nullopt},
      {Outcome::CheckFails, {checking_text(), idle_text()}, check_failed(), std::nullopt},
      {Outcome::ClientFails, {checking_text(), idle_text()}, check_failed(), std::nullopt},
      // A failure after Downloading returns the item to its idle text.
      {Outcome::DownloadFails, {checking_text(), downloading_text(NEWER), idle_text()}, check_failed(),
       std::nullopt},
      {Outcome::InstallFails, {checking_text(), downloading_text(NEWER), idle_text()}, check_failed(),
       std::nullopt},
      // A failed allocation is a failed check like any other, not the end of the program.
      {Outcome::DownloadThrows, {checking_text(), downloading_text(NEWER), idle_text()}, check_failed(),
       std::nullopt},
      {Outcome::Installs, {checking_text(), downloading_text(NEWER), ready_text(NEWER)}, offer(NEWER), offer(NEWER)},
  };
}

TEST(UpdateChecks, EachOutcomeShowsItsTextsAndReportsOnlyWhenAskedOrInstalled) {
  for (const auto& row : outcome_rows()) {
    for (const bool asked : {true, false}) {
      SCOPED_TRACE(std::string(name_of(row.outcome)) + (asked ? ", asked" : ", periodic"));
      World w;
      w.script->set(row.outcome);
      if (asked) {
        w.choose_item();
      } else {
        updates::keep_current(w.app);
      }
      ASSERT_TRUE(w.settle());
      EXPECT_EQ(w.labels(), row.labels);
      const auto& expected = asked ? row.when_asked : row.when_not_asked;
      const auto dialogs = w.dialogs();
      ASSERT_EQ(dialogs.size(), expected ? 1u : 0u);
      if (expected) {
        EXPECT_EQ(dialogs[0], *expected);
        EXPECT_EQ(w.parent_of(0), w.app.find_window("main"));
      }
      EXPECT_FALSE(w.checks().asked);
    }
  }
}

TEST(UpdateChecks, TheAttemptMovesToDownloadingAndShowsItBeforeTheDownload) {
  World w;
  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  const auto seen = w.script->at_download();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, Stage(Stage::Downloading{NEWER}));
  EXPECT_EQ(seen[0].second, downloading_text(NEWER));
}

// ---------------------------------------------------------------------------
// A choice while a check runs.

TEST(UpdateChecks, AChoiceWhileACheckRunsStartsNoSecondCheckAndTheRunningCheckReports) {
  struct Row {
    Start running;
    Hold hold;
    Outcome outcome;
    DialogSeen report;
  };
  const std::vector<Row> rows = {
      {Start::Periodic, Hold::Check, Outcome::NothingNewer, up_to_date()},
      {Start::Periodic, Hold::Check, Outcome::CheckFails, check_failed()},
      {Start::Periodic, Hold::Download, Outcome::DownloadFails, check_failed()},
      {Start::Periodic, Hold::Download, Outcome::Installs, offer(NEWER)},
      {Start::Choice, Hold::Check, Outcome::NothingNewer, up_to_date()},
      {Start::Choice, Hold::Download, Outcome::InstallFails, check_failed()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.running == Start::Periodic ? "periodic, " : "on demand, ") +
                 (row.hold == Hold::Check ? "checking, " : "downloading, ") + name_of(row.outcome));
    World w;
    w.script->set(row.outcome, row.hold);
    if (row.running == Start::Periodic) {
      updates::keep_current(w.app);
    } else {
      w.choose_item();
    }
    ASSERT_TRUE(w.wait_held());
    const auto labels_before = w.labels();
    w.choose_item();
    w.choose_item();
    // The choices refresh nothing and start nothing.
    w.app.run_main_queue();
    EXPECT_EQ(w.labels(), labels_before);
    EXPECT_EQ(w.running_threads(), 1u);
    w.script->resume();
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.script->attempts(), 1);
    EXPECT_EQ(w.dialogs(), std::vector<DialogSeen>{row.report});
  }
}

TEST(UpdateChecks, AskedBelongsToOneCheck) {
  for (const Outcome outcome : {Outcome::NothingNewer, Outcome::CheckFails}) {
    SCOPED_TRACE(name_of(outcome));
    World w;
    w.script->set(outcome);
    w.choose_item();
    ASSERT_TRUE(w.settle());
    ASSERT_EQ(w.dialogs().size(), 1u);
    // The next periodic check ends the same way and stays silent.
    updates::keep_current(w.app);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.script->attempts(), 2);
    EXPECT_EQ(w.dialogs().size(), 1u);
    // Asking again reports again.
    w.choose_item();
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.script->attempts(), 3);
    EXPECT_EQ(w.dialogs().size(), 2u);
  }
}

// ---------------------------------------------------------------------------
// The periodic thread.

TEST(PeriodicChecks, ChecksAtOnceThenSleepsSixHoursAfterEachTurn) {
  World w;
  w.script->set(Outcome::NothingNewer);
  updates::keep_current(w.app);
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.labels(), (std::vector<std::string>{checking_text(), idle_text()}));
  EXPECT_TRUE(w.dialogs().empty());
  EXPECT_EQ(w.turns->requested(), std::vector<std::chrono::seconds>{std::chrono::seconds(21600)});

  w.turns->next_turn();
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.script->attempts(), 2);
  EXPECT_EQ(w.turns->requested().size(), 2u);
  EXPECT_EQ(w.running_threads(), 1u);
}

TEST(PeriodicChecks, ATurnThatFindsACheckRunningRunsNoneAndSleepsAFullPeriod) {
  World w;
  w.script->set(Outcome::NothingNewer, Hold::Check);
  w.choose_item();
  ASSERT_TRUE(w.wait_held());
  updates::keep_current(w.app);
  ASSERT_TRUE(pump_until(w.app, [&] { return w.turns->parked() == 1; }));
  EXPECT_EQ(w.turns->requested(), std::vector<std::chrono::seconds>{updates::PERIOD});
  EXPECT_EQ(w.script->attempts(), 1);
  w.script->resume();
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.dialogs(), std::vector<DialogSeen>{up_to_date()});
}

TEST(PeriodicChecks, APeriodicCheckThatInstallsOffersUnaskedAndEndsTheThread) {
  World w;
  w.script->set(Outcome::Installs);
  updates::keep_current(w.app);
  ASSERT_TRUE(pump_until(w.app, [&] { return w.running_threads() == 0; }));
  EXPECT_TRUE(w.turns->requested().empty());  // ended without sleeping
  EXPECT_EQ(w.dialogs(), std::vector<DialogSeen>{offer(NEWER)});
  EXPECT_EQ(w.parent_of(0), w.app.find_window("main"));
}

TEST(PeriodicChecks, ReadyIsFinal) {
  World w;
  w.script->set(Outcome::NothingNewer);
  updates::keep_current(w.app);
  ASSERT_TRUE(w.settle());
  ASSERT_EQ(w.turns->parked(), 1);

  // An on-demand check installs while the periodic thread sleeps.
  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.checks().stage, Stage(Stage::Ready{NEWER}));
  ASSERT_EQ(w.dialogs().size(), 1u);
  w.app.answer_dialog(0, false);  // Later
  const auto labels = w.labels();
  EXPECT_EQ(labels.back(), ready_text(NEWER));

  // The periodic thread's next turn runs no check and ends the thread.
  w.turns->next_turn();
  ASSERT_TRUE(pump_until(w.app, [&] { return w.running_threads() == 0; }));
  EXPECT_EQ(w.turns->requested().size(), 1u);
  EXPECT_EQ(w.script->attempts(), 2);

  // Choosing the item offers the restart again and checks nothing.
  w.choose_item();
  EXPECT_EQ(w.running_threads(), 0u);
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.script->attempts(), 2);
  EXPECT_EQ(w.labels(), labels);
  EXPECT_EQ(w.dialogs(), (std::vector<DialogSeen>{offer(NEWER), offer(NEWER)}));

  // A periodic thread started now ends at its first turn without a check.
  updates::keep_current(w.app);
  ASSERT_TRUE(pump_until(w.app, [&] { return w.running_threads() == 0; }));
  EXPECT_EQ(w.script->attempts(), 2);
  EXPECT_EQ(w.checks().stage, Stage(Stage::Ready{NEWER}));
}

TEST(UpdateChecks, ThreadsStartThroughTheSeamsAndADroppedBodyChecksNothing) {
  World w;
  std::vector<std::function<void()>> bodies;
  w.start_threads_with([&](seams::Thread thread, std::function<void()> body) {
    EXPECT_EQ(thread, seams::Thread::Update);
    bodies.push_back(w.count->counted(std::move(body)));
    return 0;
  });
  updates::keep_current(w.app);
  w.choose_item();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(w.running_threads(), 2u);
  // Dropped without running: nothing checked, nothing counted.
  bodies.clear();
  EXPECT_EQ(w.running_threads(), 0u);
  EXPECT_EQ(w.script->attempts(), 0);
}

TEST(PeriodicChecksDeathTest, AThreadThatCannotStartEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "periodic" : "on demand");
    EXPECT_DEATH(
        {
          World w;
          w.start_threads_with([](seams::Thread, std::function<void()>) { return EAGAIN; });
          if (periodic) {
            updates::keep_current(w.app);
          } else {
            w.choose_item();
          }
        },
        "failed to spawn thread: Resource temporarily unavailable");
  }
}

// The setup step registers the update state before any menu event, so the
// item chosen without it is a fault of the program, which stops instead of
// passing over the user's request in silence.
TEST(CheckNowDeathTest, AChoiceBeforeTheStateIsRegisteredStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        shell::testing::FakeApp app;
        shell::AppBuilder builder;
        builder.set_menu_factory(&menu::build);
        builder.add_menu_handler(&menu::handle);
        if (!app.build(builder).ok()) std::exit(0);
        app.activate_menu_item("check-updates");
        app.run_main_queue();
      },
      "application state .*Updates.* is not registered");
}

}  // namespace
}  // namespace updates_test
