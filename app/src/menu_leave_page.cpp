// The leave-page confirmation: ask the page, then act at once, ask the user,
// or drop the request when a confirmation is already on screen.
#include <cassert>
#include <string>
#include <utility>

#include "menu.h"

namespace menu {

std::atomic<bool> ASKING{false};

namespace {

// Shared by the probe answer (main thread) and the confirmation answer
// (dialog thread). Each request takes one path or the other; `spent` keeps
// the action to one run even if a backend delivered an answer twice.
class ActionHolder {
 public:
  explicit ActionHolder(Action action) : action_(std::move(action)) {}

  void run_once(shell::Window& window) {
    if (spent_.exchange(true)) return;
    if (action_) action_(window);
  }

 private:
  Action action_;
  std::atomic<bool> spent_{false};
};

struct Request {
  shell::App* app;
  std::shared_ptr<shell::Window> window;
  std::shared_ptr<ActionHolder> action;
  std::string title;
  std::string label;
};

// Dialog thread. The flag is cleared before the action so that whatever the
// action leads to (a reload, a restart offer's next request) may ask again.
void on_confirmation_answer(const std::shared_ptr<shell::Window>& window,
                            const std::shared_ptr<ActionHolder>& action, bool stay_chosen) {
  ASKING.store(false);
  if (!stay_chosen) action->run_once(*window);
}

// Main thread.
void on_probe_answer(const Request& request, const std::string& answer) {
  assert(request.app->is_main_thread());
  // A probe that threw or gave no value answers "": the page counts as idle.
  // An idle page never looks at ASKING, so it acts even while another
  // request's confirmation is on screen.
  if (answer.find("busy") == std::string::npos) {
    request.action->run_once(*request.window);
    return;
  }
  if (ASKING.exchange(true)) return;  // one confirmation at a time; this request is gone

  shell::AlertSpec confirmation;
  confirmation.title = request.title;
  confirmation.message = std::string(LEAVE_PAGE_MESSAGE);
  confirmation.kind = shell::AlertKind::Info;
  confirmation.buttons = std::make_pair(std::string(STAY_LABEL), request.label);
  confirmation.parent = request.window;
  request.app->show_alert(std::move(confirmation),
                          [window = request.window, action = request.action](bool stay_chosen) {
                            on_confirmation_answer(window, action, stay_chosen);
                          });
}

}  // namespace

shell::Result<void, shell::ShellError> unless_busy(shell::App& app, std::shared_ptr<shell::Window> window,
                                                   std::string_view title, std::string_view label,
                                                   Action action) {
  if (!window) return shell::err(shell::shell_error(shell::ErrorKind::NoWindow, "no window to ask"));
  shell::Window& target = *window;
  Request request{&app, std::move(window), std::make_shared<ActionHolder>(std::move(action)), std::string(title),
                  std::string(label)};
  return shell::evaluate_with_result(target, std::string(BUSY_PROBE),
                                     [request = std::move(request)](std::string answer) {
                                       on_probe_answer(request, answer);
                                     });
}

Action script_action(std::string_view script) {
  return [text = std::string(script)](shell::Window& window) {
    shell::drop(shell::run_script(window, text));
  };
}

Action restart_action(shell::App& app) {
  return [&app](shell::Window& /*window*/) { app.restart_application(); };
}

shell::Result<void, shell::ShellError> run(shell::App& app, std::shared_ptr<shell::Window> window,
                                           std::string_view script, std::string_view title,
                                           std::string_view label) {
  return unless_busy(app, std::move(window), title, label, script_action(script));
}

}  // namespace menu
