// The in-memory backend: a real implementation of the shell interface that
// needs no display. Deterministic: the test thread is the main thread, and
// posted tasks run only when the test runs the main queue. Windows are records
// of their settings, geometry and calls (geometry requests take effect, and
// are reported, in a later main-queue task, as configure events arrive from a
// window system's event loop); the test fires hooks, scripts the
// answers of evaluated scripts, answers dialogs (on a real separate thread, as
// the real dialog service does) and reads what reached the system.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace shell::testing {

class FakeApp;

// The shipped product's identity, for tests that need a RunConfig.
RunConfig test_config();

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, WebWindowDescription description);

  // --- Window ---------------------------------------------------------------
  const std::string& label() const override { return description_.label; }
  Result<void, ShellError> run_script(std::string script) override;
  Result<void, ShellError> evaluate_with_result(std::string script,
                                                std::function<void(std::string)> answer) override;
  Result<void, ShellError> ask_page(std::string script, std::chrono::milliseconds limit,
                                    std::function<void(std::optional<std::string>)> answer) override;
  Result<void, ShellError> end_page_process(AfterEnding then) override;
  Result<void, ShellError> navigate_to(const url::Url& url) override;
  Result<void, ShellError> leave_committed_page(const url::Url& fallback) override;
  Result<void, ShellError> set_page_zoom(double factor) override;
  Result<double, ShellError> window_scale_factor() override;
  Result<PhysicalSize, ShellError> window_inner_size() override;
  Result<PhysicalSize, ShellError> window_outer_size() override;
  Result<PhysicalPosition, ShellError> window_outer_position() override;
  Result<std::optional<Monitor>, ShellError> monitor_of_window() override;
  Result<void, ShellError> set_window_size(LogicalSize size) override;
  Result<void, ShellError> set_window_position(LogicalPosition position) override;
  Result<void, ShellError> set_window_size_physical(PhysicalSize size) override;
  Result<void, ShellError> set_window_position_physical(PhysicalPosition position) override;
  Result<bool, ShellError> is_minimized() override;
  Result<bool, ShellError> is_maximized() override;
  Result<bool, ShellError> is_fullscreen() override;
  Result<void, ShellError> show_window() override;
  Result<void, ShellError> focus_window() override;
  Result<void, ShellError> unminimize_window() override;

  // --- What the test reads (main thread) -----------------------------------
  const WebWindowDescription& description() const { return description_; }
  // Every command in order: "run_script:<text>", "evaluate:<text>" (a
  // question asked through ask_page too), "end_page_process:<then>" (then is
  // "nothing", "reload", "back" or "forward"), "navigate:<href>", "leave_committed_page:<fallback href>", "zoom:<factor>",
  // "set_inner_size:<w>x<h>",
  // "set_outer_position:<x>,<y>", "set_inner_size_physical:<w>x<h>",
  // "set_outer_position_physical:<x>,<y>", "show", "focus", "unminimize".
  std::vector<std::string> calls;
  std::vector<std::string> scripts_run;
  std::vector<std::string> scripts_evaluated;
  // The time limit of each question asked through ask_page, in order.
  std::vector<std::chrono::milliseconds> ask_limits;
  std::vector<std::string> navigations;  // hrefs
  // Each time a committed page was left: the fallback, and how many URLs the
  // system had been handed by then (so a test sees what came first).
  struct PageLeave {
    std::string fallback;
    std::size_t urls_opened_before = 0;
  };
  std::vector<PageLeave> page_leaves;
  std::vector<double> zooms;

  // --- What the test sets ---------------------------------------------------
  PhysicalSize inner{1440, 900};
  PhysicalSize frame{0, 28};  // outer size minus inner size
  PhysicalPosition position{0, 0};
  double scale = 1.0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  // Whether the web view has committed its first page (set by Started).
  bool committed = false;
  // Names of operations that fail ("scale_factor", "inner_size", "show",
  // "focus", "navigate", "run_script", "evaluate" (ask_page too),
  // "end_page_process", "set_zoom", ...).
  std::set<std::string> failing;
  // The page's answer to an evaluated script, as JSON text ("" = no value).
  std::function<std::string(const std::string& script)> answer_script = [](const std::string&) {
    return std::string();
  };
  // False while the page's web process does not answer: a question asked
  // through ask_page then gets no answer (nullopt), as when the real shell
  // finds the process unresponsive or the question's limit passes.
  bool page_process_answers = true;
  // When set, the monitor that monitor_of_window reports; otherwise the first
  // monitor whose bounds contain the window's position.
  std::optional<std::optional<Monitor>> monitor_override;

  // --- Firing hooks (main thread) -------------------------------------------
  // Each parses the URL text; a text that does not parse is handled as the
  // shell handles it (navigation goes on without asking, no page-load event,
  // new window and download refused without asking).
  bool fire_navigation(const std::string& url_text);
  // The main frame's document answered with a page the web view would show:
  // returns whether it may commit.
  bool fire_response(const std::string& url_text);
  // A main-frame load failed before any answer (not a cancelled one).
  void fire_load_failed(const std::string& url_text);
  void fire_page_load(const std::string& url_text, PageLoadEvent event);
  void fire_new_window(const std::string& url_text);
  // The user pressed a key or a button in the window.
  void fire_user_action();
  // A server of `origin_text` challenged a load for credentials: returns
  // whether the web view's own prompt shows (true without a hook, as the
  // web view does on its own; a text that does not parse is declined).
  bool fire_authentication(const std::string& origin_text);
  // Returns the hook's answer and the destination it left.
  std::pair<bool, std::filesystem::path> fire_download_requested(const std::string& url_text,
                                                                 std::filesystem::path proposed);
  void fire_download_finished(const std::string& url_text, bool success);

  // Window-manager events: change the geometry and tell the observers now.
  // (The geometry setters, like a real window system's, take effect only in
  // a later task of the main queue, which also delivers their Moved or
  // Resized notification: run the queue to see them.)
  void user_move(PhysicalPosition to);
  void user_resize(PhysicalSize to);
  void request_close();

 private:
  bool fails(const char* op) const { return failing.count(op) != 0; }
  Result<void, ShellError> on_main(std::function<void()> work);
  // What the window system does with a geometry request: applies it and
  // reports it from the event loop, after the setter has returned.
  void apply_later(PhysicalSize to);
  void apply_later(PhysicalPosition to);

  FakeApp& app_;
  WebWindowDescription description_;
  std::vector<std::function<void()>> queued_until_commit_;
};

