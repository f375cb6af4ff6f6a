// A window with its web view: the GtkApplicationWindow, the WebKitWebView and
// the mapping of WebKit's signals onto the program's hooks.
#include <cmath>
#include <cstdio>
#include <utility>

#include "gtk_internal.h"
#include "shell/internal/backend_access.h"
#include "shell/local_origin.h"
// Last: X11's headers define macros (None, Status) that clash with our names.
#include <gdk/gdkx.h>

namespace shell::gtk {

namespace {

ShellError no_window() { return shell_error(ErrorKind::NoWindow, "the window is gone"); }

std::uint32_t to_physical(double logical, double scale) {
  const double v = std::lround(logical * scale);
  return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

std::int32_t to_physical_signed(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// GTK asks for a widget's size request before it is allocated; the web
// view's own is a few pixels and styles nothing but the view and its window.
void allocate_inner_size(GtkWidget* view, const LogicalSize& size) {
  GtkRequisition minimum{}, natural{};
  gtk_widget_get_preferred_size(view, &minimum, &natural);
  GtkAllocation inner{0, 0, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height))};
  gtk_widget_size_allocate(view, &inner);
}

// Setting the dark preference reloads the whole theme even when the value
// does not change, so it is set only when it differs; the application
// normally made it right before the theme was first loaded.
void apply_theme(Theme theme) {
  if (theme == Theme::System) return;
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  const bool wanted = theme == Theme::Dark;
  if (static_cast<bool>(dark) != wanted) g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
}

GdkRGBA gdk_colour(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Resolves a start URL: relative ones ("index.html") against the local origin.
std::optional<std::string> resolve_start_url(const std::string& start) {
  auto base = url::Url::parse(std::string(local_origin::ORIGIN) + "/");
  if (!base.ok()) return std::nullopt;
  auto resolved = url::Url::parse(start, &*base);
  if (!resolved.ok()) return std::nullopt;
  return resolved->href();
}

// What a download carries between its signals.
struct DownloadTrack {
  std::weak_ptr<GtkWebWindow> window;
  GtkApp* app = nullptr;
  bool failed = false;
  std::optional<std::filesystem::path> destination;
};

std::optional<url::Url> download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return std::nullopt;
  auto parsed = url::Url::parse(uri);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

bool is_attachment(WebKitURIResponse* response) {
  if (!response) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  char* raw_disposition = nullptr;
  GHashTable* raw_params = nullptr;
  const bool parsed = soup_message_headers_get_content_disposition(headers, &raw_disposition, &raw_params);
  const GCharPtr disposition(raw_disposition);
  const GOwned<GHashTable, g_hash_table_destroy> params(raw_params);
  return parsed && disposition && g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApp& app, WebWindowDescription description)
    : app_(app), description_(std::move(description)) {}

GtkWebWindow::~GtkWebWindow() {
  // Normally the window is gone by now; if not (the process is ending), the
  // toplevel goes with it.
  stop_pointer_watch();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    unwatch_loads();
    gtk_widget_destroy(window_);
  }
}

bool GtkWebWindow::build() {
  const auto& d = description_;

  {
    // The view keeps its own reference to the manager, and the manager to its scripts.
    const GObjectPtr<WebKitUserContentManager> scripts(webkit_user_content_manager_new());
    for (const auto& source : d.document_start_scripts) {
      const GOwned<WebKitUserScript, webkit_user_script_unref> script(
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
      webkit_user_content_manager_add_script(scripts.get(), script.get());
    }
    // Floating until the page's box below packs it.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                         "user-content-manager", scripts.get(), nullptr));
  }
  if (!view_) return false;
  GtkWidget* view = GTK_WIDGET(view_);
  GdkRGBA view_background = gdk_colour(d.web_view_background);
  webkit_web_view_set_background_color(view_, &view_background);

  // A toplevel: GTK holds it until it is destroyed.
  window_ = gtk_application_window_new(app_.application());
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  gtk_window_set_title(window, d.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(d.inner_size.width)),
                              static_cast<int>(std::lround(d.inner_size.height)));
  // The minimum belongs to the page: GTK adds the title bar and borders to
  // it whenever it works out the window's own minimum, so it keeps holding
  // when they change. A geometry hint would bound the whole window instead.
  gtk_widget_set_size_request(view, static_cast<int>(std::lround(d.min_inner_size.width)),
                              static_cast<int>(std::lround(d.min_inner_size.height)));

  // Every decision about a page is the hooks': the view's handlers are
  // connected before anything can load in it.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWebWindow::on_key_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(&GtkWebWindow::on_authenticate), this);
  // The user's own presses: a key press reaches the toplevel first, a
  // pointer press the widget under the pointer (the view, for the page).
  g_signal_connect(window_, "event", G_CALLBACK(&GtkWebWindow::on_user_input), this);
  g_signal_connect(view_, "event", G_CALLBACK(&GtkWebWindow::on_user_input), this);
  watch_loads();
  watch_page_answers();
  // A page's "beforeunload" never stops a navigation with a prompt of the
  // web view's own: the program asks its own leave-page question before it
  // reloads or leaves a busy page.
  g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                     if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                       return FALSE;
                     }
                     webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebWindow::on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
  alive_ = true;

