// Internals of the GTK backend, shared by its source files only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/awaited_task.h"
#include "shell/internal/glib_owners.h"
#include "shell/shell.h"

namespace shell::gtk {

// --- Pure helpers (tested without a display) ----------------------------------

// "Cmd+Shift+R" style accelerator text to GTK's form ("<Primary><Shift>r");
// nullopt when the text names no key.
std::optional<std::string> gtk_accelerator(std::string_view text);

// Download names (gtk_download_names.cpp). The destination that the shell
// proposes for a download: `suggested`, the name that the server suggests,
// in `folder`, unnumbered even when taken (the download hook picks the free
// name); the folder itself when there is no suggestion.
std::filesystem::path propose_download_path(const std::filesystem::path& folder, const std::string& suggested);
// The name that the server suggests, given the file name of its
// Content-Disposition header (`sent`, empty without one) and the name that
// WebKit makes of it (`webkit`): WebKit's, except that a leading dot that
// WebKit took away (".env" becomes "env") is given back. Any other change of
// WebKit's stands.
std::string server_suggested_name(std::string_view sent, std::string_view webkit);
// The same for a download, read from its response.
std::string server_suggested_name(WebKitDownload* download, const char* webkit);

// A key press as the window saw it. WebKit answers a key press at once and
// later hands a press that the page did not handle back to the toplevel, as
// a copy of the event: these fields tell that copy from a new press.
struct KeyStamp {
  guint32 time = 0;
  guint keyval = 0;
  guint16 keycode = 0;
  guint state = 0;
  guint8 group = 0;
  bool operator==(const KeyStamp&) const = default;
};
KeyStamp key_stamp(const GdkEventKey* event);

// The key presses sent to the page whose answer is still open. WebKit
// answers them in order, so once one comes back, those sent before it were
// kept by the page and will not. A page whose process stops answering keeps
// the presses sent to it for as long as it hangs: once it is known not to
// answer, those act without it, and a hand-back that comes after that acts
// no more. Main thread only; owned by its window.
class KeysAtThePage {
 public:
  using Clock = std::chrono::steady_clock;
  // Presses kept by the page never come back; the oldest are forgotten.
  static constexpr std::size_t LIMIT = 64;

  void sent(const KeyStamp& key, Clock::time_point at);
  // The latest press did not reach the page after all.
  void withdraw_last();
  enum class HandBack {
    NotSent,        // a new press
    ForTheWindow,   // the page let it go: it goes on to the window's keys
    AlreadyActed,   // it acted while the page did not answer: nothing more
  };
  // What `key` is when it reaches the window; a press sent to the page is
  // taken (and those sent before it forgotten) the first time it comes back.
  HandBack take_handed_back(const KeyStamp& key);
  // The page was found not to answer at `now`: the presses sent within
  // `span` before it whose answer is still open and that have not acted yet,
  // oldest first. They count as acted from now on. Presses sent earlier were
  // answered before the page stopped (it kept them), or it would have been
  // found not to answer sooner.
  std::vector<KeyStamp> act_without_answer(Clock::time_point now, Clock::duration span);
  std::size_t open_for_testing() const { return open_.size(); }

 private:
  struct Open {
    KeyStamp key;
    Clock::time_point sent;
    bool acted = false;
  };
  std::deque<Open> open_;
};

// How long WebKit waits for the page's process to answer an input event
// before it says that the process does not answer (measured here: 3.0 s
// after the first press the hung page got), with room for the timer's own
// slack: the presses sent within this span before that are the ones the
// hung page holds.
inline constexpr std::chrono::milliseconds UNANSWERED_KEY_SPAN{3500};

// The longest argument that a second process may forward. The longest link
// of this program is the sign-in link: 26 characters of scheme, host and key,
// a code of at most 128 and a challenge of 43 token characters: under 600
// bytes even with every character percent-escaped. 64 KiB leaves ample room.
inline constexpr std::size_t MAX_FORWARDED_ARGUMENT = 64 * 1024;

// The arguments of another process (its program name first) that are links
// of one of `schemes`, unchanged and in order. Arguments longer than
// MAX_FORWARDED_ARGUMENT are dropped before they are parsed.
std::vector<std::string> forwarded_links(const std::vector<std::string>& args,
                                         const std::vector<std::string>& schemes);

// --- The application ----------------------------------------------------------

class GtkWebWindow;

struct ProcessInfo {
  std::filesystem::path executable;  // /proc/self/exe at start-up
  std::vector<std::string> args;     // argv, the program's name included
  std::string tls_trust_file_for_testing;
};

class GtkApp final : public App {
 public:
  GtkApp(RunConfig config, ProcessInfo process);

