/*
 * Implements the display-free test backend. FakeWindow records each command a web window receives
 * and hands the recording step to the app's main queue. FakeApp owns that queue, the windows,
 * dialogs, monitors and system requests, with one mutex guarding them. FakeBackend builds an
 * application on a FakeApp and runs its setup at once. Queued tasks run only when a test drains
 * the queue on the thread that constructed the FakeApp, so geometry changes and script answers
 * appear in later tasks. Weak pointers let those later tasks skip a window that has been closed
 * since.
 */
#include "fake_shell.h"

#include <cassert>
#include <cmath>
#include <sstream>

#include "shell/internal/backend_access.h"

namespace shell::testing {

// Gives a test a complete RunConfig: a fixed version, one deep-link scheme, one update endpoint
// and a blank 32x32 RGBA icon (32 * 32 * 4 = 4096 zero bytes). Its local-origin handler answers
// every path with the same minimal HTML document.
RunConfig test_config() {
  RunConfig c;
  c.product_name = "Quorvantel";
  c.product_version = updater::SemVer{2026, 46, 1};
  c.bundle_identifier = "io.quorvantel.desktop";
  c.bundle_folder_name = "Quorvantel";
  c.deep_link_schemes = {"quorvantel"};
  c.update_endpoints = {"https://www.quorvantel.io/download/mac/latest.json"};
  c.window_icon_rgba.assign(32 * 32 * 4, 0);
  c.serve_local = [](std::string_view) {
    local_origin::Response r;
    r.media_type = "text/html";
    r.body = "<!doctype html>";
    return r;
  };
  return c;
}

namespace {

// Uses default stream formatting, so whole values print without a fraction (800.0 and 600.0 give
// "800x600") and the recorded call text stays readable.
std::string fmt_size(double w, double h) {
  std::ostringstream s;
  s << w << "x" << h;
  return s.str();
}

std::string fmt_pos(double x, double y) {
  std::ostringstream s;
  s << x << "," << y;
  return s.str();
}

// Every forced failure is a Query-kind error whose message is the operation name plus " failed",
// so "inner_size" yields "inner_size failed".
ShellError failed(const char* op) { return shell_error(ErrorKind::Query, std::string(op) + " failed"); }

bool contains(const Monitor& m, PhysicalPosition p) {
  // Bounds are half-open and widened to 64 bits, so position + size cannot overflow. With a
  // monitor at x 0 and width 1920, x 1919 is inside and x 1920 is not.
  return static_cast<std::int64_t>(p.x) >= m.position.x &&
         static_cast<std::int64_t>(p.x) < static_cast<std::int64_t>(m.position.x) + m.size.width &&
         static_cast<std::int64_t>(p.y) >= m.position.y &&
         static_cast<std::int64_t>(p.y) < static_cast<std::int64_t>(m.position.y) + m.size.height;
}

}  // namespace

// ---------------------------------------------------------------------------
// FakeWindow

FakeWindow::FakeWindow(FakeApp& app, WebWindowDescription description)
    : app_(app), description_(std::move(description)) {
  // The description's logical size is rounded to the nearest whole pixel (800.5 becomes 801)
  // without applying scale.
  inner = PhysicalSize{static_cast<std::uint32_t>(std::lround(description_.inner_size.width)),
                       static_cast<std::uint32_t>(std::lround(description_.inner_size.height))};
  visible = description_.visible;
}

Result<void, ShellError> FakeWindow::on_main(std::function<void()> work) {
  // Adapts a no-argument work item to the Window& callback form that run_on_main takes, passing
  // this window's weak pointer.
  return app_.run_on_main(weak_from_this(), [work = std::move(work)](Window&) { work(); });
}

// Mimics a window system: the new size is stored and Resized is reported only when the posted task
// runs, not when the setter returns.
void FakeWindow::apply_later(PhysicalSize to) {
  std::weak_ptr<Window> weak = weak_from_this();
  (void)app_.post_to_main_thread([this, weak, to] {
    // A window closed before the queue ran is left untouched and no event is sent.
    if (!weak.lock()) return;
    inner = to;
    BackendAccess::notify_window_event(app_, *this, WindowEvent::Resized);
  });
}

// Same deferral as the size overload, but it stores the position and reports Moved.
void FakeWindow::apply_later(PhysicalPosition to) {
  std::weak_ptr<Window> weak = weak_from_this();
  (void)app_.post_to_main_thread([this, weak, to] {
    if (!weak.lock()) return;
    position = to;
    BackendAccess::notify_window_event(app_, *this, WindowEvent::Moved);
  });
}

Result<void, ShellError> FakeWindow::run_script(std::string script) {
  // Each operation checks its failure name first, so a failing call returns an error and records
  // nothing.
  if (fails("run_script")) return err(failed("run_script"));
  return on_main([this, script = std::move(script)] {
    calls.push_back("run_script:" + script);
    scripts_run.push_back(script);
  });
}

Result<void, ShellError> FakeWindow::evaluate_with_result(std::string script,
                                                          std::function<void(std::string)> answer) {
  if (fails("evaluate")) return err(failed("evaluate"));
  return on_main([this, script = std::move(script), answer = std::move(answer)]() mutable {
    calls.push_back("evaluate:" + script);
    scripts_evaluated.push_back(script);
    // Uncommitted windows keep only the page evaluation for the first Started event; the answer
    // callback is never called for such a script.
    if (!committed) {
      // Before the first commit the script waits for it and its answer is lost.
      queued_until_commit_.push_back([this, script] { (void)answer_script(script); });
      return;
    }
    // The reply is computed when the work runs but delivered in a further task, and only if the
    // window still exists then.
    std::string reply = answer_script(script);
    std::weak_ptr<Window> weak = weak_from_this();
    (void)app_.post_to_main_thread([weak, answer = std::move(answer), reply = std::move(reply)] {
      if (weak.lock()) answer(reply);
    });
  });
}

Result<void, ShellError> FakeWindow::ask_page(std::string script, std::chrono::milliseconds limit,
                                              std::function<void(std::optional<std::string>)> answer) {
  if (fails("evaluate")) return err(failed("evaluate"));
  // Mirrors evaluate_with_result and also records the limit; the limit is stored for tests and
  // does not time anything here.
  return on_main([this, script = std::move(script), limit, answer = std::move(answer)]() mutable {
    calls.push_back("evaluate:" + script);
    scripts_evaluated.push_back(script);
    ask_limits.push_back(limit);
    if (!committed) {
      queued_until_commit_.push_back([this, script] { (void)answer_script(script); });
      return;
    }
    std::optional<std::string> reply;
    // When page_process_answers is false, the callback still runs later but receives nullopt.
    if (page_process_answers) reply = answer_script(script);
    std::weak_ptr<Window> weak = weak_from_this();
    (void)app_.post_to_main_thread([weak, answer = std::move(answer), reply = std::move(reply)] {
      if (weak.lock()) answer(reply);
    });
  });
}

Result<void, ShellError> FakeWindow::end_page_process(AfterEnding then) {
  if (fails("end_page_process")) return err(failed("end_page_process"));
  return on_main([this, then] {
    // The switch only chooses the text recorded in calls; for example, Reload records
    // "end_page_process:reload".
    const char* step = "nothing";
    switch (then) {
      case AfterEnding::Nothing: break;
      case AfterEnding::Reload: step = "reload"; break;
      case AfterEnding::Back: step = "back"; break;
      case AfterEnding::Forward: step = "forward"; break;
    }
    calls.push_back(std::string("end_page_process:") + step);
  });
}

Result<void, ShellError> FakeWindow::navigate_to(const url::Url& url) {
  if (fails("navigate")) return err(failed("navigate"));
  // The href is taken now, so the recorded text does not depend on the url object outliving the
  // call.
  return on_main([this, href = url.href()] {
    calls.push_back("navigate:" + href);
    navigations.push_back(href);
  });
}

Result<void, ShellError> FakeWindow::leave_committed_page(const url::Url& fallback) {
  if (fails("leave_committed_page")) return err(failed("leave_committed_page"));
  return on_main([this, href = fallback.href()] {
    calls.push_back("leave_committed_page:" + href);
    // The count of opened URLs is read when the queued work runs, through opened_urls, which locks
    // the app mutex.
    page_leaves.push_back(PageLeave{href, app_.opened_urls().size()});
  });
}

Result<void, ShellError> FakeWindow::set_page_zoom(double factor) {
  if (fails("set_zoom")) return err(failed("set_zoom"));
  return on_main([this, factor] {
    std::ostringstream s;
    s << "zoom:" << factor;
    calls.push_back(s.str());
    zooms.push_back(factor);
  });
}

// Getters read fields directly on the calling thread, without a trip through the main queue.
Result<double, ShellError> FakeWindow::window_scale_factor() {
  if (fails("scale_factor")) return err(failed("scale_factor"));
  return scale;
}

Result<PhysicalSize, ShellError> FakeWindow::window_inner_size() {
  if (fails("inner_size")) return err(failed("inner_size"));
  return inner;
}

Result<PhysicalSize, ShellError> FakeWindow::window_outer_size() {
  if (fails("outer_size")) return err(failed("outer_size"));
  // With the default fields, 1440x900 plus a 0x28 frame gives 1440x928.
  return PhysicalSize{inner.width + frame.width, inner.height + frame.height};
}

Result<PhysicalPosition, ShellError> FakeWindow::window_outer_position() {
  if (fails("outer_position")) return err(failed("outer_position"));
  return position;
}

Result<std::optional<Monitor>, ShellError> FakeWindow::monitor_of_window() {
  if (fails("current_monitor")) return err(failed("current_monitor"));
  // An override that is set wins even when it holds an empty monitor, so a test can force "no
  // monitor".
  if (monitor_override) return *monitor_override;
  std::lock_guard lock(app_.mutex_);
  // Only the window's top-left position is tested, and the first containing monitor in list order
  // is returned; none yields an empty optional, not an error.
  for (const auto& m : app_.monitors) {
    if (contains(m, position)) return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

Result<void, ShellError> FakeWindow::set_window_size(LogicalSize size) {
  if (fails("set_inner_size")) return err(failed("set_inner_size"));
  // The call text keeps the logical values, while the applied size uses the scale read when the
  // work runs. For example, 800x600 at scale 2 becomes 1600x1200.
  return on_main([this, size] {
    calls.push_back("set_inner_size:" + fmt_size(size.width, size.height));
    apply_later(PhysicalSize{static_cast<std::uint32_t>(std::lround(size.width * scale)),
                             static_cast<std::uint32_t>(std::lround(size.height * scale))});
  });
}

Result<void, ShellError> FakeWindow::set_window_position(LogicalPosition p) {
  if (fails("set_outer_position")) return err(failed("set_outer_position"));
  return on_main([this, p] {
    calls.push_back("set_outer_position:" + fmt_pos(p.x, p.y));
    // Rounds to the nearest pixel. At scale 1.5, (10.3, 20.7) becomes (15.45, 31.05) and then (15,
    // 31).
    apply_later(PhysicalPosition{static_cast<std::int32_t>(std::lround(p.x * scale)),
                                 static_cast<std::int32_t>(std::lround(p.y * scale))});
  });
}

Result<void, ShellError> FakeWindow::set_window_size_physical(PhysicalSize size) {
  if (fails("set_inner_size_physical")) return err(failed("set_inner_size_physical"));
  return on_main([this, size] {
    calls.push_back("set_inner_size_physical:" + fmt_size(size.width, size.height));
    // Physical requests skip scaling but still take effect only in a later queue task.
    apply_later(size);
  });
}

Result<void, ShellError> FakeWindow::set_window_position_physical(PhysicalPosition p) {
  if (fails("set_outer_position_physical")) return err(failed("set_outer_position_physical"));
  return on_main([this, p] {
    calls.push_back("set_outer_position_physical:" + fmt_pos(p.x, p.y));
    apply_later(p);
  });
}

Result<bool, ShellError> FakeWindow::is_minimized() {
  if (fails("is_minimized")) return err(failed("is_minimized"));
  return minimized;
}

Result<bool, ShellError> FakeWindow::is_maximized() {
  if (fails("is_maximized")) return err(failed("is_maximized"));
  return maximized;
}

Result<bool, ShellError> FakeWindow::is_fullscreen() {
  if (fails("is_fullscreen")) return err(failed("is_fullscreen"));
  return fullscreen;
}

// Visibility and focus change inside the queued work, so they read as unchanged until the queue
// runs.
Result<void, ShellError> FakeWindow::show_window() {
  if (fails("show")) return err(failed("show"));
  return on_main([this] {
    calls.push_back("show");
    visible = true;
  });
}

Result<void, ShellError> FakeWindow::focus_window() {
  if (fails("focus")) return err(failed("focus"));
  return on_main([this] {
    calls.push_back("focus");
    focused = true;
  });
}

Result<void, ShellError> FakeWindow::unminimize_window() {
  if (fails("unminimize")) return err(failed("unminimize"));
  return on_main([this] {
    calls.push_back("unminimize");
    minimized = false;
  });
}

bool FakeWindow::fire_navigation(const std::string& url_text) {
  auto parsed = url::Url::parse(url_text);
  // An unparsable URL or a missing hook allows the navigation without asking.
  if (!parsed.ok() || !description_.navigation_hook) return true;
  return description_.navigation_hook(*parsed);
}

bool FakeWindow::fire_response(const std::string& url_text) {
  auto parsed = url::Url::parse(url_text);
  // As with navigation, an unparsable URL or no hook lets the response commit.
  if (!parsed.ok() || !description_.response_hook) return true;
  return description_.response_hook(*parsed);
}

void FakeWindow::fire_load_failed(const std::string& url_text) {
  auto parsed = url::Url::parse(url_text);
  if (!parsed.ok() || !description_.load_failed_hook) return;
  description_.load_failed_hook(*parsed);
}

void FakeWindow::fire_page_load(const std::string& url_text, PageLoadEvent event) {
  // Only the first Started event commits. Queued evaluations run before the hook, so the hook
  // already sees committed set. Commitment happens even when the URL does not parse or no hook is
  // installed.
  if (event == PageLoadEvent::Started && !committed) {
    committed = true;
    // The list is moved out and the member cleared, leaving it in a known empty state before the
    // queued items run.
    auto queued = std::move(queued_until_commit_);
    queued_until_commit_.clear();
    for (auto& q : queued) q();
  }
  auto parsed = url::Url::parse(url_text);
  if (!parsed.ok() || !description_.page_load_hook) return;
  description_.page_load_hook(*this, *parsed, event);
}

void FakeWindow::fire_new_window(const std::string& url_text) {
  auto parsed = url::Url::parse(url_text);
  if (!parsed.ok() || !description_.new_window_hook) return;
  // The hook always receives default window features.
  description_.new_window_hook(*parsed, WindowFeatures{});
}

void FakeWindow::fire_user_action() {
  if (description_.user_action_hook) description_.user_action_hook();
}

bool FakeWindow::fire_authentication(const std::string& origin_text) {
  // Without a hook the prompt shows; with a hook, an unparsable origin is declined before the hook
  // is asked.
  if (!description_.authentication_hook) return true;
  auto parsed = url::Url::parse(origin_text);
  return parsed.ok() && description_.authentication_hook(*parsed);
}

std::pair<bool, std::filesystem::path> FakeWindow::fire_download_requested(const std::string& url_text,
                                                                           std::filesystem::path proposed) {
  auto parsed = url::Url::parse(url_text);
  // With an unparsable URL or no hook the download is refused and the proposed path comes back as
  // given.
  if (!parsed.ok() || !description_.download_requested) return {false, proposed};
  bool go = description_.download_requested(*this, *parsed, proposed);
  // Returns the hook's answer with `proposed` as it stands after the hook call.
  return {go, proposed};
}

void FakeWindow::fire_download_finished(const std::string& url_text, bool success) {
  auto parsed = url::Url::parse(url_text);
  if (!parsed.ok() || !description_.download_finished) return;
  (void)description_.download_finished(*this, *parsed, std::nullopt, success);
}

// Unlike the setters, user moves and resizes change geometry and notify observers immediately, on
// the calling thread.
void FakeWindow::user_move(PhysicalPosition to) {
  position = to;
  BackendAccess::notify_window_event(app_, *this, WindowEvent::Moved);
}

void FakeWindow::user_resize(PhysicalSize to) {
  inner = to;
  BackendAccess::notify_window_event(app_, *this, WindowEvent::Resized);
}

void FakeWindow::request_close() { BackendAccess::notify_window_event(app_, *this, WindowEvent::CloseRequested); }

// ---------------------------------------------------------------------------
// FakeApp

FakeApp::FakeApp(RunConfig config) : App(std::move(config)), main_thread_(std::this_thread::get_id()) {
  // The constructing thread becomes the main thread. One default monitor is added so monitor
  // queries answer without any setup.
  monitors.push_back(Monitor{"fake-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1050}, 1.0});
}

FakeApp::~FakeApp() {
  // Stopping the loop under the lock makes later posts from other threads fail instead of queueing
  // into a dying app.
  std::lock_guard lock(mutex_);
  loop_stopped_ = true;
  queue_.clear();
}

Result<std::shared_ptr<Window>, ShellError> FakeApp::create_web_window(WebWindowDescription d) {
  // Fails before anything is registered or queued.
  if (fail_window_creation) return err(shell_error(ErrorKind::WindowCreation, "the window could not be created"));
  auto window = std::make_shared<FakeWindow>(*this, std::move(d));
  {
    std::lock_guard lock(mutex_);
    // A second window with an existing label replaces the earlier entry in the map.
    windows_[window->label()] = window;
  }
  // The window-state service restores in a task right after creation.
  std::weak_ptr<FakeWindow> weak = window;
  (void)post_to_main_thread([this, weak] {
    // The Created event waits for the queue; a window closed before then gets no event.
    if (auto w = weak.lock()) BackendAccess::notify_window_event(*this, *w, WindowEvent::Created);
  });
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> FakeApp::find_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeApp::close_window(std::string_view label) {
  assert(is_main_thread());
  // Declared before the guard so it is destroyed after the lock is released, which means the
  // window's destructor runs without the mutex held.
  std::shared_ptr<FakeWindow> last;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  last = std::move(it->second);
  windows_.erase(it);
}

Result<void, ShellError> FakeApp::post_to_main_thread(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // After stop_main_loop or destruction begins, posting fails with EventLoopGone.
  if (loop_stopped_) return err(shell_error(ErrorKind::EventLoopGone, "the main loop has ended"));
  queue_.push_back(std::move(task));
  // Wakes run_main_queue_until when it is waiting for work posted from another thread.
  queue_cv_.notify_all();
  return {};
}

std::size_t FakeApp::run_main_queue() {
  std::size_t ran = 0;
  while (run_one_main_task()) ++ran;
  return ran;
}

bool FakeApp::run_one_main_task() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    // A stopped loop runs nothing, even if tasks are left.
    if (queue_.empty() || loop_stopped_) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs outside the lock so a task can post further tasks or query the app without deadlocking on
  // the non-recursive mutex.
  task();
  return true;
}

bool FakeApp::run_main_queue_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_main_queue();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // The predicate re-checks the queue, so a task posted between the drain and the wait is not
    // missed and spurious wakeups are ignored.
    if (!queue_cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
      lock.unlock();
      // On timeout the queue is drained once more, so a result that arrived just at the deadline
      // still counts.
      run_main_queue();
      return done();
    }
  }
}

std::size_t FakeApp::queued_tasks() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeApp::stop_main_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    loop_stopped_ = true;
    // The swap empties the queue under the lock, while the dropped tasks' captures are destroyed
    // after it is released.
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped task may wake a waiting thread.
  dropped.clear();
}

void FakeApp::exit() { BackendAccess::notify_exit(*this); }

void FakeApp::activate_menu_item(const std::string& id) { BackendAccess::deliver_menu_event(*this, MenuEvent{id}); }

void FakeApp::open_urls(const std::vector<std::string>& texts) { BackendAccess::deliver_deep_links(*this, texts); }

void FakeApp::notify_window_event(Window& window, WindowEvent event) {
  BackendAccess::notify_window_event(*this, window, event);
}

Result<void, ShellError> FakeApp::build(const AppBuilder& builder) { return BackendAccess::build_from(*this, builder); }

void FakeApp::show_alert(AlertSpec alert, AlertAnswer answer) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(FakeDialog{std::move(alert), std::move(answer), false});
}

std::vector<FakeDialog> FakeApp::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::size_t FakeApp::dialog_count() const {
  std::lock_guard lock(mutex_);
  return dialogs_.size();
}

void FakeApp::answer_dialog(std::size_t index, bool first_button) {
  AlertAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // An out-of-range index or a dialog already answered does nothing, so each answer callback
    // runs at most once.
    if (index >= dialogs_.size() || dialogs_[index].answered) return;
    dialogs_[index].answered = true;
    answer = dialogs_[index].answer;
  }
  // The answer runs on a new thread, so is_main_thread is false inside it. Joining makes the
  // effects visible before answer_dialog returns.
  std::thread dialog_thread([answer = std::move(answer), first_button] {
    if (answer) answer(first_button);
  });
  dialog_thread.join();
}