  // The page's box: the full-screen strip goes above the view in it.
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(page), view, TRUE, TRUE, 0);
  gtk_widget_show(view);

  // The web process creates its page at the view's size when the first load
  // starts; without one it makes a page of no size and then another. Laying
  // out the whole window to learn that size would style the title bar,
  // measure the menu's text and realize the window before the load could
  // start. When the view fills the window's inner area (the menu, if any,
  // lies in the title bar) its size is known without any of that: the view
  // goes into the window (a page made outside one is made again once in
  // it), is given that size, which the window gives it again when it is
  // realized, and the load starts at once, so that building the menu, the
  // title bar and the rest of the window runs while the page loads.
  const auto load_start_page = [&] {
    if (auto start = resolve_start_url(d.start_url)) webkit_web_view_load_uri(view_, start->c_str());
  };
  const bool view_fills_inner_area = wants_client_title_bar(d);
  if (view_fills_inner_area) {
    gtk_container_add(GTK_CONTAINER(window_), page);
    allocate_inner_size(view, d.inner_size);
    load_start_page();
  }

  apply_theme(d.theme);

  const auto& icon = app_.config().window_icon_rgba;
  constexpr int ICON = WINDOW_ICON_SIZE;
  if (icon.size() == static_cast<std::size_t>(ICON * ICON * 4)) {
    const GBytesPtr bytes(g_bytes_new(icon.data(), icon.size()));
    const GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, ICON, ICON, ICON * 4));
    if (pixbuf) gtk_window_set_icon(window, pixbuf.get());
  }

  GtkWidget* menu_bar = app_.render_menu_bar(*this);  // floating until the frame packs it
  build_full_screen_strip(page);
  title_bar_ = build_frame(window, d, menu_bar, page);  // the window itself stays as described
  content_ = gtk_bin_get_child(GTK_BIN(window_));

  if (d.visible) {
    gtk_widget_show(window_);
  } else {
    // Realizing allocates the window's size without mapping it, so the web
    // view lays out and paints its first page at its final size while the
    // window is still hidden, instead of again once it is shown.
    gtk_widget_realize(window_);
  }
  if (!view_fills_inner_area) load_start_page();
  gtk_widget_grab_focus(view);
  request_frame_extents(window_);
  remember_geometry();
  return true;
}

// ---------------------------------------------------------------------------
// Main-thread plumbing

Result<void, ShellError> GtkWebWindow::command(std::function<void(GtkWebWindow&)> work) {
  if (!alive_) return err(no_window());
  std::weak_ptr<GtkWebWindow> weak = std::static_pointer_cast<GtkWebWindow>(shared_from_this());
  return app_.run_on_main(std::move(weak), [work = std::move(work)](GtkWebWindow& w) {
    if (w.window_) work(w);
  });
}