  // --- App ------------------------------------------------------------------
  Result<std::shared_ptr<Window>, ShellError> create_web_window(WebWindowDescription d) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void, ShellError> post_to_main_thread(std::function<void()> task) override;
  void show_alert(AlertSpec alert, AlertAnswer answer) override;
  Result<void, ShellError> system_open(const std::string& url) override;
  Result<void, ShellError> show_in_file_manager(const std::filesystem::path& file) override;
  std::optional<std::filesystem::path> downloads_folder() override;
  std::optional<std::filesystem::path> app_config_folder() override;
  Result<std::optional<Monitor>, ShellError> main_monitor() override;
  Result<std::vector<Monitor>, ShellError> list_monitors() override;
  void restart_application() override;
  std::filesystem::path executable_path() const override { return process_.executable; }

  // --- Backend plumbing -----------------------------------------------------
  // Runs the whole life of the process's GtkApplication; returns only when
  // building failed.
  Result<void, ShellError> run(const AppBuilder& builder);

  WebKitWebContext* web_context() const { return context_; }
  GtkApplication* application() const { return application_; }
  void forget_window(const std::string& label, const GtkWebWindow* window);
  // Renders the installed menu into a menu bar for `window`. Its items
  // activate actions of the window, and their accelerators belong to the
  // application, so that they work whether or not the menu bar is shown.
  // A window may render the menu more than once.
  GtkWidget* render_menu_bar(GtkWebWindow& window);
  void forget_menu_widgets(const GtkWebWindow* window);

 protected:
  void apply_item_label(const MenuItem& item, const std::string& label) override;

 private:
  static gboolean run_queued(gpointer self);
  void drain_and_stop_queue();
  void on_command_line(GApplicationCommandLine* command_line);
  void run_setup();
  void setup_web_context();
  [[noreturn]] void finish_and_exit();
  [[noreturn]] void relaunch_now();
  void leave_session_bus();
  void on_download_started(WebKitDownload* download);

  ProcessInfo process_;
  std::thread::id main_thread_;
  GtkApplication* application_ = nullptr;  // owned; never released (see run)
  WebKitWebContext* context_ = nullptr;    // the default context, not owned
  const AppBuilder* builder_ = nullptr;    // valid during run
  std::optional<ShellError> build_error_;
  bool started_up_ = false;
  bool built_ = false;
  bool setup_started_ = false;
  bool exit_step_done_ = false;
  std::atomic<bool> restart_requested_{false};

  std::mutex queue_mutex_;  // guards the three below
  std::deque<std::function<void()>> queue_;
  bool queue_scheduled_ = false;
  bool loop_ended_ = false;

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;

  // Rendered menu items per model node (main thread only).
  struct RenderedItem {
    const GtkWebWindow* window;
    GtkWidget* widget;
  };
  std::multimap<const MenuNode*, RenderedItem> rendered_;
  // The window action that stands for each activatable item, by name
  // without its "win." prefix (main thread only).
  std::map<const MenuNode*, std::string> item_actions_;

