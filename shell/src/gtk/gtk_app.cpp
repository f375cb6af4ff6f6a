// The application object of the GTK backend: the GtkApplication's life, the
// main-thread queue, deep links from second processes, and restarts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "gtk_internal.h"
#include "shell/gtk_backend.h"
#include "shell/internal/backend_access.h"
#include "shell/internal/process.h"

namespace shell::gtk {

namespace {

// Fatal start-up texts of the shell itself (the program adds its own).
constexpr const char* SETUP_FAILED = "the application's setup step failed";

// Ends the process at once. Detached threads of the program (update checks,
// dialog answers) may still run, so static destructors must not: they could
// pull state from under those threads and turn a clean exit into a crash.
[[noreturn]] void leave_process(int status) {
  // Not fflush(nullptr): that also locks stdin, which a thread may hold
  // while it blocks reading.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// GTK loads its theme when it first makes the screen's settings, in the
// variant that the dark preference has then, and loads and restyles it all
// again whenever that preference is set later (the same value included).
// The preference starts from its property's default, so a default made dark
// before the settings exist gives the dark variant on the first load. A user's
// own settings file read at that moment still counts; the window applies the
// theme it asks for again, which changes something only then.
void prefer_theme_from_the_start(Theme theme) {
  if (theme == Theme::System) return;
  auto* settings_class = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  GParamSpec* prefer_dark = g_object_class_find_property(settings_class, "gtk-application-prefer-dark-theme");
  if (prefer_dark && G_IS_PARAM_SPEC_BOOLEAN(prefer_dark)) {
    G_PARAM_SPEC_BOOLEAN(prefer_dark)->default_value = theme == Theme::Dark;
  }
  // The class stays referenced: the settings object is made later.
}

}  // namespace

GtkApp::GtkApp(RunConfig config, ProcessInfo process)
    : App(std::move(config)), process_(std::move(process)), main_thread_(std::this_thread::get_id()) {}

// ---------------------------------------------------------------------------
// The main-thread queue: one idle source drains it; tasks that are still
// queued when the loop ends are destroyed unrun, which wakes anyone waiting
// for them.

Result<void, ShellError> GtkApp::post_to_main_thread(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (loop_ended_) return err(shell_error(ErrorKind::EventLoopGone, "the main loop has ended"));
  queue_.push_back(std::move(task));
  if (!queue_scheduled_) {
    queue_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::run_queued, this, nullptr);
  }
  return {};
}

gboolean GtkApp::run_queued(gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::size_t budget;
  {
    std::lock_guard lock(self->queue_mutex_);
    budget = self->queue_.size();
  }
  // Only the tasks present now: tasks that queue more tasks must not starve
  // the windowing events.
  while (budget-- > 0) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->queue_mutex_);
      if (self->queue_.empty() || self->loop_ended_) break;
      task = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    task();
  }
  std::lock_guard lock(self->queue_mutex_);
  if (self->queue_.empty() || self->loop_ended_) {
    self->queue_scheduled_ = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void GtkApp::drain_and_stop_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    loop_ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();  // outside the lock: a dropped task may wake a waiter
}

// ---------------------------------------------------------------------------
// Windows