template <typename T>
Result<T, ShellError> GtkWebWindow::query(std::function<Result<T, ShellError>(GtkWebWindow&)> work) {
  if (!alive_) return err(no_window());
  std::weak_ptr<GtkWebWindow> weak = std::static_pointer_cast<GtkWebWindow>(shared_from_this());
  return app_.run_on_main_and_wait<T>([weak, work = std::move(work)]() -> Result<T, ShellError> {
    auto w = weak.lock();
    if (!w || !w->window_) return err(no_window());
    return work(*w);
  });
}

// ---------------------------------------------------------------------------
// Web view

void GtkWebWindow::start_script(const std::string& script, std::function<void(std::string)> answer) {
  if (!committed_) {
    // Runs once the first page commits; an answer asked for now never comes.
    queued_until_commit_.push_back(script);
    return;
  }
  if (!answer) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return;
  }
  auto* pending = new std::function<void(std::string)>(std::move(answer));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> reply(static_cast<std::function<void(std::string)>*>(data));
        ErrorSlot error;
        const GObjectPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        std::string json;
        if (value && !jsc_value_is_undefined(value.get())) {
          GCharPtr text(jsc_value_to_json(value.get(), 0));
          if (text) json = text.get();
        }
        (*reply)(std::move(json));
      },
      pending);
}

Result<void, ShellError> GtkWebWindow::run_script(std::string script) {
  return command([script = std::move(script)](GtkWebWindow& w) { w.start_script(script, nullptr); });
}

Result<void, ShellError> GtkWebWindow::evaluate_with_result(std::string script,
                                                            std::function<void(std::string)> answer) {
  return command([script = std::move(script), answer = std::move(answer)](GtkWebWindow& w) mutable {
    w.start_script(script, answer ? std::move(answer) : [](std::string) {});
  });
}

Result<void, ShellError> GtkWebWindow::navigate_to(const url::Url& url) {
  return command([href = url.href()](GtkWebWindow& w) { webkit_web_view_load_uri(w.view_, href.c_str()); });
}

Result<void, ShellError> GtkWebWindow::leave_committed_page(const url::Url& fallback) {
  return command([href = fallback.href()](GtkWebWindow& w) { w.leave_now(href); });
}

Result<void, ShellError> GtkWebWindow::set_page_zoom(double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return err(shell_error(ErrorKind::Query, "invalid zoom factor"));
  return command([factor](GtkWebWindow& w) { webkit_web_view_set_zoom_level(w.view_, factor); });
}

// ---------------------------------------------------------------------------
// Geometry. GTK speaks logical units; the interface speaks physical pixels.

Result<double, ShellError> GtkWebWindow::window_scale_factor() {
  return query<double>([](GtkWebWindow& w) -> Result<double, ShellError> {
    return static_cast<double>(gtk_widget_get_scale_factor(w.window_));
  });
}

Result<PhysicalSize, ShellError> GtkWebWindow::window_inner_size() {
  return query<PhysicalSize>([](GtkWebWindow& w) -> Result<PhysicalSize, ShellError> {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
    const double s = gtk_widget_get_scale_factor(w.window_);
    return PhysicalSize{to_physical(width, s), to_physical(height, s)};
  });
}

// The inner size (GTK's window size, which leaves out what it draws around
// the content) plus GTK's own title bar and borders plus the manager's frame.
// Each part is known before the window is first shown, so the outer size is
// right already when the window is fitted to the screen before it appears.
Result<PhysicalSize, ShellError> GtkWebWindow::window_outer_size() {
  return query<PhysicalSize>([](GtkWebWindow& w) -> Result<PhysicalSize, ShellError> {
    const double s = gtk_widget_get_scale_factor(w.window_);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
    const LogicalExtra drawn = client_decoration(w.window_, w.content_, w.title_bar_);
    const Extents frame = window_manager_frame(w.window_);
    return PhysicalSize{to_physical(width + drawn.width + frame.left + frame.right, s),
                        to_physical(height + drawn.height + frame.top + frame.bottom, s)};
  });
}

