// The leave-page confirmation: ask the page, then act at once, ask the user,
// or drop the request when a confirmation is already on screen.
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "menu.h"

namespace menu {

namespace {

// Shared by the probe answer (main thread) and the confirmation answer
// (dialog thread). Each request takes one path or the other; `spent` keeps
// the action to one run even if a backend delivered an answer twice.
class ActionHolder {
 public:
  explicit ActionHolder(Action action) : action_(std::move(action)) {}

  void run_once(const std::weak_ptr<shell::Window>& window, Probe found) {
    if (spent_.exchange(true)) return;
    if (action_) action_(window, found);
  }

 private:
  Action action_;
  std::atomic<bool> spent_{false};
};

// Holds the window weakly: the confirmation's answer runs on a dialog thread,
// where the last strong handle must never be dropped.
struct Request {
  shell::App* app;
  std::weak_ptr<shell::Window> window;
  std::shared_ptr<ActionHolder> action;
  std::string title;
  std::string label;
};

// Dialog thread. The flag is cleared before the action so that whatever the
// action leads to (a reload, a restart offer's next request) may ask again.
void on_confirmation_answer(MenuState& state, const std::weak_ptr<shell::Window>& window,
                            const std::shared_ptr<ActionHolder>& action, Probe found, bool stay_chosen) {
  state.ASKING.store(false);
  if (!stay_chosen) action->run_once(window, found);
}

// A probe that threw or gave no value answers "": the page counts as idle.
// One that got no answer at all counts as busy: the user decides whether to
// end what the page may still be doing.
Probe judge(const std::optional<std::string>& answer) {
  if (!answer) return Probe::NoAnswer;
  return answer->find("busy") == std::string::npos ? Probe::Idle : Probe::Busy;
}

// Main thread.
void on_probe_answer(const Request& request, const std::optional<std::string>& answer) {
  assert(request.app->is_main_thread());
  const Probe found = judge(answer);
  // An idle page never looks at ASKING, so it acts even while another
  // request's confirmation is on screen.
  if (found == Probe::Idle) {
    request.action->run_once(request.window, found);
    return;
  }
  MenuState& state = state_of(*request.app);
  if (state.ASKING.exchange(true)) return;  // one confirmation at a time; this request is gone

  shell::AlertSpec confirmation;
  confirmation.title = request.title;
  confirmation.message = std::string(LEAVE_PAGE_MESSAGE);
  confirmation.kind = shell::AlertKind::Info;
  confirmation.buttons = std::make_pair(std::string(STAY_LABEL), request.label);
  confirmation.parent = request.window;
  // Escape or the window manager's close means "cancel" on this desktop:
  // the page stays, as with "Stay".
  confirmation.dismissed_as = shell::AlertButton::First;
  request.app->show_alert(std::move(confirmation),
                          [&state, window = request.window, action = request.action, found](bool stay_chosen) {
                            on_confirmation_answer(state, window, action, found, stay_chosen);
                          });
}

// Main thread: delivers the probe to the window's page.
shell::Result<void, shell::ShellError> start_probe(Request request) {
  auto window = request.window.lock();
  if (!window) return shell::err(shell::shell_error(shell::ErrorKind::NoWindow, "no window to ask"));
  return window->ask_page(std::string(BUSY_PROBE), PROBE_LIMIT,
                         [request = std::move(request)](std::optional<std::string> answer) {
                           on_probe_answer(request, answer);
                         });
}

}  // namespace

shell::Result<void, shell::ShellError> unless_busy(shell::App& app, std::weak_ptr<shell::Window> window,
                                                   std::string_view title, std::string_view label,
                                                   Action action) {
  Request request{&app, std::move(window), std::make_shared<ActionHolder>(std::move(action)), std::string(title),
                  std::string(label)};
  // On the main thread the probe's own failure is the answer.
  if (app.is_main_thread()) return start_probe(std::move(request));
  // Off the main thread the window is only looked up there; a probe that
  // cannot be delivered then is dropped, as every caller drops it.
  return app.run_on_main([request = std::move(request)]() mutable { shell::drop(start_probe(std::move(request))); });
}

Action script_action(shell::App& app, std::string_view script, shell::AfterEnding step) {
  return [&app, text = std::string(script), step](const std::weak_ptr<shell::Window>& window, Probe found) {
    shell::drop(app.run_on_main(window, [text, step, found](shell::Window& target) {
      // A script would wait in a page that never runs it: the page's process
      // is ended and the web view takes the step itself.
      if (found == Probe::NoAnswer) {
        shell::drop(target.end_page_process(step));
      } else {
        shell::drop(target.run_script(text));
      }
    }));
  };
}

Action restart_action(shell::App& app) {
  return [&app](const std::weak_ptr<shell::Window>& window, Probe found) {
    // Ended first, through the main thread's queue, which runs it before the
    // loop's exit that the restart asks for: a page that hangs would not
    // notice the program leaving.
    if (found == Probe::NoAnswer) {
      shell::drop(app.run_on_main(window, [](shell::Window& target) {
        shell::drop(target.end_page_process(shell::AfterEnding::Nothing));
      }));
    }
    app.restart_application();
  };
}

shell::Result<void, shell::ShellError> run(shell::App& app, std::weak_ptr<shell::Window> window,
                                           std::string_view script, shell::AfterEnding step,
                                           std::string_view title, std::string_view label) {
  return unless_busy(app, std::move(window), title, label, script_action(app, script, step));
}

}  // namespace menu
