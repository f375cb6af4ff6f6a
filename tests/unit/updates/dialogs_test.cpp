// The reports and the restart offer: parents, one offer at a time, "Later"
// and "Restart Now" through the leave-page confirmation.
#include <gtest/gtest.h>

#include "updates_fixture.h"

namespace updates_test {
namespace {

// Pins the offer message by its length, so a wording edit that changes the length fails here, then
// calls tell and offer_restart directly: a report records no buttons (nullopt), while the offer
// carries its "Restart Now"/"Later" pair, and dialogs come back in the order shown.
TEST(UpdateDialogs, TheTextsAreExact) {
  EXPECT_EQ(updates::RESTART_OFFER_MESSAGE.size(), 118u);
  EXPECT_EQ(offer("2026.47.0").title, "Quorvantel 2026.47.0 is ready");
  World w;
  updates::tell(w.app, updates::UP_TO_DATE_TITLE, "m", shell::AlertKind::Info);
  updates::offer_restart(w.app, "2026.47.0");
  EXPECT_EQ(w.dialogs(), (std::vector<DialogSeen>{{"You're up to date", "m", shell::AlertKind::Info, std::nullopt},
                                                  offer("2026.47.0")}));
}

TEST(UpdateDialogs, WithoutAMainWindowReportsShowWithoutAParentAndNoOfferIsShown) {
  World w(/*main_window=*/false);
  // Setting each outcome before choosing the item and settling after it keeps the two reports in
  // this order.
  for (const Outcome outcome : {Outcome::NothingNewer, Outcome::CheckFails}) {
    w.script->set(outcome);
    w.choose_item();
    ASSERT_TRUE(w.settle());
  }
  ASSERT_EQ(w.dialogs(), (std::vector<DialogSeen>{up_to_date(), check_failed()}));
  EXPECT_EQ(w.parent_of(0), nullptr);
  EXPECT_EQ(w.parent_of(1), nullptr);

  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  // The install still reaches Ready without a window; only the offer is skipped, and offering
  // stays false so it cannot block a later offer.
  EXPECT_EQ(w.checks().stage, Stage(Stage::Ready{NEWER}));
  EXPECT_EQ(w.dialogs().size(), 2u);
  EXPECT_FALSE(w.updates->offering.load());

  // Nothing recorded the skipped offer: once the window exists, choosing the
  // item offers it.
  auto main = w.open_main_window();
  // No settle here: the stage is already Ready, so choosing the item shows the offer during the
  // activation itself, parented to the new window.
  w.choose_item();
  ASSERT_EQ(w.dialogs().size(), 3u);
  EXPECT_EQ(w.dialogs()[2], offer(NEWER));
  EXPECT_EQ(w.parent_of(2), main);
}

TEST(UpdateDialogs, AnOfferWhileOneIsOnScreenIsDropped) {
  World w;
  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  ASSERT_EQ(w.dialogs().size(), 1u);
  EXPECT_TRUE(w.updates->offering.load());
  // While offering is set, neither the item nor a direct offer_restart adds a dialog; answering
  // "Later" (false) clears it.
  w.choose_item();
  updates::offer_restart(w.app, NEWER);
  EXPECT_EQ(w.dialogs().size(), 1u);
  // Once answered, the item offers it again.
  w.app.answer_dialog(0, false);
  EXPECT_FALSE(w.updates->offering.load());
  w.choose_item();
  EXPECT_EQ(w.dialogs().size(), 2u);
}

TEST(UpdateDialogs, ConcurrentOffersShowOne) {
  World w;
  std::vector<std::thread> threads;
  // Eight racing offers leave one dialog, so claiming the right to show an offer holds across
  // threads.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { updates::offer_restart(w.app, NEWER); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(w.dialogs().size(), 1u);
}

TEST(UpdateDialogs, LaterKeepsEverything) {
  World w;
  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  const auto labels = w.labels();
  // Running the main queue after "Later" lets any work the answer queued happen before checking
  // that stage, labels, restarts, page scripts and dialogs are all untouched.
  w.app.answer_dialog(0, false);
  w.app.run_main_queue();
  EXPECT_EQ(w.checks().stage, Stage(Stage::Ready{NEWER}));
  EXPECT_EQ(w.labels(), labels);
  EXPECT_EQ(labels.back(), ready_text(NEWER));
  EXPECT_TRUE(w.app.restarts().empty());
  EXPECT_TRUE(w.app.window("main")->scripts_evaluated.empty());
  EXPECT_EQ(w.dialogs().size(), 1u);
}

TEST(UpdateDialogs, RestartNowOnAnIdlePageRestartsAtOnceFromTheMainThread) {
  World w;
  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  // The page answers "idle" (set by open_main_window), so the only script evaluated is the busy
  // probe and the restart follows with no confirmation dialog.
  w.app.answer_dialog(0, true);
  ASSERT_TRUE(pump_until(w.app, [&] { return !w.app.restarts().empty(); }));
  const auto restarts = w.app.restarts();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_TRUE(restarts[0].on_main_thread);
  EXPECT_EQ(w.app.window("main")->scripts_evaluated, std::vector<std::string>{std::string(menu::BUSY_PROBE)});
  EXPECT_EQ(w.dialogs().size(), 1u);
  EXPECT_FALSE(w.updates->offering.load());
}

TEST(UpdateDialogs, AnOfferOnScreenDoesNotKeepTheWindow) {
  World w;
  w.script->set(Outcome::Installs);
  w.choose_item();
  ASSERT_TRUE(w.settle());
  ASSERT_EQ(w.dialogs().size(), 1u);

  // The window closes while the offer is on screen; its answer runs on a
  // dialog thread, which must never hold the window's last handle.
  std::weak_ptr<shell::Window> gone = w.app.find_window("main");
  w.app.close_window("main");
  // The weak handle expires as soon as the window closes, so the pending offer's answer keeps no
  // strong reference to it.
  EXPECT_TRUE(gone.expired());

  // "Restart Now" with no window left: no page to ask, so nothing restarts.
  w.app.answer_dialog(0, true);
  w.app.run_main_queue();
  EXPECT_TRUE(w.app.restarts().empty());
  EXPECT_FALSE(w.updates->offering.load());
  // No task is left queued, so the answer ended without scheduling a later restart.
  EXPECT_EQ(w.app.queued_tasks(), 0u);
}

TEST(UpdateDialogs, RestartNowOnABusyPageAsksFirst) {
  for (const bool restart_chosen : {true, false}) {
    SCOPED_TRACE(restart_chosen ? "Restart" : "Stay");
    World w;
    // With the page reporting "busy", "Restart Now" opens a second dialog on the main window
    // instead of restarting.
    w.page_answers("\"busy\"");
    w.script->set(Outcome::Installs);
    w.choose_item();
    ASSERT_TRUE(w.settle());
    w.app.answer_dialog(0, true);
    ASSERT_TRUE(pump_until(w.app, [&] { return w.app.dialog_count() == 2; }));
    EXPECT_TRUE(w.app.restarts().empty());
    EXPECT_EQ(w.dialogs()[1],
              (DialogSeen{"Restart Quorvantel?", std::string(menu::LEAVE_PAGE_MESSAGE), shell::AlertKind::Info,
                          std::make_pair(std::string("Stay"), std::string("Restart"))}));
    EXPECT_EQ(w.parent_of(1), w.app.find_window("main"));

    // "Stay" is the first button, so choosing to restart means answering with the second one.
    w.app.answer_dialog(1, /*first_button=*/!restart_chosen);
    w.app.run_main_queue();
    const auto restarts = w.app.restarts();
    ASSERT_EQ(restarts.size(), restart_chosen ? 1u : 0u);
    if (restart_chosen) {
      EXPECT_FALSE(restarts[0].on_main_thread);  // from the confirmation's dialog thread
    }
    // ASKING is cleared whichever button ends the confirmation.
    EXPECT_FALSE(menu::state_of(w.app).ASKING.load());
  }
}

}  // namespace
}  // namespace updates_test