Result<PhysicalPosition, ShellError> GtkWebWindow::window_outer_position() {
  return query<PhysicalPosition>([](GtkWebWindow& w) -> Result<PhysicalPosition, ShellError> {
    int x = 0, y = 0;
    w.get_outer_position(x, y);
    const double s = gtk_widget_get_scale_factor(w.window_);
    return PhysicalPosition{to_physical_signed(x, s), to_physical_signed(y, s)};
  });
}

Result<std::optional<Monitor>, ShellError> GtkWebWindow::monitor_of_window() {
  return query<std::optional<Monitor>>([](GtkWebWindow& w) -> Result<std::optional<Monitor>, ShellError> {
    GdkDisplay* display = gtk_widget_get_display(w.window_);
    if (!display) return err(shell_error(ErrorKind::NoMonitor, "no display"));
    GdkMonitor* monitor = nullptr;
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    if (gdk && gtk_widget_get_mapped(w.window_)) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
      gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
    }
    if (!monitor) return std::optional<Monitor>();
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) return std::optional<Monitor>(describe_monitor(monitor, i));
    }
    return std::optional<Monitor>(describe_monitor(monitor, 0));
  });
}

Result<void, ShellError> GtkWebWindow::set_window_size(LogicalSize size) {
  if (!(size.width >= 1 && size.height >= 1)) return err(shell_error(ErrorKind::Query, "invalid size"));
  return command([size](GtkWebWindow& w) {
    gtk_window_resize(GTK_WINDOW(w.window_), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
  });
}

Result<void, ShellError> GtkWebWindow::set_window_position(LogicalPosition p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return err(shell_error(ErrorKind::Query, "invalid position"));
  return command([p](GtkWebWindow& w) {
    w.move_outer_to(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  });
}

Result<void, ShellError> GtkWebWindow::set_window_size_physical(PhysicalSize size) {
  if (size.width == 0 || size.height == 0) return err(shell_error(ErrorKind::Query, "invalid size"));
  return command([size](GtkWebWindow& w) {
    const double s = gtk_widget_get_scale_factor(w.window_);
    gtk_window_resize(GTK_WINDOW(w.window_), std::max(1, static_cast<int>(std::lround(size.width / s))),
                      std::max(1, static_cast<int>(std::lround(size.height / s))));
  });
}

Result<void, ShellError> GtkWebWindow::set_window_position_physical(PhysicalPosition p) {
  return command([p](GtkWebWindow& w) {
    const double s = gtk_widget_get_scale_factor(w.window_);
    w.move_outer_to(static_cast<int>(std::lround(p.x / s)),
                    static_cast<int>(std::lround(p.y / s)));
  });
}

Result<bool, ShellError> GtkWebWindow::is_minimized() {
  return query<bool>([](GtkWebWindow& w) -> Result<bool, ShellError> { return w.minimized_; });
}

Result<bool, ShellError> GtkWebWindow::is_maximized() {
  return query<bool>([](GtkWebWindow& w) -> Result<bool, ShellError> {
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window_)));
  });
}

Result<bool, ShellError> GtkWebWindow::is_fullscreen() {
  return query<bool>([](GtkWebWindow& w) -> Result<bool, ShellError> { return w.fullscreen_; });
}

Result<void, ShellError> GtkWebWindow::show_window() {
  return command([](GtkWebWindow& w) { gtk_widget_show(w.window_); });
}

Result<void, ShellError> GtkWebWindow::focus_window() {
  return command([](GtkWebWindow& w) {
    guint32 timestamp = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    // A window manager that prevents focus stealing honours a real server
    // time, not "now".
    if (gdk && GDK_IS_X11_WINDOW(gdk)) timestamp = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(w.window_), timestamp);
  });
}

