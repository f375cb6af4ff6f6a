// The leave-page confirmation: the probe, its answers, one confirmation at a
// time, and the two kinds of action on the threads they run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menu_fixture.h"
#include "support/page_runner.h"

namespace {

using menu_test::BUSY_ANSWER;
using menu_test::IDLE_ANSWER;
using menu_test::MenuFixture;

// What an action saw when it ran. Written on the main or a dialog thread;
// read after answer_dialog joined that thread or after the queue ran.
struct Observed {
  int runs = 0;
  bool asking_when_run = false;
  std::thread::id thread;
  shell::Window* window = nullptr;
  std::optional<menu::Probe> found;
};

menu::Action observing(shell::App& app, Observed& seen) {
  return [&app, &seen](const std::weak_ptr<shell::Window>& window, menu::Probe found) {
    ++seen.runs;
    seen.asking_when_run = menu::state_of(app).ASKING.load();
    seen.thread = std::this_thread::get_id();
    seen.window = window.lock().get();
    seen.found = found;
  };
}

class LeavePage : public MenuFixture {
 protected:
  void SetUp() override {
    MenuFixture::SetUp();
    window = open_window();
  }

  // Starts a request with an observing action and delivers the probe answer.
  void request(Observed& seen, const char* title = "Reload this page?", const char* label = "Reload") {
    auto started = menu::unless_busy(app, window, title, label, observing(app, seen));
    ASSERT_TRUE(started.ok());
    app.run_main_queue();
  }

  std::shared_ptr<shell::testing::FakeWindow> window;
};

// The probe run against a stand-in page: a synthetic, cancelable
// "beforeunload" goes to the page's listeners, and the page is busy when one
// cancels it or sets a return value.
TEST(BusyProbe, AnswersWhatThePageListenersSay) {
  struct Row {
    const char* name;
    const char* listeners;
    const char* expected;
  };
  const Row rows[] = {
      {"no listener", "", "idle"},
      {"a listener that cancels", "window.addEventListener('beforeunload', (e) => e.preventDefault());", "busy"},
      {"a listener that sets a return value",
       "window.addEventListener('beforeunload', (e) => { e.returnValue = 'Upload in progress'; });", "busy"},
      {"a listener that leaves the return value empty",
       "window.addEventListener('beforeunload', (e) => { e.returnValue = ''; });", "idle"},
      {"a listener of another event", "window.addEventListener('unload', (e) => e.preventDefault());", "idle"},
      {"an idle listener beside a busy one",
       "window.addEventListener('beforeunload', () => {});\n"
       "window.addEventListener('beforeunload', (e) => e.preventDefault());",
       "busy"},
  };
  std::vector<std::string> pages;
  for (const auto& row : rows) {
    pages.push_back(
        "const listeners = [];\n"
        "globalThis.document = { createEvent(kind) {\n"
        "  if (kind !== 'BeforeUnloadEvent') throw new Error('unexpected event kind ' + kind);\n"
        "  return { type: '', cancelable: false, defaultPrevented: false, returnValue: '',\n"
        "    initEvent(type, bubbles, cancelable) { this.type = type; this.cancelable = cancelable; },\n"
        "    preventDefault() { if (this.cancelable) this.defaultPrevented = true; } }; } };\n"
        "globalThis.window = { addEventListener(type, fn) { listeners.push([type, fn]); },\n"
        "  dispatchEvent(e) { for (const [type, fn] of listeners) if (type === e.type) fn(e);\n"
        "    return !e.defaultPrevented; } };\n" +
        std::string(row.listeners) + "\nemit(" + std::string(menu::BUSY_PROBE) + ");\n");
  }
  auto results = qv_test::run_pages(pages);
  if (!results) GTEST_SKIP() << "Node.js is not available";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ((*results)[i], rows[i].expected);
  }
}

TEST_F(LeavePage, TheProbeIsWhatThePageIsAsked) {
  EXPECT_EQ(menu::LEAVE_PAGE_MESSAGE, "This page is still working, for example on an upload. Leaving now stops it.");
  page_answers(*window, IDLE_ANSWER);
  Observed seen;
  request(seen);
  ASSERT_EQ(window->scripts_evaluated.size(), 1u);
  EXPECT_EQ(window->scripts_evaluated[0], menu::BUSY_PROBE);
  // A page that cannot answer must not keep the request waiting for ever,
  // and one merely busy for a second must still get its say.
  ASSERT_EQ(window->ask_limits.size(), 1u);
  EXPECT_EQ(window->ask_limits[0], menu::PROBE_LIMIT);
  EXPECT_GE(menu::PROBE_LIMIT, std::chrono::seconds(2));
  EXPECT_EQ(seen.found, menu::Probe::Idle);
}

