// A page whose web process does not answer: a script stuck in a loop keeps
// the process from running anything else, WebKit's own prompts included.
//
// WebKit tells it through the view's "is-web-process-responsive" a few
// seconds after an input event went unanswered; a question that the program
// asks the page (a script whose value it waits for) carries its own limit as
// well, since no input event may be under way to trip WebKit's. Either way
// the question is answered "no answer" exactly once, and the keys that the
// page holds act without it (gtk_keys.cpp). A page that comes back later
// gives answers that nobody waits for any more.
#include "gtk_internal.h"

namespace shell::gtk {

// One open question. Its answer runs once: from the page's reply, from its
// time limit or from the page being found not to answer, whichever comes
// first; the others then find nothing to do. Main thread only.
struct GtkWebWindow::PageQuestion {
  std::function<void(std::optional<std::string>)> answer;
  guint timer = 0;  // the limit's GLib source while it runs

  void give(std::optional<std::string> reply) {
    if (timer != 0) g_source_remove(std::exchange(timer, 0));
    if (!answer) return;
    auto once = std::move(answer);
    answer = nullptr;
    once(std::move(reply));
  }
  // The window is gone: nobody waits for an answer.
  void drop() {
    if (timer != 0) g_source_remove(std::exchange(timer, 0));
    answer = nullptr;
  }
};

bool GtkWebWindow::page_answers() const {
  return view_ == nullptr || webkit_web_view_get_is_web_process_responsive(view_);
}

void GtkWebWindow::watch_page_answers() {
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(&GtkWebWindow::on_page_answers_changed),
                   this);
}

void GtkWebWindow::on_page_answers_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  if (self->page_answers()) return;
  // The keys first, in the order they were pressed: a held Ctrl+R asks its
  // question now, and that question is answered at once below or by itself.
  self->act_on_held_keys();
  auto open = std::move(self->questions_);
  self->questions_.clear();
  for (const auto& question : open) question->give(std::nullopt);
}

void GtkWebWindow::drop_questions() {
  for (const auto& question : questions_) question->drop();
  questions_.clear();
}

Result<void, ShellError> GtkWebWindow::ask_page(std::string script, std::chrono::milliseconds limit,
                                                std::function<void(std::optional<std::string>)> answer) {
  return command([script = std::move(script), limit, answer = std::move(answer)](GtkWebWindow& w) mutable {
    if (!w.committed_) {
      // As with evaluate_with_result: queued until the first commit, unanswered.
      w.start_script(script, nullptr);
      return;
    }
    auto question = std::make_shared<PageQuestion>();
    question->answer = answer ? std::move(answer) : [](std::optional<std::string>) {};
    if (!w.page_answers()) {
      // Not sent: it would only run, unasked for, if the page ever came back.
      // The answer comes from the loop, as a reply would.
      shell::drop(w.app_.post_to_main_thread([question] { question->give(std::nullopt); }));
      return;
    }
    std::erase_if(w.questions_, [](const auto& q) { return !q->answer; });
    w.questions_.push_back(question);
    question->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
        +[](gpointer data) -> gboolean {
          auto& q = *static_cast<std::shared_ptr<PageQuestion>*>(data);
          q->timer = 0;  // this source ends as it returns
          q->give(std::nullopt);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PageQuestion>(question),
        +[](gpointer data) { delete static_cast<std::shared_ptr<PageQuestion>*>(data); });
    w.start_script(script, [question](std::string reply) { question->give(std::move(reply)); });
  });
}

Result<void, ShellError> GtkWebWindow::end_page_process(AfterEnding then) {
  return command([then](GtkWebWindow& w) {
    // The view keeps its history and starts a fresh process for whatever it
    // loads next.
    webkit_web_view_terminate_web_process(w.view_);
    switch (then) {
      case AfterEnding::Nothing:
        break;
      case AfterEnding::Reload:
        webkit_web_view_reload(w.view_);
        break;
      case AfterEnding::Back:
        webkit_web_view_go_back(w.view_);
        break;
      case AfterEnding::Forward:
        webkit_web_view_go_forward(w.view_);
        break;
    }
  });
}

}  // namespace shell::gtk