Result<void, ShellError> GtkWebWindow::unminimize_window() {
  return command([](GtkWebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

// ---------------------------------------------------------------------------
// Hooks

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      auto parsed = url::Url::parse(uri ? uri : "");
      // A target that is no URL goes on without asking, as WebKit would.
      if (!parsed.ok() || !self->description_.navigation_hook || self->description_.navigation_hook(*parsed)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      self->ask_new_window(webkit_navigation_action_get_request(action), nullptr);
      // Refused here, so no "create" follows for the same request.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      const bool main_document = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
      if (main_document) self->response_seen_ = true;
      // A response that the web view would not show stays a download,
      // whatever its host: it never becomes a page of the window.
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      if (!main_document || !self->description_.response_hook) return FALSE;
      // The URL that answered, so a redirect is judged where it ended.
      const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
      // A document whose URL cannot be judged is not shown: the window keeps
      // the page it has.
      auto parsed = url::Url::parse(uri ? uri : "");
      if (parsed.ok() && self->description_.response_hook(*parsed)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  self->ask_new_window(webkit_navigation_action_get_request(action), nullptr);
  return nullptr;  // no window, ever
}

void GtkWebWindow::ask_new_window(WebKitURIRequest* request, WebKitWindowProperties*) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !description_.new_window_hook) return;
  auto parsed = url::Url::parse(uri);
  if (!parsed.ok()) return;
  description_.new_window_hook(*parsed, WindowFeatures{});
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  PageLoadEvent page_event;
  if (event == WEBKIT_LOAD_STARTED) {
    self->load_failed_ = false;
    self->response_seen_ = false;
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    page_event = PageLoadEvent::Started;
    self->record_entry_before_commit();
    if (!self->committed_) {
      self->committed_ = true;
      auto queued = std::move(self->queued_until_commit_);
      self->queued_until_commit_.clear();
      for (const auto& script : queued) self->start_script(script, nullptr);
    }
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A failed load committed nothing (or is not the page that committed):
    // the window keeps its page, and no page load happened.
    if (std::exchange(self->load_failed_, false)) return;
    page_event = PageLoadEvent::Finished;
  } else {
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !self->description_.page_load_hook) return;
  auto parsed = url::Url::parse(uri);
  if (!parsed.ok()) return;
  self->description_.page_load_hook(*self, *parsed, page_event);
}

// ---------------------------------------------------------------------------
// Leaving a committed page, and failed loads
//
// WebKit reports the history entry of a main-frame navigation before its
// commit, and whatever the new page's scripts do to the history (pushState,
// an overridden History API) reaches this process only after the commit; so
// the entry that was current before the commit is known natively at
// COMMITTED and the page cannot change it.

namespace {

GObjectPtr<WebKitBackForwardListItem> ref_entry(WebKitBackForwardListItem* item) {
  return GObjectPtr<WebKitBackForwardListItem>(item ? WEBKIT_BACK_FORWARD_LIST_ITEM(g_object_ref(item)) : nullptr);
}

bool in_list(const GListPtr& items, WebKitBackForwardListItem* item) {
  bool found = false;
  for (GList* i = items.get(); i && !found; i = i->next) found = i->data == item;
  return found;
}

// Whether a failed main-frame load never reached its server's answer
// because the network failed it: not one that was cancelled (a click on
// another link, a stop) or stopped by a decision of ours (a refused
// navigation, a dropped response, a download).
bool failed_on_the_way(const GError* error) {
  if (!error) return false;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  if (error->domain == WEBKIT_POLICY_ERROR) return error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT;
  return error->domain != WEBKIT_DOWNLOAD_ERROR;
}

}  // namespace

void GtkWebWindow::watch_loads() {
  g_signal_connect(webkit_web_view_get_back_forward_list(view_), "changed",
                   G_CALLBACK(&GtkWebWindow::on_history_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), this);
}

void GtkWebWindow::unwatch_loads() {
  // The history list may outlive this object inside WebKit.
  if (view_) g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view_), this);
}

void GtkWebWindow::on_history_changed(WebKitBackForwardList* list, WebKitBackForwardListItem*, gpointer,
                                      gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WebKitBackForwardListItem* now = webkit_back_forward_list_get_current_item(list);
  if (now == self->shown_entry_.get()) return;
  self->entry_before_change_ = std::move(self->shown_entry_);
  self->shown_entry_ = ref_entry(now);
  self->entry_changed_since_commit_ = true;
}