struct AnswerCase {
  const char* answer;
  bool busy;
};

TEST_F(LeavePage, BusyAnywhereInTheAnswerMeansBusy) {
  const std::vector<AnswerCase> cases = {
      {"\"busy\"", true},
      {"\"idle\"", false},
      {"", false},  // no value, or the probe threw
      {"null", false},
      {"\"not busy at all\"", true},
      {"busy", true},
      {"\"BUSY\"", false},
      {"\"bus y\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer ") + c.answer);
    // The previous case's confirmation was left unanswered.
    menu::state_of(app).ASKING.store(false);
    const std::size_t dialogs_before = app.dialog_count();
    page_answers(*window, c.answer);
    Observed seen;
    request(seen);
    EXPECT_EQ(seen.runs, c.busy ? 0 : 1);
    EXPECT_EQ(app.dialog_count(), dialogs_before + (c.busy ? 1 : 0));
    EXPECT_EQ(menu::state_of(app).ASKING.load(), c.busy);
  }
}

TEST_F(LeavePage, AnIdlePageRunsTheActionAtOnceOnTheMainThread) {
  page_answers(*window, IDLE_ANSWER);
  Observed seen;
  request(seen);
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.window, window.get());
  EXPECT_EQ(app.dialog_count(), 0u);
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
}

TEST_F(LeavePage, ABusyPageGetsOneConfirmationAndNothingRunsYet) {
  page_answers(*window, BUSY_ANSWER);
  Observed seen;
  request(seen, "Go back?", "Go Back");
  EXPECT_EQ(seen.runs, 0);
  EXPECT_TRUE(menu::state_of(app).ASKING.load());
  ASSERT_EQ(app.dialog_count(), 1u);
  const auto dialog = app.dialogs()[0];
  EXPECT_EQ(dialog.spec.title, "Go back?");
  EXPECT_EQ(dialog.spec.message, "This page is still working, for example on an upload. Leaving now stops it.");
  EXPECT_EQ(dialog.spec.kind, shell::AlertKind::Info);
  EXPECT_EQ(dialog.spec.buttons, (std::make_pair(std::string("Stay"), std::string("Go Back"))));
  EXPECT_EQ(dialog.spec.parent.lock(), window);
}

TEST_F(LeavePage, StayRunsNothingAndLetsTheNextBusyRequestAsk) {
  page_answers(*window, BUSY_ANSWER);
  Observed first;
  request(first);
  app.answer_dialog(0, /*first_button=*/true);
  app.run_main_queue();
  EXPECT_EQ(first.runs, 0);
  EXPECT_FALSE(menu::state_of(app).ASKING.load());

  Observed second;
  request(second);
  EXPECT_EQ(app.dialog_count(), 2u);
  EXPECT_TRUE(menu::state_of(app).ASKING.load());
  EXPECT_EQ(second.runs, 0);
}

TEST_F(LeavePage, TheLabelledButtonRunsTheActionOnTheDialogThreadAfterTheFlagIsCleared) {
  page_answers(*window, BUSY_ANSWER);
  Observed seen;
  request(seen);
  app.answer_dialog(0, /*first_button=*/false);
  EXPECT_EQ(seen.runs, 1);
  EXPECT_FALSE(seen.asking_when_run);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.window, window.get());
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
}

TEST_F(LeavePage, ASecondBusyRequestWhileOneIsOnScreenIsDroppedForGood) {
  page_answers(*window, BUSY_ANSWER);
  Observed first, second;
  request(first);
  request(second, "Go forward?", "Go Forward");
  EXPECT_EQ(app.dialog_count(), 1u);
  EXPECT_EQ(app.dialogs()[0].spec.title, "Reload this page?");

  app.answer_dialog(0, /*first_button=*/false);
  app.run_main_queue();
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 0);
  EXPECT_EQ(app.dialog_count(), 1u);
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
  // Nothing of the dropped request is left waiting anywhere.
  EXPECT_EQ(app.queued_tasks(), 0u);
  EXPECT_EQ(second.runs, 0);
}