  friend class GtkWebWindow;
};

// --- A window with its web view -------------------------------------------------

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkApp& app, WebWindowDescription description);
  ~GtkWebWindow() override;

  // Builds the widgets; false when WebKit could not make the view.
  bool build();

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

  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }
  const WebWindowDescription& description() const { return description_; }

  // Predefined menu roles acting on this window.
  void perform_role(PredefinedRole role);

  // Download signals, routed here by the application.
  void attach_download(WebKitDownload* download);

 private:
  // Runs `work` on the main thread while the window exists: at once on the
  // main thread, otherwise queued.
  Result<void, ShellError> command(std::function<void(GtkWebWindow&)> work);
  template <typename T>
  Result<T, ShellError> query(std::function<Result<T, ShellError>(GtkWebWindow&)> work);

  void start_script(const std::string& script, std::function<void(std::string)> answer);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer);
  // The user's presses (gtk_user_actions.cpp) and the servers' credential
  // challenges (gtk_authentication.cpp), each put to its hook.
  static gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  void ask_new_window(WebKitURIRequest* request, WebKitWindowProperties* properties);

  // A page whose web process does not answer (gtk_page_answers.cpp): its
  // open questions get no answer, and the keys it holds act without it.
  struct PageQuestion;
  bool page_answers() const;
  void watch_page_answers();
  static void on_page_answers_changed(GObject*, GParamSpec*, gpointer);
  void act_on_held_keys();
  void drop_questions();

  // Full screen (gtk_full_screen.cpp): a strip above the page with the menu
  // that full screen hides with the title bar, shown while the pointer is
  // at the top edge. It goes at the top of the box that holds the page.
  void build_full_screen_strip(GtkWidget* page_box);
  void full_screen_changed();
  void follow_pointer_in_full_screen();
  void show_full_screen_strip(bool shown);
  void stop_pointer_watch();
  void remember_geometry();
  void get_outer_position(int& x, int& y) const;
  void move_outer_to(int x, int y);

  // Page loads: the history record that leaving a committed page returns to,
  // and failed loads, which commit nothing here.
  void watch_loads();
  void unwatch_loads();
  static void on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  void record_entry_before_commit();
  void leave_now(const std::string& fallback);

  GtkApp& app_;
  WebWindowDescription description_;
  GtkWidget* window_ = nullptr;  // owned by GTK; null once destroyed (main thread)
  std::atomic<bool> alive_{false};
  WebKitWebView* view_ = nullptr;
  bool committed_ = false;
  std::vector<std::string> queued_until_commit_;
  // The history entry current as last seen, the one current before it, and
  // whether it changed since the last commit (main thread).
  GObjectPtr<WebKitBackForwardListItem> shown_entry_;
  GObjectPtr<WebKitBackForwardListItem> entry_before_change_;
  bool entry_changed_since_commit_ = false;
  // The entry that was current before the latest main-frame commit, taken at
  // that commit, before the new page's scripts could add entries; null when
  // the commit took over that entry (a replace, a reload).
  GObjectPtr<WebKitBackForwardListItem> entry_before_commit_;
  // A main-frame load failed: its FINISHED is no page load.
  bool load_failed_ = false;
  // The current main-frame load has had its response (main thread).
  bool response_seen_ = false;
  bool minimized_ = false;
  bool fullscreen_ = false;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  GtkWidget* title_bar_ = nullptr;  // drawn by GTK; null under the manager's own
  GtkWidget* content_ = nullptr;    // what fills the window below the title bar
  KeysAtThePage keys_at_page_;
  // The last press told to the user-action hook, by kind and X time: one
  // press meets the window's and the view's handlers more than once (a key
  // goes to the page first and may come back), and counts once.
  std::optional<std::pair<GdkEventType, guint32>> last_press_;
  // Questions to the page whose answer is still open (main thread).
  std::vector<std::shared_ptr<PageQuestion>> questions_;
  GtkWidget* full_screen_strip_ = nullptr;     // a GtkRevealer above the page
  GtkWidget* full_screen_menu_bar_ = nullptr;  // inside the strip
  guint pointer_watch_ = 0;                    // a GLib source while in full screen
};

// --- Title bar and frame (gtk_title_bar.cpp) ------------------------------------

// Sizes around the content, in GTK's logical pixels.
struct Extents {
  int left = 0, right = 0, top = 0, bottom = 0;
};
struct LogicalExtra {
  int width = 0, height = 0;
};

// Whether the description asks for a title bar that GTK draws itself.
bool wants_client_title_bar(const WebWindowDescription& d);
// Puts `content` (and the menu bar, when there is one) into the window with
// the title bar and colours the description asks for; returns the title bar
// that GTK draws, or null when the window manager draws it. With a title bar
// of GTK's own, `content` may already be the window's child.
GtkWidget* build_frame(GtkWindow* window, const WebWindowDescription& d, GtkWidget* menu_bar, GtkWidget* content);
// Asks the window manager to announce the frame it will draw around the
// realized window, so that it is known before the window is mapped.
void request_frame_extents(GtkWidget* window);
// The window manager's frame, as announced or (mapped) as measured; none
// when there is no manager or it draws none.
Extents window_manager_frame(GtkWidget* window);
// The resize border that GTK draws around a window with its own title bar,
// outside the corner by which GTK positions the window; none without one.
Extents client_border(GtkWidget* title_bar);
// What GTK itself draws around the window's content (a title bar, borders).
LogicalExtra client_decoration(GtkWidget* window, GtkWidget* content, GtkWidget* title_bar);

// Monitors in the global desktop space, physical pixels.
Monitor describe_monitor(GdkMonitor* monitor, int index);

// The local origin's scheme handler and the test build's extra trust.
void register_local_origin(GtkApp& app, WebKitWebContext* context);
void trust_test_certificates(const std::string& pem_file, WebKitWebContext* context);

// Shows a message dialog; main thread only.
void present_alert(GtkApp& app, AlertSpec alert, AlertAnswer answer);

}  // namespace shell::gtk