void GtkWebWindow::record_entry_before_commit() {
  // A commit that added or moved to an entry made the list change since the
  // last commit; one that changed nothing took over the entry it replaced
  // (a replace, a reload), so nothing is left to return to.
  entry_before_commit_ = entry_changed_since_commit_ ? ref_entry(entry_before_change_.get()) : nullptr;
  entry_changed_since_commit_ = false;
}

void GtkWebWindow::leave_now(const std::string& fallback) {
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
  WebKitBackForwardListItem* entry = entry_before_commit_.get();
  const bool listed = entry && entry != webkit_back_forward_list_get_current_item(list) &&
                      (in_list(GListPtr(webkit_back_forward_list_get_back_list(list)), entry) ||
                       in_list(GListPtr(webkit_back_forward_list_get_forward_list(list)), entry));
  // A page that still ran could cancel the navigation below (window.stop(),
  // a navigation of its own) and stay for good: its process ends first, and
  // the web view starts a fresh one for the page it returns to.
  webkit_web_view_terminate_web_process(view_);
  if (listed) {
    webkit_web_view_go_to_back_forward_list_item(view_, entry);
  } else {
    webkit_web_view_load_uri(view_, fallback.c_str());
  }
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                      gpointer data) {
  // Handled, so WebKit loads no error page of its own: a failed navigation
  // commits nothing and the window keeps the page it had. Cancelled loads
  // and loads turned into downloads fail here too; they never showed a page.
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  self->load_failed_ = true;
  // A load that failed before its server answered never reached the
  // response decision; the program decides about its URL here instead.
  if (self->response_seen_ || !failed_on_the_way(error) || !failing_uri || !self->description_.load_failed_hook) {
    return TRUE;
  }
  auto parsed = url::Url::parse(failing_uri);
  if (parsed.ok()) self->description_.load_failed_hook(*parsed);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Downloads

void GtkWebWindow::attach_download(WebKitDownload* download) {
  auto* track = new DownloadTrack{std::static_pointer_cast<GtkWebWindow>(shared_from_this()), &app_, false, {}};
  g_object_set_data_full(G_OBJECT(download), "qv-download", track,
                         +[](gpointer p) { delete static_cast<DownloadTrack*>(p); });

  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
                     auto* track = static_cast<DownloadTrack*>(data);
                     auto window = track->window.lock();
                     auto url = download_url(download);
                     if (!window || !window->alive_ || !url || !window->description_.download_requested) {
                       webkit_download_cancel(download);
                       return TRUE;
                     }
                     std::error_code ec;
                     auto folder = track->app->downloads_folder().value_or(std::filesystem::current_path(ec));
                     std::filesystem::path destination =
                         propose_download_path(folder, server_suggested_name(download, suggested));
                     if (!window->description_.download_requested(*window, *url, destination)) {
                       webkit_download_cancel(download);
                       return TRUE;
                     }
                     destination = std::filesystem::absolute(destination, ec);
                     GCharPtr uri(g_filename_to_uri(destination.c_str(), nullptr, nullptr));
                     // WebKit refuses to write over a file that is there, but
                     // then removes that file as it fails the download: a
                     // destination that is taken is cancelled before WebKit
                     // gets it.
                     if (!uri || std::filesystem::exists(destination, ec)) {
                       webkit_download_cancel(download);
                       return TRUE;
                     }
                     // Never replace a file that appeared meanwhile.
                     webkit_download_set_allow_overwrite(download, FALSE);
                     webkit_download_set_destination(download, uri.get());
                     track->destination = destination;
                     return TRUE;
                   }),
                   track);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     static_cast<DownloadTrack*>(data)->failed = true;
                   }),
                   track);
  // "finished" follows "failed" too, so success is what did not fail.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer data) {
                     auto* track = static_cast<DownloadTrack*>(data);
                     auto window = track->window.lock();
                     auto url = download_url(download);
                     if (!window || !url || !window->description_.download_finished) return;
                     drop(window->description_.download_finished(*window, *url, track->destination, !track->failed));
                   }),
                   track);
}

// ---------------------------------------------------------------------------
// Window events

