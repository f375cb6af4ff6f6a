// The window's title bar and frame: the client-side title bar that stands in
// for one drawn over the window's own background, and the size of whatever
// surrounds the web view, known before the window is first mapped.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gtk_internal.h"
// Last: X11's headers define macros (None, Status) that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell::gtk {

namespace {

std::string css_colour(const Rgba& c) {
  char text[96];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  return text;
}

// One provider for the screen: rules for a title bar and its menu bar must
// reach widgets inside the window, which a provider on the window's own
// style context does not. The class names keep them off other windows.
void add_window_css(const WebWindowDescription& d) {
  const std::string background = css_colour(d.window_background);
  std::string rules = "window.qv-window { background-color: " + background + "; }\n";
  if (d.transparent_title_bar) {
    // No material of its own: GTK leaves the title bar's area out of the
    // window's background, so the title bar is given that colour itself,
    // with no gradient, line or shadow setting it apart from the page below.
    // Heights follow the content rather than the theme's tall header bar,
    // so the strip stays about as high as a title bar.
    rules +=
        "window.qv-window headerbar.qv-title-bar { background: none; background-color: " + background +
        "; border: none; box-shadow: none; min-height: 0; padding: 0 4px; }\n"
        "window.qv-window headerbar.qv-title-bar menubar { background: none; border: none; box-shadow: none; }\n"
        "window.qv-window headerbar.qv-title-bar button.titlebutton { margin: 3px 0; }\n"
        // Without a compositor GTK draws a solid border (to resize by) in
        // the theme's colours around the window; it takes the window's.
        "window.qv-window.solid-csd { box-shadow: inset 0 0 0 4px " + background + "; }\n"
        "window.qv-window.solid-csd decoration { background-color: " + background +
        "; border-color: rgba(255,255,255,0.08); box-shadow: none; }\n";
  }
  const GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), rules.c_str(), -1, nullptr);
  // The screen keeps its own reference.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// GTK measures an image named from the icon theme by loading it, and the
// title buttons are measured when the window is realized, which comes before
// the page load starts: the icon theme's index, the image loaders' type
// table and the images would all be read on that path. With their size given
// (the size they are named with, so nothing moves) they are loaded when they
// are first drawn, once the window is shown.
void size_title_button_images(GtkWidget* widget, gpointer) {
  if (GTK_IS_IMAGE(widget)) {
    GtkImage* image = GTK_IMAGE(widget);
    if (gtk_image_get_storage_type(image) != GTK_IMAGE_ICON_NAME || gtk_image_get_pixel_size(image) >= 0) return;
    GtkIconSize size = GTK_ICON_SIZE_INVALID;
    gtk_image_get_icon_name(image, nullptr, &size);
    int width = 0, height = 0;
    if (gtk_icon_size_lookup(size, &width, &height)) gtk_image_set_pixel_size(image, std::max(width, height));
    return;
  }
  // The buttons are the header bar's internal children, which forall reaches.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &size_title_button_images, nullptr);
}

}  // namespace

bool wants_client_title_bar(const WebWindowDescription& d) { return d.transparent_title_bar || d.hidden_title; }

GtkWidget* build_frame(GtkWindow* window, const WebWindowDescription& d, GtkWidget* menu_bar, GtkWidget* content) {
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "qv-window");
  add_window_css(d);
  if (!wants_client_title_bar(d)) {
    // The window manager's own title bar, the menu bar a strip below it.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menu_bar) gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(box);
    return nullptr;
  }
  // A title bar of GTK's own (on X11 as well: the window manager is asked
  // to draw none) holds the menu bar at its start and the window's buttons
  // at its end, so the page has one strip above it, as one title bar is.
  // The window's title still names it in window lists and task switchers.
  GtkWidget* bar = gtk_header_bar_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "qv-title-bar");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_has_subtitle(GTK_HEADER_BAR(bar), FALSE);
  if (d.hidden_title) {
    // An empty title widget: the header bar then shows no title text even
    // though the window has one.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  } else {
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), d.title.c_str());
  }
  if (menu_bar) gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), menu_bar);
  gtk_widget_show_all(bar);
  gtk_window_set_titlebar(window, bar);
  // The window buttons exist once the bar is in its window.
  size_title_button_images(bar, nullptr);
  // The window takes a header bar's title as its own (none here), so its
  // title is set again once the bar is in place.
  gtk_window_set_title(window, d.title.c_str());
  // The web view lies below the title bar, never under it. The content may
  // be in the window already, so that its page could start loading first.
  if (!gtk_widget_get_parent(content)) gtk_container_add(GTK_CONTAINER(window), content);
  gtk_widget_show(content);
  return bar;
}

void request_frame_extents(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  event.xclient.format = 32;
  gdk_x11_display_error_trap_push(display);
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  gdk_display_flush(display);
  gdk_x11_display_error_trap_pop_ignored(display);
}

Extents window_manager_frame(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return {};
  GdkDisplay* display = gdk_window_get_display(gdk);
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
  // What the manager announced (also before mapping, once it answered the
  // request made at realization); X speaks device pixels.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int rc = XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk),
                                    gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4,
                                    False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<Extents> announced;
  if (rc == Success && type == XA_CARDINAL && format == 32 && count == 4 && data) {
    // Format 32 properties arrive as longs, whatever the size of a long.
    const auto* v = reinterpret_cast<const long*>(data);
    announced = Extents{static_cast<int>(v[0] / scale), static_cast<int>(v[1] / scale),
                        static_cast<int>(v[2] / scale), static_cast<int>(v[3] / scale)};
  }
  if (data) XFree(data);
  if (announced) return *announced;
  if (!gtk_widget_get_mapped(window)) return {};
  // A manager that announces nothing: measure the frame it put around us.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  return Extents{x - frame.x, frame.x + frame.width - (x + width), y - frame.y, frame.y + frame.height - (y + height)};
}

Extents client_border(GtkWidget* title_bar) {
  if (!title_bar) return {};
  GtkAllocation bar{};
  gtk_widget_get_allocation(title_bar, &bar);
  // The title bar sits at the inner corner of the border; until it is laid
  // out (allocated at realization) nothing is known.
  if (bar.width <= 1 || bar.x < 0 || bar.y < 0) return {};
  return Extents{bar.x, 0, bar.y, 0};
}

LogicalExtra client_decoration(GtkWidget* window, GtkWidget* content, GtkWidget* title_bar) {
  const int window_width = gtk_widget_get_allocated_width(window);
  const int window_height = gtk_widget_get_allocated_height(window);
  const int content_width = gtk_widget_get_allocated_width(content);
  const int content_height = gtk_widget_get_allocated_height(content);
  // Allocated at realization, before the window is first shown.
  if (content_width > 1 && content_height > 1 && window_width >= content_width && window_height >= content_height) {
    return LogicalExtra{window_width - content_width, window_height - content_height};
  }
  // Not laid out yet: the title bar's height is all that is known.
  if (!title_bar) return {};
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(title_bar, &minimum, &natural);
  return LogicalExtra{0, natural};
}

}  // namespace shell::gtk