void FakeApp::dismiss_dialog(std::size_t index) {
  bool first_button = false;
  {
    std::lock_guard lock(mutex_);
    if (index >= dialogs_.size()) return;
    // A dismissal counts as the first button only when the spec says so; otherwise it counts as
    // the second. answer_dialog still ignores a dialog that was already answered.
    first_button = dialogs_[index].spec.dismissed_as == AlertButton::First;
  }
  answer_dialog(index, first_button);
}

Result<void, ShellError> FakeApp::system_open(const std::string& url) {
  std::lock_guard lock(mutex_);
  // The URL is recorded even when the forced failure then returns an error.
  opened_.push_back(url);
  if (fail_system_open) return err(shell_error(ErrorKind::Open, "no handler for the URL"));
  return {};
}

Result<void, ShellError> FakeApp::show_in_file_manager(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // As with system_open, the path is recorded before the forced failure is checked.
  revealed_.push_back(file);
  if (fail_show_in_file_manager) return err(shell_error(ErrorKind::NotFound, "no such file"));
  return {};
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::filesystem::path> FakeApp::revealed_files() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

Result<std::optional<Monitor>, ShellError> FakeApp::main_monitor() {
  std::lock_guard lock(mutex_);
  if (fail_monitor_queries) return err(failed("main_monitor"));
  // A missing or out-of-range index reports no main monitor rather than an error.
  if (!main_monitor_index || *main_monitor_index >= monitors.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors[*main_monitor_index]);
}

Result<std::vector<Monitor>, ShellError> FakeApp::list_monitors() {
  std::lock_guard lock(mutex_);
  // Either flag fails listing, while fail_list_monitors leaves main_monitor working.
  if (fail_monitor_queries || fail_list_monitors) return err(failed("list_monitors"));
  return monitors;
}

void FakeApp::restart_application() {
  std::lock_guard lock(mutex_);
  // Only records the call and whether it came from the main thread; nothing restarts.
  restarts_.push_back(RestartRecord{is_main_thread(), std::this_thread::get_id()});
}

std::vector<RestartRecord> FakeApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::vector<std::pair<std::string, std::string>> FakeApp::applied_labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

void FakeApp::apply_item_label(const MenuItem& item, const std::string& label) {
  std::lock_guard lock(mutex_);
  labels_.emplace_back(item->id, label);
}

// ---------------------------------------------------------------------------
// Menu operations

std::optional<ShellError> FakeApp::menu_call(const std::string& operation) {
  assert(is_main_thread());
  // Every call is counted, including failing ones. The failure fires on exactly one call number,
  // so later calls succeed.
  const int call = ++menu_calls_[operation];
  if (menu_failure_ && menu_failure_->operation == operation && menu_failure_->at_call == call) {
    return menu_failure_->error;
  }
  return std::nullopt;
}

void FakeApp::fail_menu_operation(std::string operation, int nth, ShellError error) {
  // The target is counted from now. For example, after 3 earlier calls, nth 1 targets call 4, the
  // next one. Only one failure is kept, and a new one replaces it.
  const int at_call = menu_operation_calls(operation) + nth;
  menu_failure_ = MenuFailure{std::move(operation), at_call, std::move(error)};
}

int FakeApp::menu_operation_calls(const std::string& operation) const {
  auto it = menu_calls_.find(operation);
  return it == menu_calls_.end() ? 0 : it->second;
}

Result<Menu, ShellError> FakeApp::standard_app_menu() {
  if (auto failure = menu_call("standard_app_menu")) return err(std::move(*failure));
  // A test-provided factory replaces the shared model's standard menu, with a fresh menu per call.
  if (standard_menu) return standard_menu();
  return App::standard_app_menu();
}

Result<std::vector<ListedItem>, ShellError> FakeApp::list_items(const Menu& menu) {
  if (auto failure = menu_call("list_items")) return err(std::move(*failure));
  return App::list_items(menu);
}

Result<std::string, ShellError> FakeApp::submenu_title(const MenuItem& submenu) {
  if (auto failure = menu_call("submenu_title")) return err(std::move(*failure));
  // The call is counted before the unreadable check; the match is by the submenu's label.
  if (submenu && unreadable_titles.count(submenu->label) != 0) {
    return err(shell_error(ErrorKind::Menu, "the title of \"" + submenu->label + "\" cannot be read"));
  }
  return App::submenu_title(submenu);
}

Result<MenuItem, ShellError> FakeApp::new_menu_item(std::string id, std::string label, bool enabled,
                                                    std::optional<std::string> accelerator) {
  if (auto failure = menu_call("new_menu_item")) return err(std::move(*failure));
  return App::new_menu_item(std::move(id), std::move(label), enabled, std::move(accelerator));
}

Result<MenuItem, ShellError> FakeApp::menu_separator() {
  if (auto failure = menu_call("menu_separator")) return err(std::move(*failure));
  return App::menu_separator();
}

Result<void, ShellError> FakeApp::insert_menu_item(const MenuItem& submenu, MenuItem item, std::size_t position) {
  if (auto failure = menu_call("insert_menu_item")) return err(std::move(*failure));
  return App::insert_menu_item(submenu, std::move(item), position);
}

// ---------------------------------------------------------------------------
// FakeBackend

Result<void, ShellError> FakeBackend::run_event_loop(AppBuilder builder, RunConfig config) {
  // Services are recorded before fail_build is checked, so a failed build still exposes what the
  // program registered.
  ++run_calls_;
  services_ = builder.services();
  if (fail_build) return err(*fail_build);
  // An existing or supplied app is reused, and the config then goes unused.
  if (!app_) app_ = std::make_shared<FakeApp>(std::move(config));
  // States are registered before building so the build and setup can find them.
  states_.register_states_with(*app_);
  auto built = app_->build(builder);
  if (!built.ok()) return built;
  if (builder.setup()) {
    setup_ran_ = true;
    auto setup = builder.setup()(*app_);
    // A setup failure is kept for the test to read, and the run still returns success.
    if (!setup.ok()) setup_error_ = setup.error();
  }
  return {};
}

}  // namespace shell::testing