// The outer position is the corner of everything drawn, GTK's resize border
// and the manager's frame included, as the outer size counts them. On screen
// that is the frame's corner, asked of the X server, so it is right also
// while a maximized window drops its border. Before that, GTK places a
// window that draws its own title bar by the corner inside that border.
void GtkWebWindow::get_outer_position(int& x, int& y) const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
    return;
  }
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const Extents border = client_border(title_bar_);
  x -= border.left;
  y -= border.top;
}

void GtkWebWindow::move_outer_to(int x, int y) {
  const Extents border = client_border(title_bar_);
  gtk_window_move(GTK_WINDOW(window_), x + border.left, y + border.top);
}

// The geometry the window was created with, so that its first configure
// event, which only reports it, is not taken for a move or a resize.
void GtkWebWindow::remember_geometry() {
  const double s = gtk_widget_get_scale_factor(window_);
  int x = 0, y = 0;
  get_outer_position(x, y);
  last_position_ = PhysicalPosition{to_physical_signed(x, s), to_physical_signed(y, s)};
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk) {
    last_size_ = PhysicalSize{to_physical(gdk_window_get_width(gdk), s), to_physical(gdk_window_get_height(gdk), s)};
  }
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  const double s = gtk_widget_get_scale_factor(self->window_);
  int x = 0, y = 0;
  self->get_outer_position(x, y);
  const PhysicalPosition position{to_physical_signed(x, s), to_physical_signed(y, s)};
  const PhysicalSize size{to_physical(event->width, s), to_physical(event->height, s)};
  const bool moved = !self->last_position_ || *self->last_position_ != position;
  const bool resized = !self->last_size_ || *self->last_size_ != size;
  self->last_size_ = size;
  if (resized) BackendAccess::notify_window_event(self->app_, *self, WindowEvent::Resized);
  // An iconified window reports a position off every screen; not a move.
  if (moved && !self->minimized_) {
    self->last_position_ = position;
    BackendAccess::notify_window_event(self->app_, *self, WindowEvent::Moved);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) self->full_screen_changed();
  return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  BackendAccess::notify_window_event(self->app_, *self, WindowEvent::CloseRequested);
  return FALSE;  // closing goes on
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->alive_ = false;
  self->stop_pointer_watch();
  self->unwatch_loads();
  // The view goes after the window and may still emit while it does (a load
  // that the close cancels, for one), by which time this object may be gone.
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  self->drop_questions();
  self->window_ = nullptr;
  self->view_ = nullptr;
  const std::string label = self->description_.label;
  GtkApp& app = self->app_;
  // May release the last handle of this object: nothing touches it after.
  app.forget_window(label, self);
}

// ---------------------------------------------------------------------------
// Standard menu items

void GtkWebWindow::perform_role(PredefinedRole role) {
  if (!window_) return;
  GtkWindow* window = GTK_WINDOW(window_);
  const char* editing = nullptr;
  switch (role) {
    case PredefinedRole::About: {
      const auto& c = app_.config();
      const std::string title = "About " + c.product_name;
      const std::string version = updater::canonical_text(c.product_version);
      // The program's own icon, the window's; without a logo GTK draws its
      // "image missing" icon.
      gtk_show_about_dialog(window, "program-name", c.product_name.c_str(), "version", version.c_str(),
                            "title", title.c_str(), "logo", gtk_window_get_icon(window), nullptr);
      return;
    }
    case PredefinedRole::Quit:
      g_application_quit(G_APPLICATION(app_.application()));
      return;
    case PredefinedRole::CloseWindow:
      gtk_window_close(window);
      return;
    case PredefinedRole::Hide:
    case PredefinedRole::Minimize:
      gtk_window_iconify(window);
      return;
    case PredefinedRole::Maximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return;
    case PredefinedRole::Fullscreen:
      if (fullscreen_) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      return;
    case PredefinedRole::Undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case PredefinedRole::Redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case PredefinedRole::Cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case PredefinedRole::Copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case PredefinedRole::Paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case PredefinedRole::SelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    default:
      return;
  }
  if (editing && view_) webkit_web_view_execute_editing_command(view_, editing);
}

}  // namespace shell::gtk