struct FakeDialog {
  AlertSpec spec;
  AlertAnswer answer;
  bool answered = false;
};

struct RestartRecord {
  bool on_main_thread;
  std::thread::id thread;
};

class FakeApp : public App {
 public:
  explicit FakeApp(RunConfig config = test_config());
  ~FakeApp() override;

  // --- App ------------------------------------------------------------------
  Result<std::shared_ptr<Window>, ShellError> create_web_window(WebWindowDescription d) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void, ShellError> post_to_main_thread(std::function<void()> task) override;
  void show_alert(AlertSpec alert, AlertAnswer answer) override;
  Result<void, ShellError> system_open(const std::string& url) override;
  Result<void, ShellError> show_in_file_manager(const std::filesystem::path& file) override;
  std::optional<std::filesystem::path> downloads_folder() override { return downloads_; }
  std::optional<std::filesystem::path> app_config_folder() override { return config_folder_; }
  Result<std::optional<Monitor>, ShellError> main_monitor() override;
  Result<std::vector<Monitor>, ShellError> list_monitors() override;
  void restart_application() override;
  std::filesystem::path executable_path() const override { return executable_; }

  // --- The main queue -------------------------------------------------------
  // Runs queued tasks, and those they queue, until none is left. Returns how
  // many ran.
  std::size_t run_main_queue();
  // Runs the first queued task only; false when none was queued. Lets a test
  // put its own event between two that the backend queued.
  bool run_one_main_task();
  // Runs the queue (waiting for tasks from other threads) until `done` holds;
  // false when `timeout` passed first.
  bool run_main_queue_until(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t queued_tasks() const;
  // After this the loop runs no more tasks: posts fail, queued tasks drop.
  void stop_main_loop();
  // The exit step of a normal quit: observers write what they keep.
  void exit();

  // --- Windows --------------------------------------------------------------
  std::shared_ptr<FakeWindow> window(std::string_view label);
  // The window is destroyed as the real shell destroys a closed one: the app
  // lets go of it on the main thread.
  void close_window(std::string_view label);
  bool fail_window_creation = false;

  // --- Dialogs --------------------------------------------------------------
  // Guarded by the app: read them from the main thread after the queue ran.
  std::vector<FakeDialog> dialogs() const;
  std::size_t dialog_count() const;
  // Answers dialog `index` on a separate thread and waits for that thread.
  void answer_dialog(std::size_t index, bool first_button);
  // Closes dialog `index` without a button (Escape, the window manager's
  // close): answers as its `dismissed_as` says, as answer_dialog does.
  void dismiss_dialog(std::size_t index);

  // --- System ---------------------------------------------------------------
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed_files() const;
  bool fail_system_open = false;
  bool fail_show_in_file_manager = false;
  std::optional<std::filesystem::path> downloads_;
  std::optional<std::filesystem::path> config_folder_;
  std::filesystem::path executable_ = "/opt/Quorvantel/quorvantel-desktop";

  // --- Monitors -------------------------------------------------------------
  std::vector<Monitor> monitors;
  std::optional<std::size_t> main_monitor_index = 0;
  bool fail_monitor_queries = false;
  // Fails list_monitors alone, so that a test can reach its failure after
  // the other monitor queries succeeded.
  bool fail_list_monitors = false;

  // --- Menu operations (main thread) ---------------------------------------
  // The shell's shared model, as every backend has it, with what a test sets:
  Result<Menu, ShellError> standard_app_menu() override;
  Result<std::vector<ListedItem>, ShellError> list_items(const Menu& menu) override;
  Result<std::string, ShellError> submenu_title(const MenuItem& submenu) override;
  Result<MenuItem, ShellError> new_menu_item(std::string id, std::string label, bool enabled,
                                             std::optional<std::string> accelerator) override;
  Result<MenuItem, ShellError> menu_separator() override;
  Result<void, ShellError> insert_menu_item(const MenuItem& submenu, MenuItem item, std::size_t position) override;
  // This platform's standard menu bar when set (a fresh one per call), so a
  // test reaches layouts the shell's own never has.
  std::function<Menu()> standard_menu;
  // Titles of submenus whose title this platform cannot read.
  std::set<std::string> unreadable_titles;
  // Makes the `nth` call from now (1-based) of the operation named
  // `operation` ("standard_app_menu", "list_items", "submenu_title",
  // "new_menu_item", "menu_separator", "insert_menu_item") fail with `error`.
  void fail_menu_operation(std::string operation, int nth, ShellError error);
  // How many times the operation was called.
  int menu_operation_calls(const std::string& operation) const;

  // --- Restarts and menus ---------------------------------------------------
  std::vector<RestartRecord> restarts() const;
  // Labels applied to the rendered menu, in order: (id, label).
  std::vector<std::pair<std::string, std::string>> applied_labels() const;
  // What the backend's window system, menu and open requests deliver.
  void activate_menu_item(const std::string& id);
  void open_urls(const std::vector<std::string>& texts);
  void notify_window_event(Window& window, WindowEvent event);

  // Lets the backend build the application.
  Result<void, ShellError> build(const AppBuilder& builder);

 protected:
  void apply_item_label(const MenuItem& item, const std::string& label) override;

 private:
  friend class FakeWindow;
  // Counts a call of `operation`; its error when it is the call set to fail.
  std::optional<ShellError> menu_call(const std::string& operation);

  std::thread::id main_thread_;
  // Menu operations: main thread only.
  std::map<std::string, int, std::less<>> menu_calls_;
  struct MenuFailure {
    std::string operation;
    int at_call;
    ShellError error;
  };
  std::optional<MenuFailure> menu_failure_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool loop_stopped_ = false;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<FakeDialog> dialogs_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<RestartRecord> restarts_;
  std::vector<std::pair<std::string, std::string>> labels_;
};

// Builds the application and runs its setup step at once; the test then drives
// the FakeApp. Keeps what the program registered for inspection.
class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeApp> app = nullptr) : app_(std::move(app)) {}
  Result<void, ShellError> run_event_loop(AppBuilder builder, RunConfig config) override;

  std::shared_ptr<FakeApp> app() const { return app_; }
  const std::vector<ServiceRegistration>& services() const { return services_; }
  int run_calls() const { return run_calls_; }
  bool setup_ran() const { return setup_ran_; }
  // The setup step's error, when it failed (the real shell ends the program).
  const std::optional<ShellError>& setup_error() const { return setup_error_; }
  // Makes building fail as when the menu factory fails.
  std::optional<ShellError> fail_build;
  // State that the application holds before it is built: how a test hands
  // the program its seams (a clock, a thread starter, a client factory).
  template <typename T>
  void register_state(std::shared_ptr<T> state) {
    states_.register_state(std::move(state));
  }

 private:
  std::shared_ptr<FakeApp> app_;
  std::vector<ServiceRegistration> services_;
  int run_calls_ = 0;
  bool setup_ran_ = false;
  std::optional<ShellError> setup_error_;
  AppBuilder states_;
};

}  // namespace shell::testing
