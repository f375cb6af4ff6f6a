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
#include "gtk_internal.h"

namespace shell::gtk {

KeyStamp key_stamp(const GdkEventKey* event) {
  return KeyStamp{event->time, event->keyval, event->hardware_keycode, event->state, event->group};
}

void KeysAtThePage::sent(const KeyStamp& key) {
  if (open_.size() == LIMIT) open_.pop_front();
  open_.push_back(key);
}

void KeysAtThePage::withdraw_last() {
  if (!open_.empty()) open_.pop_back();
}

bool KeysAtThePage::take_handed_back(const KeyStamp& key) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (*it == key) {
      open_.erase(open_.begin(), std::next(it));
      return true;
    }
  }
  return false;
}

gboolean GtkWebWindow::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  const KeyStamp key = key_stamp(event);
  // Mnemonics and accelerators, then the window's own bindings (moving the
  // focus, for one): what GTK does with a key that no widget took.
  const auto window_keys = [&] {
    if (!gtk_window_activate_key(window, event)) gtk_bindings_activate_event(G_OBJECT(window), event);
  };
  if (self->keys_at_page_.take_handed_back(key)) {
    // Before it hands a press back, WebKit sets the view to pass the next
    // press that it is given on to its parents rather than to the page. That
    // must be this press: left with the view, it would make the page miss
    // the next new one.
    if (self->view_ && gtk_widget_event(GTK_WIDGET(self->view_), reinterpret_cast<GdkEvent*>(event))) return TRUE;
    window_keys();
    return TRUE;
  }
  // Elsewhere (the menu bar, an empty focus) GTK's own order holds.
  if (!self->view_ || gtk_window_get_focus(window) != GTK_WIDGET(self->view_)) return FALSE;
  self->keys_at_page_.sent(key);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  // The view passed the press on at once (as it does with a press that came
  // back unrecognised), so none comes back: the window has it now, and GTK's
  // default would hand it to the view again.
  self->keys_at_page_.withdraw_last();
  window_keys();
  return TRUE;
}

}  // namespace shell::gtk
