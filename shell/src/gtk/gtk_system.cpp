// The system side of the backend: dialogs, the opener, the file-manager
// reveal, well-known folders and monitors.
#include <cstdlib>
#include <memory>
#include <system_error>

#include "gtk_internal.h"
#include "shell/threads.h"

namespace shell::gtk {

// ---------------------------------------------------------------------------
// Dialogs

void present_alert(GtkApp& app, AlertSpec alert, AlertAnswer answer) {
  GtkWindow* parent = nullptr;
  if (auto p = alert.parent.lock()) {
    auto window = app.find_window(p->label());
    if (window.get() == p.get()) parent = static_cast<GtkWebWindow*>(p.get())->gtk_window();
  }
  const GtkMessageType type = alert.kind == AlertKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  const GtkDialogFlags flags = parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                                      : GtkDialogFlags(0);
  // A toplevel: GTK holds it until the answer destroys it.
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, type, alert.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
                                             "%s", alert.title.c_str());
  if (!alert.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  int first = GTK_RESPONSE_OK;
  if (alert.buttons) {
    // GTK lays buttons out in the order added; the default one goes last,
    // on the right, where the desktop puts the affirmative choice.
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons->second.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
    first = GTK_RESPONSE_ACCEPT;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), first);

  // The answer goes out once: from the response of a button, or from a
  // dialog closed without one (Escape and the window manager's close come as
  // a response of their own; a dialog that goes away with its parent brings
  // none, only its destruction), which answers as the button that changes
  // nothing.
  struct Pending {
    AlertAnswer answer;
    int first;
    bool dismissed_as_first;

    void give(bool chosen) {
      AlertAnswer once = std::move(answer);
      answer = nullptr;
      if (!once) return;
      // The answer runs on a short-lived thread of its own, never on the
      // main thread, so it may block on the main thread's work. Without
      // that thread the answer cannot run where its callers rely on it, so
      // the program ends the way it does for each thread it cannot start.
      if (const int e = threads::start_detached([once = std::move(once), chosen] { once(chosen); }); e != 0) {
        threads::report_spawn_failure(e);
        std::abort();
      }
    }
  };
  auto* pending = new Pending{std::move(answer), first, alert.dismissed_as == AlertButton::First};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     const bool button = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT ||
                                         response == GTK_RESPONSE_OK;
                     p->give(button ? response == p->first : p->dismissed_as_first);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Handlers are released only after "destroy" has run, so the response's
  // data lives as long as the dialog can emit it.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->give(p->dismissed_as_first);
      }),
      pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

void GtkApp::show_alert(AlertSpec alert, AlertAnswer answer) {
  drop(run_on_main([this, alert = std::move(alert), answer = std::move(answer)]() mutable {
    present_alert(*this, std::move(alert), std::move(answer));
  }));
}

// ---------------------------------------------------------------------------
// Opener

Result<void, ShellError> GtkApp::system_open(const std::string& url) {
  if (!is_main_thread()) {
    return run_on_main_and_wait<void>([this, url] { return system_open(url); });
  }
  GdkDisplay* display = gdk_display_get_default();
  GObjectPtr<GdkAppLaunchContext> launch(display ? gdk_display_get_app_launch_context(display) : nullptr);
  ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch.get()) : nullptr,
                                         error.out())) {
    return err(shell_error(ErrorKind::Open, error.message()));
  }
  return {};
}

namespace {

// One reveal on its way: the file manager's service is asked without
// waiting for it, and the containing folder is opened from its reply when
// it has none or fails. Main thread only, where the replies arrive.
struct Reveal {
  GtkApp* app;
  std::string item_uri;
  std::string folder_uri;

  static void open_folder(std::unique_ptr<Reveal> reveal) { drop(reveal->app->system_open(reveal->folder_uri)); }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    ErrorSlot error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.out()));
    if (!bus) return open_folder(std::move(reveal));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", reveal->item_uri.c_str());
    // The call sinks the floating parameters. A stuck file manager costs
    // only the folder's late opening.
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &Reveal::on_reply, reveal.release());
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    ErrorSlot error;
    const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // No file manager service, or one that failed: the folder that holds the file.
    if (!reply) open_folder(std::move(reveal));
  }
};

}  // namespace

Result<void, ShellError> GtkApp::show_in_file_manager(const std::filesystem::path& file) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(file, ec);
  if (ec) return err(shell_error(ErrorKind::NotFound, file.string() + ": " + ec.message()));
  GCharPtr uri(g_filename_to_uri(canonical.c_str(), nullptr, nullptr));
  if (!uri) return err(shell_error(ErrorKind::NotFound, "not a local file: " + canonical.string()));
  GCharPtr folder(g_filename_to_uri(canonical.parent_path().c_str(), nullptr, nullptr));
  if (!folder) return err(shell_error(ErrorKind::Open, "no folder for " + canonical.string()));
  // The replies come to the main thread's loop, which never waits for them.
  return run_on_main([reveal = Reveal{this, uri.get(), folder.get()}] {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Reveal::on_bus, new Reveal(reveal));
  });
}

// ---------------------------------------------------------------------------
// Folders

std::optional<std::filesystem::path> GtkApp::downloads_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
    return std::filesystem::path(dir);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

std::optional<std::filesystem::path> GtkApp::app_config_folder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / config().bundle_identifier;
}

// ---------------------------------------------------------------------------
// Monitors

Monitor describe_monitor(GdkMonitor* monitor, int index) {
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model && *model ? model : "monitor-" + std::to_string(index);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  m.scale_factor = scale;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  m.position = PhysicalPosition{geometry.x * scale, geometry.y * scale};
  m.size = PhysicalSize{static_cast<std::uint32_t>(geometry.width * scale),
                        static_cast<std::uint32_t>(geometry.height * scale)};
  m.work_position = PhysicalPosition{work.x * scale, work.y * scale};
  m.work_size = PhysicalSize{static_cast<std::uint32_t>(work.width * scale),
                             static_cast<std::uint32_t>(work.height * scale)};
  return m;
}

Result<std::optional<Monitor>, ShellError> GtkApp::main_monitor() {
  return run_on_main_and_wait<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>, ShellError> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return err(shell_error(ErrorKind::NoMonitor, "no display"));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m == primary) return std::optional<Monitor>(describe_monitor(m, i));
    }
    // X servers without a designated primary output: the first one.
    if (n > 0) return std::optional<Monitor>(describe_monitor(gdk_display_get_monitor(display, 0), 0));
    return std::optional<Monitor>();
  });
}

Result<std::vector<Monitor>, ShellError> GtkApp::list_monitors() {
  return run_on_main_and_wait<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>, ShellError> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return err(shell_error(ErrorKind::NoMonitor, "no display"));
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) out.push_back(describe_monitor(gdk_display_get_monitor(display, i), i));
    return out;
  });
}

}  // namespace shell::gtk