TEST_F(LeavePage, AnIdleRequestWhileOneIsOnScreenStillRuns) {
  page_answers(*window, BUSY_ANSWER);
  Observed busy;
  request(busy);
  ASSERT_TRUE(menu::state_of(app).ASKING.load());

  page_answers(*window, IDLE_ANSWER);
  Observed idle;
  request(idle);
  EXPECT_EQ(idle.runs, 1);
  EXPECT_EQ(app.dialog_count(), 1u);
  EXPECT_TRUE(menu::state_of(app).ASKING.load());  // the confirmation stays

  // That confirmation's answer still applies to its own request.
  app.answer_dialog(0, /*first_button=*/false);
  EXPECT_EQ(busy.runs, 1);
  EXPECT_EQ(idle.runs, 1);
}

TEST_F(LeavePage, ARequestBeforeTheFirstCommitNeverRuns) {
  auto fresh = open_window("early", /*committed=*/false);
  page_answers(*fresh, IDLE_ANSWER);
  Observed seen;
  ASSERT_TRUE(menu::unless_busy(app, fresh, "Reload this page?", "Reload", observing(app, seen)).ok());
  app.run_main_queue();
  EXPECT_EQ(seen.runs, 0);

  // The probe runs in the page once it commits, but its answer goes nowhere.
  fresh->fire_page_load("https://app.quorvantel.io/", shell::PageLoadEvent::Started);
  app.run_main_queue();
  EXPECT_EQ(seen.runs, 0);
  EXPECT_EQ(app.dialog_count(), 0u);
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
}

TEST_F(LeavePage, AProbeThatCannotBeDeliveredReturnsTheError) {
  window->failing.insert("evaluate");
  Observed seen;
  auto started = menu::unless_busy(app, window, "Reload this page?", "Reload", observing(app, seen));
  EXPECT_FALSE(started.ok());
  app.run_main_queue();
  EXPECT_EQ(seen.runs, 0);
  EXPECT_EQ(app.dialog_count(), 0u);

  auto no_window = menu::unless_busy(app, {}, "Reload this page?", "Reload", observing(app, seen));
  ASSERT_FALSE(no_window.ok());
  EXPECT_EQ(no_window.error().kind, shell::ErrorKind::NoWindow);
}

TEST_F(LeavePage, AConfirmationOnScreenDoesNotKeepItsWindow) {
  page_answers(*window, BUSY_ANSWER);
  ASSERT_TRUE(menu::run(app, window, "location.reload()", shell::AfterEnding::Reload, "Reload this page?", "Reload").ok());
  app.run_main_queue();
  ASSERT_EQ(app.dialog_count(), 1u);

  // The window goes away (on the main thread) while the user still reads the
  // confirmation: nothing of the request may keep it alive, since its answer
  // runs on a dialog thread.
  std::weak_ptr<shell::Window> gone = window;
  window.reset();
  app.close_window("main");
  EXPECT_TRUE(gone.expired());

  app.answer_dialog(0, /*first_button=*/false);
  app.run_main_queue();
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
  EXPECT_EQ(app.queued_tasks(), 0u);
}

TEST_F(LeavePage, AnAnswerDeliveredTwiceRunsTheActionOnce) {
  page_answers(*window, BUSY_ANSWER);
  Observed seen;
  request(seen);
  auto answer = app.dialogs()[0].answer;
  std::thread([&] { answer(false); }).join();
  std::thread([&] { answer(false); }).join();
  EXPECT_EQ(seen.runs, 1);
}

