// Full screen: GTK hides the title bar, and the menu bar inside it, while a
// window is in full screen. As GNOME's applications do, a strip with the menu
// slides in at the top while the pointer is at the screen's top edge, and
// slides away once the pointer has left it and no menu is open. The strip
// pushes the page down rather than lying over it: the web view draws above
// widgets that overlap it. The accelerators do not need the strip: they are
// the application's (gtk_menu.cpp).
#include <utility>

#include "gtk_internal.h"

namespace shell::gtk {

namespace {

// The pointer counts as at the top edge within this many pixels of it.
constexpr int TOP_EDGE = 2;
constexpr guint SLIDE_MS = 150;
constexpr guint POINTER_POLL_MS = 100;

}  // namespace

void GtkWebWindow::build_full_screen_strip(GtkWidget* page_box) {
  GtkWidget* bar = gtk_header_bar_new();
  // Drawn as the title bar is (see build_frame's rules for this class).
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "qv-title-bar");
  full_screen_menu_bar_ = app_.render_menu_bar(*this);
  if (full_screen_menu_bar_) gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), full_screen_menu_bar_);
  GtkWidget* leave = gtk_button_new_from_icon_name("view-restore-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(leave, "Leave Full Screen");
  gtk_widget_set_focus_on_click(leave, FALSE);
  g_signal_connect_swapped(leave, "clicked", G_CALLBACK(+[](GtkWebWindow* self) {
                             if (self->window_) gtk_window_unfullscreen(GTK_WINDOW(self->window_));
                           }),
                           this);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), leave);

  full_screen_strip_ = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(full_screen_strip_), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  gtk_revealer_set_transition_duration(GTK_REVEALER(full_screen_strip_), SLIDE_MS);
  gtk_container_add(GTK_CONTAINER(full_screen_strip_), bar);
  // Above the page, which may be in the box (and loading) already.
  gtk_box_pack_start(GTK_BOX(page_box), full_screen_strip_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(page_box), full_screen_strip_, 0);
  gtk_widget_show_all(full_screen_strip_);
}

void GtkWebWindow::full_screen_changed() {
  // Entering, the strip starts hidden; leaving, the title bar is back.
  show_full_screen_strip(false);
  if (fullscreen_ && pointer_watch_ == 0) {
    // The pointer is looked at a few times a second while in full screen:
    // the web view keeps its motion for the page, and the pointer may reach
    // the edge over any widget, or come back from a menu, without an event
    // that reaches the window.
    pointer_watch_ = g_timeout_add(POINTER_POLL_MS, +[](gpointer data) -> gboolean {
      static_cast<GtkWebWindow*>(data)->follow_pointer_in_full_screen();
      return G_SOURCE_CONTINUE;
    }, this);
  } else if (!fullscreen_) {
    stop_pointer_watch();
  }
}

void GtkWebWindow::stop_pointer_watch() {
  if (pointer_watch_ != 0) g_source_remove(std::exchange(pointer_watch_, 0));
}

void GtkWebWindow::follow_pointer_in_full_screen() {
  if (!fullscreen_ || !window_ || !full_screen_strip_) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return;
  int x = 0, y = 0;
  gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  if (y < TOP_EDGE) {
    show_full_screen_strip(true);
    return;
  }
  const bool menu_open = full_screen_menu_bar_ &&
                         gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(full_screen_menu_bar_)) != nullptr;
  if (menu_open) return;
  // The strip's full height, also while it still slides in.
  int height = 0;
  if (GtkWidget* bar = gtk_bin_get_child(GTK_BIN(full_screen_strip_))) {
    gtk_widget_get_preferred_height(bar, nullptr, &height);
  }
  if (y >= height) show_full_screen_strip(false);
}

void GtkWebWindow::show_full_screen_strip(bool shown) {
  if (!full_screen_strip_) return;
  GtkRevealer* strip = GTK_REVEALER(full_screen_strip_);
  if (static_cast<bool>(gtk_revealer_get_reveal_child(strip)) != shown) gtk_revealer_set_reveal_child(strip, shown);
}

}  // namespace shell::gtk
