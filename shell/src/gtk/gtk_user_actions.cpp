// The user's own actions in a window: the presses that the window system
// delivers, which no page can make, told to the window's hook.
#include "gtk_internal.h"

namespace shell::gtk {

gboolean GtkWebWindow::on_user_input(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
      break;
    default:
      return FALSE;
  }
  if (!self->alive_ || !self->description_.user_action_hook) return FALSE;
  const std::pair<GdkEventType, guint32> press{event->type, gdk_event_get_time(event)};
  if (press.second != GDK_CURRENT_TIME && self->last_press_ == press) return FALSE;
  self->last_press_ = press;
  auto keep = self->shared_from_this();
  self->description_.user_action_hook();
  // Only watched: the press goes on to whatever handles it.
  return FALSE;
}

}  // namespace shell::gtk
