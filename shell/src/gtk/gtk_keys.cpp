// Key presses in a window with a web view: the page sees each key first, and
// only a key that it lets go reaches the menu's accelerators, once.
//
// GTK hands a key press to the toplevel, whose own handler runs the window's
// accelerators before the focused widget. WebKit answers every press at once
// as handled and tells the page; a press that the page did not handle (no
// preventDefault, no editing command of its own) comes back later as a copy
// of the event, sent to the toplevel again, once WebKit has set the view to
// pass the next press it is given on to its parents. So the window sends
// each new press to the focused web view itself, and a press that comes back
// goes to the view once more, which only passes it on, and then to the
// accelerators and the window's key bindings: never to the page again.
//
// A page whose web process does not answer (a script stuck in a loop) hands
// nothing back. WebKit says so through the view's "is-web-process-responsive"
// a few seconds after an event went unanswered; from then on, until the
// page answers again, the window's accelerators come first, and the presses
// that the hung page holds act at once, through the accelerators only (the
// page had its turn), and never again should the page hand them back later.
#include "gtk_internal.h"

namespace shell::gtk {

KeyStamp key_stamp(const GdkEventKey* event) {
  return KeyStamp{event->time, event->keyval, event->hardware_keycode, event->state, event->group};
}

void KeysAtThePage::sent(const KeyStamp& key, Clock::time_point at) {
  if (open_.size() == LIMIT) open_.pop_front();
  open_.push_back(Open{key, at, false});
}

void KeysAtThePage::withdraw_last() {
  if (!open_.empty()) open_.pop_back();
}

KeysAtThePage::HandBack KeysAtThePage::take_handed_back(const KeyStamp& key) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->key == key) {
      const bool acted = it->acted;
      open_.erase(open_.begin(), std::next(it));
      return acted ? HandBack::AlreadyActed : HandBack::ForTheWindow;
    }
  }
  return HandBack::NotSent;
}

std::vector<KeyStamp> KeysAtThePage::act_without_answer(Clock::time_point now, Clock::duration span) {
  std::vector<KeyStamp> held;
  for (auto& open : open_) {
    if (open.acted || open.sent < now - span) continue;
    open.acted = true;
    held.push_back(open.key);
  }
  return held;
}

namespace {

// Mnemonics and accelerators (the menu bar's F10 among them): the keys that
// GTK gives the window before its focused widget.
bool window_accelerators(GtkWindow* window, GdkEventKey* event) {
  return gtk_window_activate_key(window, event);
}

// The window's own bindings (moving the focus, for one): what GTK does with
// a key that no widget took.
void window_bindings(GtkWindow* window, GdkEventKey* event) {
  gtk_bindings_activate_event(G_OBJECT(window), event);
}

}  // namespace

gboolean GtkWebWindow::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  const KeyStamp key = key_stamp(event);
  const auto handed_back = self->keys_at_page_.take_handed_back(key);
  if (handed_back != KeysAtThePage::HandBack::NotSent) {
    // Before it hands a press back, WebKit sets the view to pass the next
    // press that it is given on to its parents. That must be this press:
    // left with the view, it would make the page miss the next new one.
    if (self->view_ && gtk_widget_event(GTK_WIDGET(self->view_), reinterpret_cast<GdkEvent*>(event))) return TRUE;
    // A press that acted while the page did not answer has done its part.
    if (handed_back == KeysAtThePage::HandBack::AlreadyActed) return TRUE;
    if (!window_accelerators(window, event)) window_bindings(window, event);
    return TRUE;
  }
  // Elsewhere (the menu bar, an empty focus) GTK's own order holds.
  if (!self->view_ || gtk_window_get_focus(window) != GTK_WIDGET(self->view_)) return FALSE;
  // A page whose process does not answer would hold the press for as long
  // as it hangs: the window's keys come first, in GTK's own order, and the
  // page gets only what they leave.
  const bool page_answers = self->page_answers();
  if (!page_answers && window_accelerators(window, event)) return TRUE;
  self->keys_at_page_.sent(key, KeysAtThePage::Clock::now());
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  // The view passed the press on at once (as it does with a press that came
  // back unrecognised), so none comes back: the window has it now, and GTK's
  // default would hand it to the view again.
  self->keys_at_page_.withdraw_last();
  if (!page_answers || !window_accelerators(window, event)) window_bindings(window, event);
  return TRUE;
}

void GtkWebWindow::act_on_held_keys() {
  if (!window_) return;
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (!surface) return;
  const auto held = keys_at_page_.act_without_answer(KeysAtThePage::Clock::now(), UNANSWERED_KEY_SPAN);
  for (const KeyStamp& key : held) {
    // A key may close the window: nothing acts on a window that is gone.
    if (!window_) return;
    // The press as it reached the window; the accelerators read only these
    // fields of it.
    const std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gdk_event_new(GDK_KEY_PRESS), gdk_event_free);
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.time = key.time;
    event->key.keyval = key.keyval;
    event->key.hardware_keycode = key.keycode;
    event->key.state = key.state;
    event->key.group = key.group;
    window_accelerators(GTK_WINDOW(window_), &event->key);
  }
}

}  // namespace shell::gtk