Result<std::shared_ptr<Window>, ShellError> GtkApp::create_web_window(WebWindowDescription d) {
  if (!is_main_thread()) {
    return run_on_main_and_wait<std::shared_ptr<Window>>(
        [this, d = std::move(d)]() mutable { return create_web_window(std::move(d)); });
  }
  if (!context_) return err(shell_error(ErrorKind::WindowCreation, "the application is not running"));
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(d.label) != 0) {
      return err(shell_error(ErrorKind::WindowCreation, "a window labelled \"" + d.label + "\" already exists"));
    }
  }
  // A window is destroyed on the main thread only (its destructor releases
  // toolkit objects). A handle that a worker held last hands the window to
  // the main loop; once that loop has ended the process is on its way out
  // and the window is left to it rather than destroyed off the main thread.
  std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(*this, std::move(d)), [this](GtkWebWindow* w) {
    if (is_main_thread()) {
      delete w;
      return;
    }
    drop(post_to_main_thread([w] { delete w; }));
  });
  if (!window->build()) return err(shell_error(ErrorKind::WindowCreation, "the web view could not be created"));
  {
    std::lock_guard lock(windows_mutex_);
    windows_[window->label()] = window;
  }
  // Observers (the window-state service) restore geometry in a task that runs
  // right after creation, before the window is first shown.
  std::weak_ptr<GtkWebWindow> weak = window;
  drop(post_to_main_thread([this, weak] {
    if (auto w = weak.lock()) BackendAccess::notify_window_event(*this, *w, WindowEvent::Created);
  }));
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> GtkApp::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void GtkApp::forget_window(const std::string& label, const GtkWebWindow* window) {
  forget_menu_widgets(window);
  std::shared_ptr<GtkWebWindow> last;  // released outside the lock
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == window) {
    last = std::move(it->second);
    windows_.erase(it);
  }
}

void GtkApp::on_download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::shared_ptr<GtkWebWindow> owner;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) {
      if (view && w->web_view() == view) owner = w;
    }
  }
  // A download that no window of ours asked for has no hook to decide it.
  if (!owner) {
    webkit_download_cancel(download);
    return;
  }
  owner->attach_download(download);
}

// ---------------------------------------------------------------------------
// The application's life

void GtkApp::setup_web_context() {
  context_ = webkit_web_context_get_default();
  register_local_origin(*this, context_);
  trust_test_certificates(config().tls_trust_file_for_testing, context_);
  g_signal_connect(context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<GtkApp*>(self)->on_download_started(download);
                   }),
                   this);
}

Result<void, ShellError> GtkApp::run(const AppBuilder& builder) {
  builder_ = &builder;
  // Placement and the window-state file need global window positions, which
  // only X11 gives (XWayland included).
  gdk_set_allowed_backends("x11");
  prefer_theme_from_the_start(config().theme);

  const std::string& id = config().bundle_identifier;
  // The application object lives until the process ends: the process leaves
  // through _exit, and threads of the program may still refer to it.
  application_ = gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr,
                                     G_APPLICATION_HANDLES_COMMAND_LINE);

  g_signal_connect(application_, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                     auto* self = static_cast<GtkApp*>(data);
                     self->started_up_ = true;
                     // Kept until the setup step has made its windows.
                     g_application_hold(gapp);
                     self->setup_web_context();
                     auto built = BackendAccess::build_from(*self, *self->builder_);
                     if (!built.ok()) {
                       self->build_error_ = built.error();
                       g_application_release(gapp);
                       g_application_quit(gapp);
                       return;
                     }
                     self->built_ = true;
                   }),
                   this);
  g_signal_connect(application_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
                     static_cast<GtkApp*>(data)->on_command_line(cmdline);
                     return 0;
                   }),
                   this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<GtkApp*>(data);
                     // The exit step runs while the windows still exist.
                     if (self->built_ && !self->exit_step_done_) {
                       self->exit_step_done_ = true;
                       BackendAccess::notify_exit(*self);
                     }
                   }),
                   this);

  std::vector<char*> argv;
  for (auto& a : process_.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(application_), static_cast<int>(process_.args.size()), argv.data());

  drain_and_stop_queue();
  if (build_error_) return err(*build_error_);
  // A second process has handed its arguments to the running one (only the
  // primary instance starts up).
  if (!started_up_) leave_process(status);
  finish_and_exit();
}

void GtkApp::finish_and_exit() {
  if (built_ && !exit_step_done_) {
    exit_step_done_ = true;
    BackendAccess::notify_exit(*this);
  }
  if (restart_requested_) relaunch_now();
  leave_process(0);
}

