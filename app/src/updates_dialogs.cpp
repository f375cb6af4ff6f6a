// The dialogs of the update checks: the two reports of a check the user
// asked for, and the offer to restart into an installed update.
#include "menu.h"
#include "updates.h"

namespace updates {

namespace {

// Dialog thread. `offering` is cleared whatever the answer, so the item can
// offer the restart again after "Later".
void on_offer_answer(shell::App& app, const std::weak_ptr<shell::Window>& window, bool restart_now) {
  required_state<Updates>(app).offering.store(false);
  if (!restart_now) return;
  // A busy page asks the user first; an idle one restarts at once.
  shell::drop(menu::unless_busy(app, window, RESTART_CONFIRMATION_TITLE, RESTART_CONFIRMATION_LABEL,
                                menu::restart_action(app)));
}

}  // namespace

void tell(shell::App& app, std::string_view title, std::string message, shell::AlertKind kind) {
  shell::AlertSpec report;
  report.title = std::string(title);
  report.message = std::move(message);
  report.kind = kind;
  report.parent = app.find_window(menu::MAIN_WINDOW_LABEL);  // none: shown without a parent
  app.show_alert(std::move(report), [](bool /*ok_chosen*/) {});
}

void offer_restart(shell::App& app, const std::string& version) {
  auto window = app.find_window(menu::MAIN_WINDOW_LABEL);
  // Not recorded: choosing the item later offers it again.
  if (!window) return;
  if (required_state<Updates>(app).offering.exchange(true)) return;  // one offer on screen at a time

  shell::AlertSpec offer;
  offer.title = "Quorvantel " + version + " is ready";
  offer.message = std::string(RESTART_OFFER_MESSAGE);
  offer.kind = shell::AlertKind::Info;
  offer.buttons = std::make_pair(std::string(RESTART_NOW_LABEL), std::string(LATER_LABEL));
  offer.parent = window;
  // The answer runs on a dialog thread, so it keeps the window only weakly.
  app.show_alert(std::move(offer), [&app, window = std::weak_ptr<shell::Window>(window)](bool restart_now) {
    on_offer_answer(app, window, restart_now);
  });
}

}  // namespace updates