TEST_F(LeavePage, RequestsMayStartOffTheMainThread) {
  // The restart offer asks from a dialog thread; the probe answer still
  // comes on the main thread.
  page_answers(*window, IDLE_ANSWER);
  Observed seen;
  std::thread([&] {
    shell::drop(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", observing(app, seen)));
  }).join();
  EXPECT_EQ(seen.runs, 0);
  ASSERT_TRUE(app.run_main_queue_until([&] { return seen.runs == 1; }));
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST_F(LeavePage, TheScriptActionRunsACopyOfItsScript) {
  page_answers(*window, BUSY_ANSWER);
  std::string script = "history.back()";
  ASSERT_TRUE(menu::run(app, window, script, shell::AfterEnding::Back, "Go back?", "Go Back").ok());
  script = "changed";
  app.run_main_queue();
  app.answer_dialog(0, /*first_button=*/false);
  // From the dialog thread the call is queued to the main thread.
  EXPECT_TRUE(window->scripts_run.empty());
  app.run_main_queue();
  EXPECT_EQ(window->scripts_run, std::vector<std::string>{"history.back()"});
}

TEST_F(LeavePage, RestartRunsOnTheMainThreadForAnIdlePageAndOnTheDialogThreadAfterAsking) {
  page_answers(*window, IDLE_ANSWER);
  ASSERT_TRUE(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", menu::restart_action(app)).ok());
  app.run_main_queue();
  ASSERT_EQ(app.restarts().size(), 1u);
  EXPECT_TRUE(app.restarts()[0].on_main_thread);
  EXPECT_EQ(app.dialog_count(), 0u);

  page_answers(*window, BUSY_ANSWER);
  ASSERT_TRUE(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", menu::restart_action(app)).ok());
  app.run_main_queue();
  ASSERT_EQ(app.dialog_count(), 1u);
  EXPECT_EQ(app.dialogs()[0].spec.title, "Restart Quorvantel?");
  EXPECT_EQ(app.dialogs()[0].spec.buttons->second, "Restart");
  EXPECT_EQ(app.restarts().size(), 1u);
  app.answer_dialog(0, /*first_button=*/false);
  ASSERT_EQ(app.restarts().size(), 2u);
  EXPECT_FALSE(app.restarts()[1].on_main_thread);
  EXPECT_NE(app.restarts()[1].thread, std::this_thread::get_id());
}

TEST_F(LeavePage, StayOnARestartDoesNotRestart) {
  page_answers(*window, BUSY_ANSWER);
  ASSERT_TRUE(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", menu::restart_action(app)).ok());
  app.run_main_queue();
  app.answer_dialog(0, /*first_button=*/true);
  EXPECT_TRUE(app.restarts().empty());
  EXPECT_FALSE(menu::state_of(app).ASKING.load());
}

TEST_F(LeavePage, OneFlagForEveryAction) {
  page_answers(*window, BUSY_ANSWER);
  // A restart's confirmation on screen drops a busy page command...
  ASSERT_TRUE(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", menu::restart_action(app)).ok());
  app.run_main_queue();
  menu::handle(app, shell::MenuEvent{"reload"});
  app.run_main_queue();
  EXPECT_EQ(app.dialog_count(), 1u);
  app.answer_dialog(0, /*first_button=*/true);

  // ...and a page command's confirmation drops a busy restart.
  menu::handle(app, shell::MenuEvent{"reload"});
  app.run_main_queue();
  ASSERT_TRUE(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", menu::restart_action(app)).ok());
  app.run_main_queue();
  ASSERT_EQ(app.dialog_count(), 2u);
  EXPECT_EQ(app.dialogs()[1].spec.title, "Reload this page?");
  app.answer_dialog(1, /*first_button=*/false);
  app.run_main_queue();
  EXPECT_TRUE(app.restarts().empty());
  EXPECT_EQ(window->scripts_run, std::vector<std::string>{"location.reload()"});
}

// A page whose process does not answer (a script stuck in a loop) never runs
// a script of ours: it counts as busy, and the labelled button ends its
// process and lets the web view take the command's step itself.
TEST_F(LeavePage, APageThatDoesNotAnswerIsAskedAboutThenEndedAndTheViewTakesTheStep) {
  struct Row {
    const char* id;
    const char* title;
    const char* label;
    const char* ended_then;
  };
  const Row rows[] = {
      {"reload", "Reload this page?", "Reload", "end_page_process:reload"},
      {"back", "Go back?", "Go Back", "end_page_process:back"},
      {"forward", "Go forward?", "Go Forward", "end_page_process:forward"},
  };
  window->page_process_answers = false;
  std::size_t dialog = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    window->calls.clear();
    menu::handle(app, shell::MenuEvent{row.id});
    app.run_main_queue();
    ASSERT_EQ(app.dialog_count(), dialog + 1);
    EXPECT_EQ(app.dialogs()[dialog].spec.title, row.title);
    EXPECT_EQ(app.dialogs()[dialog].spec.buttons->second, row.label);
    EXPECT_TRUE(menu::state_of(app).ASKING.load());

    // "Stay" leaves the page alone: it may yet come back to life.
    app.answer_dialog(dialog++, /*first_button=*/true);
    app.run_main_queue();
    EXPECT_EQ(window->calls, std::vector<std::string>{"evaluate:" + std::string(menu::BUSY_PROBE)});

    menu::handle(app, shell::MenuEvent{row.id});
    app.run_main_queue();
    ASSERT_EQ(app.dialog_count(), dialog + 1);
    app.answer_dialog(dialog++, /*first_button=*/false);
    app.run_main_queue();
    const std::string probe = "evaluate:" + std::string(menu::BUSY_PROBE);
    EXPECT_EQ(window->calls, (std::vector<std::string>{probe, probe, row.ended_then}));
    EXPECT_TRUE(window->scripts_run.empty()) << "no script waits in a page that never runs it";
    EXPECT_FALSE(menu::state_of(app).ASKING.load());
  }
}

TEST_F(LeavePage, TheActionIsToldWhatTheProbeFound) {
  struct Row {
    const char* name;
    bool process_answers;
    const char* answer;
    menu::Probe found;
    bool asks;
  };
  const Row rows[] = {
      {"idle", true, IDLE_ANSWER, menu::Probe::Idle, false},
      {"busy", true, BUSY_ANSWER, menu::Probe::Busy, true},
      {"no answer", false, IDLE_ANSWER, menu::Probe::NoAnswer, true},
  };
  std::size_t dialogs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    window->page_process_answers = row.process_answers;
    page_answers(*window, row.answer);
    Observed seen;
    request(seen);
    if (row.asks) {
      ASSERT_EQ(app.dialog_count(), ++dialogs);
      app.answer_dialog(dialogs - 1, /*first_button=*/false);
    }
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.found, row.found);
  }
}

// On this desktop a dialog can be closed without a button (Escape, the
// window manager's close, its window going away); that means "cancel", so
// it answers as "Stay": the page and the program stay as they are.
TEST_F(LeavePage, ClosingTheConfirmationWithoutAButtonIsStay) {
  struct Row {
    const char* name;
    bool process_answers;
    bool restart;
  };
  const Row rows[] = {
      {"busy page, reload", true, false},
      {"busy page, restart", true, true},
      {"page without an answer, reload", false, false},
      {"page without an answer, restart", false, true},
  };
  page_answers(*window, BUSY_ANSWER);
  std::size_t dialog = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    window->page_process_answers = row.process_answers;
    window->calls.clear();
    Observed seen;
    menu::Action action = row.restart ? menu::restart_action(app) : observing(app, seen);
    ASSERT_TRUE(menu::unless_busy(app, window, "Reload this page?", "Reload", action).ok());
    app.run_main_queue();
    ASSERT_EQ(app.dialog_count(), dialog + 1);
    EXPECT_EQ(app.dialogs()[dialog].spec.dismissed_as, shell::AlertButton::First) << "the button that keeps the page";
    app.dismiss_dialog(dialog++);
    app.run_main_queue();
    EXPECT_EQ(seen.runs, 0);
    EXPECT_TRUE(app.restarts().empty());
    EXPECT_EQ(window->calls, std::vector<std::string>{"evaluate:" + std::string(menu::BUSY_PROBE)});
    EXPECT_FALSE(menu::state_of(app).ASKING.load()) << "the next busy request may ask again";
  }
}

TEST_F(LeavePage, ARestartOfAPageThatDoesNotAnswerEndsItsProcessThroughTheMainQueue) {
  window->page_process_answers = false;
  ASSERT_TRUE(menu::unless_busy(app, window, "Restart Quorvantel?", "Restart", menu::restart_action(app)).ok());
  app.run_main_queue();
  ASSERT_EQ(app.dialog_count(), 1u);
  window->calls.clear();
  app.answer_dialog(0, /*first_button=*/false);
  ASSERT_EQ(app.restarts().size(), 1u);
  EXPECT_FALSE(app.restarts()[0].on_main_thread);
  // Posted to the main thread before the restart was asked for: the real
  // shell's loop runs it before the exit that the restart asks for.
  ASSERT_EQ(app.queued_tasks(), 1u);
  app.run_main_queue();
  EXPECT_EQ(window->calls, std::vector<std::string>{"end_page_process:nothing"});
}

}  // namespace