void GtkApp::on_command_line(GApplicationCommandLine* command_line) {
  if (!g_application_command_line_get_is_remote(command_line)) {
    // This process's own start: the loop is about to run; the setup step
    // runs from it once.
    if (built_ && !setup_started_) {
      setup_started_ = true;
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            static_cast<GtkApp*>(data)->run_setup();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
    return;
  }
  // Another process of the user was started with URLs (the desktop opens
  // our scheme that way). Its arguments arrive as it got them, untouched;
  // only those of our schemes are URLs meant for us.
  int argc = 0;
  const GStrvPtr args(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> texts;
  for (int i = 0; i < argc; ++i) texts.emplace_back(args.get()[i]);
  auto links = forwarded_links(texts, config().deep_link_schemes);
  if (!links.empty()) BackendAccess::deliver_deep_links(*this, links);
}

void GtkApp::run_setup() {
  if (builder_ && builder_->setup()) {
    auto result = builder_->setup()(*this);
    if (!result.ok()) {
      std::fprintf(stderr, "%s: %s: %s\n", config().product_name.c_str(), SETUP_FAILED, result.error().message.c_str());
      leave_process(1);
    }
  }
  g_application_release(G_APPLICATION(application_));
}

// ---------------------------------------------------------------------------
// Restarts

void GtkApp::leave_session_bus() {
  // After its loop, the application has already left the bus.
  if (!application_ || !g_application_get_is_registered(G_APPLICATION(application_))) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  const char* id = g_application_get_application_id(G_APPLICATION(application_));
  if (!bus || !id) return;
  ErrorSlot error;
  // The call sinks the floating parameters.
  const GVariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      error.out()));
  // Nothing to do about a failure: the new process then finds a running
  // instance and hands its arguments over, which is the best left.
}

void GtkApp::relaunch_now() {
  leave_session_bus();
  if (!process_.executable.empty()) {
    std::vector<std::string> args = process_.args;
    if (args.empty()) args.emplace_back();
    args[0] = process_.executable.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ErrorSlot error;
    GPid pid = 0;
    if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, error.out())) {
      g_spawn_close_pid(pid);
    } else {
      std::fprintf(stderr, "%s: could not start anew: %s\n", config().product_name.c_str(), error.message().c_str());
    }
  }
  leave_process(0);
}

void GtkApp::restart_application() {
  if (is_main_thread()) relaunch_now();
  restart_requested_ = true;
  auto posted = post_to_main_thread([this] { g_application_quit(G_APPLICATION(application_)); });
  if (!posted.ok()) relaunch_now();
  // The main thread ends the process once its loop has run the exit step.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---------------------------------------------------------------------------
// The backend

namespace {

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(ProcessInfo process) : process_(std::move(process)) {}

  Result<void, ShellError> run_event_loop(AppBuilder builder, RunConfig config) override {
    // A test build's certificates serve the update client as well.
    if (config.tls_trust_file_for_testing.empty()) {
      config.tls_trust_file_for_testing = process_.tls_trust_file_for_testing;
    }
    // Never destroyed: the process ends inside run, and detached threads of
    // the program may hold the application until then.
    auto* app = new GtkApp(std::move(config), process_);
    auto* kept_builder = new AppBuilder(std::move(builder));
    return app->run(*kept_builder);
  }

 private:
  ProcessInfo process_;
};

// Every start, primary or not, registers on the session bus first, and
// connecting to it (socket, authentication, hello) is a few round trips. Begun
// here, on GLib's worker thread, the connection is made while the program
// builds its settings; the registration then finds it ready. Nothing else
// starts early: a process that only hands its arguments over opens no window.
void connect_session_bus_early() {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer) {
              // The application holds its own reference to the shared connection.
              const GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
            },
            nullptr);
}

}  // namespace

std::unique_ptr<Backend> make_backend(int argc, char** argv, BackendOptions options) {
  connect_session_bus_early();
  ProcessInfo process;
  process.tls_trust_file_for_testing = std::move(options.tls_trust_file_for_testing);
  process.executable = own_executable();
  for (int i = 0; i < argc; ++i) process.args.emplace_back(argv[i] ? argv[i] : "");
  return std::make_unique<GtkBackend>(std::move(process));
}

}  // namespace shell::gtk
