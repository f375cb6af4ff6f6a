// The desktop web-view shell: the small interface through which the program
// drives its window, web view, menu, dialogs and the system.
//
// Two backends implement it: the GTK 3 + WebKitGTK backend (shell/src/gtk) for
// the real program, and the in-memory fake (shell/testing) that tests drive.
//
// Threads: the App object lives from start-up to the end of the process and
// is created and run on the main thread. Hooks, menu events, script answers
// and deep links arrive on the main thread. Window and web-view calls may be
// made from any thread: off the main thread they are queued to it and return
// at once. Dialog answers arrive on a short-lived dialog thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/awaited_task.h"
#include "shell/local_origin.h"
#include "shell/menu.h"
#include "shell/result.h"
#include "shell/semver.h"
#include "shell/types.h"
#include "shell/url.h"

namespace shell {

class App;
class Window;

// ---------------------------------------------------------------------------
// Hooks of a web window. Each runs on the main thread, one call at a time.

enum class PageLoadEvent { Started, Finished };

// Asked before every navigation (main frame and sub-frames alike): true lets
// it go on, false cancels it silently.
using NavigationHook = std::function<bool(const url::Url& target)>;
// Told when a main-frame navigation committed (Started) and when that page
// finished loading (Finished), with the web view's current URL.
using PageLoadHook = std::function<void(Window& window, const url::Url& url, PageLoadEvent event)>;
// Asked when the main frame's document has answered and the web view would
// show it (a response that becomes a download is never asked about), with
// the URL that answered, redirects followed: true lets it commit, false
// drops it, so nothing of it runs and the window keeps the page it shows.
// This is where what the window may show is decided: a committed page is
// live and can fight a decision taken after it.
using ResponseHook = std::function<bool(const url::Url& url)>;
// Told when a main-frame load failed before any response arrived (the host
// could not be reached, refused, failed TLS or DNS, or spoke no HTTP), with
// the URL that failed. A load that was cancelled, or that a hook refused,
// is no such failure and brings no call.
using LoadFailedHook = std::function<void(const url::Url& url)>;
// Asked when a page wants a new window. The shell always refuses afterwards;
// the hook only decides what else happens.
struct WindowFeatures {
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> size;
};
using NewWindowHook = std::function<void(const url::Url& requested, const WindowFeatures& features)>;
// Told when the user pressed a key or a mouse button (or touched the screen)
// in the window: input that comes from the window system, which no page can
// make. The program tells from it whether what a page asks for followed an
// action of the user's.
using UserActionHook = std::function<void()>;
// Asked when a server challenges a load of the web view for credentials
// (HTTP authentication), with the origin that asks (scheme, host and port,
// path "/"): true lets the web view ask the user with its own prompt; false
// declines the challenge without a prompt, and the load goes on without
// credentials, so the server's own answer to it (its 401 page) arrives as
// any other answer would. A proxy's challenge is the user's own proxy
// asking and is never put to the hook: the prompt shows.
using AuthenticationHook = std::function<bool(const url::Url& origin)>;
// A download starts: `destination` holds the shell's proposal, the name that
// the server suggests in the Downloads folder, as it is (taken or not); the
// hook may replace it. True downloads to it, false cancels. The shell never
// overwrites a file that is there when the download writes: such a download
// fails.
using DownloadRequestedHook =
    std::function<bool(Window& window, const url::Url& url, std::filesystem::path& destination)>;
// A download ended. `path` is empty on platforms that do not report it.
using DownloadFinishedHook = std::function<bool(Window& window, const url::Url& url,
                                                const std::optional<std::filesystem::path>& path, bool success)>;

enum class Theme { System, Light, Dark };

struct WebWindowDescription {
  std::string label;
  std::string start_url;  // relative URLs resolve against the local origin
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool visible = true;
  Theme theme = Theme::System;
  bool transparent_title_bar = false;
  bool hidden_title = false;
  Rgba window_background;
  Rgba web_view_background;
  // Run at document start in the main frame of every page, in this order.
  std::vector<std::string> document_start_scripts;

  NavigationHook navigation_hook;
  ResponseHook response_hook;
  LoadFailedHook load_failed_hook;
  PageLoadHook page_load_hook;
  NewWindowHook new_window_hook;
  UserActionHook user_action_hook;
  AuthenticationHook authentication_hook;
  DownloadRequestedHook download_requested;
  DownloadFinishedHook download_finished;
};

// What the web view does once it has ended the process of a page that does
// not answer: nothing more, or a step of its own in the page's history.
enum class AfterEnding { Nothing, Reload, Back, Forward };

// ---------------------------------------------------------------------------
// A window with its web view. Handles are shared; anything posted to the main
// thread should hold a weak_ptr so that it does nothing once the window is gone.

class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;

  // Web view. run_script gives no answer. evaluate_with_result calls `answer`
  // exactly once on the main thread with the completion value as JSON text
  // (a string keeps its quotes), or "" when the script has no value or throws;
  // before the first commit the script is queued and its answer never comes.
  [[nodiscard]] virtual Result<void, ShellError> run_script(std::string script) = 0;
  [[nodiscard]] virtual Result<void, ShellError> evaluate_with_result(
      std::string script, std::function<void(std::string answer)> answer) = 0;
  // A question to the page that must not wait on a page that cannot answer:
  // `answer` gets the completion value as evaluate_with_result gives it, or
  // nullopt when the page's web process does not answer: it is known not to
  // answer when asked, stops answering while the question is open, or gives
  // no answer within `limit`. Called exactly once, on the main thread; an
  // answer that comes after that is dropped. Before the first commit the
  // script is queued and never answered, as with evaluate_with_result.
  [[nodiscard]] virtual Result<void, ShellError> ask_page(
      std::string script, std::chrono::milliseconds limit,
      std::function<void(std::optional<std::string> answer)> answer) = 0;
  // Ends the web process of the page that the window shows, so that nothing
  // of that page runs any more, then takes `then` in the web view itself,
  // which starts a fresh process for the page it loads. For a page that does
  // not answer, which no script reaches any more.
  [[nodiscard]] virtual Result<void, ShellError> end_page_process(AfterEnding then) = 0;
  [[nodiscard]] virtual Result<void, ShellError> navigate_to(const url::Url& url) = 0;
  // Leaves the page that the main frame has just committed, without asking
  // the page: ends the web process that runs it, so that nothing of it runs
  // any more and it cannot cancel its leaving, then returns the web view to
  // the history entry that was current before that page committed, or loads
  // `fallback` when no such entry is left (the page replaced it, or there
  // was none). The entry is recorded natively at the commit, so neither a
  // page that overrides its History API nor one that adds entries of its own
  // can keep itself in the window.
  [[nodiscard]] virtual Result<void, ShellError> leave_committed_page(const url::Url& fallback) = 0;
  [[nodiscard]] virtual Result<void, ShellError> set_page_zoom(double factor) = 0;

  // Geometry and state, in the global desktop space.
  [[nodiscard]] virtual Result<double, ShellError> window_scale_factor() = 0;
  [[nodiscard]] virtual Result<PhysicalSize, ShellError> window_inner_size() = 0;
  [[nodiscard]] virtual Result<PhysicalSize, ShellError> window_outer_size() = 0;
  [[nodiscard]] virtual Result<PhysicalPosition, ShellError> window_outer_position() = 0;
  [[nodiscard]] virtual Result<std::optional<Monitor>, ShellError> monitor_of_window() = 0;
  [[nodiscard]] virtual Result<void, ShellError> set_window_size(LogicalSize size) = 0;
  [[nodiscard]] virtual Result<void, ShellError> set_window_position(LogicalPosition position) = 0;
  [[nodiscard]] virtual Result<void, ShellError> set_window_size_physical(PhysicalSize size) = 0;
  [[nodiscard]] virtual Result<void, ShellError> set_window_position_physical(PhysicalPosition position) = 0;
  [[nodiscard]] virtual Result<bool, ShellError> is_minimized() = 0;
  [[nodiscard]] virtual Result<bool, ShellError> is_maximized() = 0;
  [[nodiscard]] virtual Result<bool, ShellError> is_fullscreen() = 0;
  [[nodiscard]] virtual Result<void, ShellError> show_window() = 0;
  [[nodiscard]] virtual Result<void, ShellError> focus_window() = 0;
  [[nodiscard]] virtual Result<void, ShellError> unminimize_window() = 0;
};

// ---------------------------------------------------------------------------
// Dialogs.

enum class AlertKind { Info, Warning };
enum class AlertButton { First, Second };

struct AlertSpec {
  std::string title;
  std::string message;
  AlertKind kind = AlertKind::Info;
  // Two custom buttons (the first is the OK role and the default), or the
  // single standard OK button when absent.
  std::optional<std::pair<std::string, std::string>> buttons;
  std::weak_ptr<Window> parent;  // none: no parent
  // The button whose answer a dialog closed without a button gives (Escape,
  // the window manager's close, the dialog going away with its parent): the
  // one that changes nothing. The second one unless said otherwise; a
  // dialog with the single OK button then answers false.
  AlertButton dismissed_as = AlertButton::Second;
};

// Told on a dialog thread, exactly once, whether the first (OK) button was
// chosen; a dialog closed without a button answers as `dismissed_as`.
using AlertAnswer = std::function<void(bool first_button_chosen)>;

// ---------------------------------------------------------------------------
// Services that main registers, in order, with their options.

enum class ServiceKind { DeepLink, Opener, WindowState, Dialog, Updater };

// Window-state parts: which geometry the window-state service keeps.
namespace window_state_flags {
inline constexpr std::uint32_t SIZE = 1;
inline constexpr std::uint32_t POSITION = 2;
inline constexpr std::uint32_t MAXIMIZED = 4;
inline constexpr std::uint32_t VISIBLE = 8;
inline constexpr std::uint32_t DECORATIONS = 16;
inline constexpr std::uint32_t FULLSCREEN = 32;
inline constexpr std::uint32_t ALL = 63;
}  // namespace window_state_flags

struct ServiceRegistration {
  ServiceKind kind;
  std::uint32_t window_state_flags = window_state_flags::ALL;  // WindowState only
};

// ---------------------------------------------------------------------------
// What the shell needs from the program's compiled-in settings.

// The window icon's width and height in pixels.
inline constexpr int WINDOW_ICON_SIZE = 32;

struct RunConfig {
  std::string product_name;
  updater::SemVer product_version;  // parsed once, from the settings
  std::string bundle_identifier;
  std::string bundle_folder_name;           // the install folder that updates replace
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::string tls_trust_file_for_testing;   // test settings files only
  std::vector<std::uint8_t> window_icon_rgba;  // WINDOW_ICON_SIZE squared, rows top to bottom
  // The appearance of the application's windows, dialogs and menus. Known
  // before any window exists, so that the toolkit loads the right theme the
  // first time rather than restyling everything when a window asks for it.
  Theme theme = Theme::System;
  // Serves one request of the local origin, by its URL path.
  std::function<local_origin::Response(std::string_view path)> serve_local;
};

// ---------------------------------------------------------------------------
// Window events that services observe.

enum class WindowEvent { Created, Moved, Resized, CloseRequested };

class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  virtual void on_window_event(Window& window, WindowEvent event) = 0;
  // The exit step: the main loop is ending (quit, last window closed, or a
  // restart carried out through the loop). Windows still exist.
  virtual void on_exit(App& app) = 0;
};

class AppBuilder;

// ---------------------------------------------------------------------------
// The application handle.

using DeepLinkListener = std::function<void(App& app, const std::string& payload_json)>;
using MenuHandler = std::function<void(App& app, const MenuEvent& event)>;

class App {
 public:
  virtual ~App() = default;

  // Application state looked up by type. Registered on the main thread during
  // start-up and the setup step; looked up from any thread afterwards.
  template <typename T>
  void register_state(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> lookup_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  [[nodiscard]] const RunConfig& config() const { return config_; }

  // Windows.
  [[nodiscard]] virtual Result<std::shared_ptr<Window>, ShellError> create_web_window(WebWindowDescription d) = 0;
  [[nodiscard]] virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;

  // The main thread.
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // Queues a task; fails once the main loop no longer runs tasks.
  [[nodiscard]] virtual Result<void, ShellError> post_to_main_thread(std::function<void()> task) = 0;

  // Runs `work` at once on the main thread; from another thread posts it and
  // blocks until it ran. Fails when it could not be posted or the loop
  // dropped it unrun.
  template <typename T>
  [[nodiscard]] Result<T, ShellError> run_on_main_and_wait(std::function<Result<T, ShellError>()> work) {
    if (is_main_thread()) return work();
    std::optional<ShellError> refused;
    auto value = post_and_wait<Result<T, ShellError>>(
        [this, &refused](std::function<void()> task) {
          auto posted = post_to_main_thread(std::move(task));
          if (!posted.ok()) refused = posted.error();
          return posted.ok();
        },
        std::move(work));
    if (refused) return err(std::move(*refused));
    if (!value) return err(shell_error(ErrorKind::EventLoopGone, "the main loop has ended"));
    return std::move(*value);
  }

  // Runs `work` at once on the main thread; from another thread posts it and
  // returns.
  [[nodiscard]] Result<void, ShellError> run_on_main(std::function<void()> work) {
    if (is_main_thread()) {
      work();
      return {};
    }
    return post_to_main_thread(std::move(work));
  }
  // The same for work on `owner`, which the task holds weakly: it does
  // nothing once the owner is gone and never releases it off the main thread.
  template <typename Owner>
  [[nodiscard]] Result<void, ShellError> run_on_main(std::weak_ptr<Owner> owner,
                                                     std::type_identity_t<std::function<void(Owner&)>> work) {
    return run_on_main([owner = std::move(owner), work = std::move(work)] {
      if (auto o = owner.lock()) work(*o);
    });
  }

  // Dialog service: non-blocking; the answer runs on a short-lived thread.
  virtual void show_alert(AlertSpec alert, AlertAnswer answer) = 0;

  // Opener service.
  [[nodiscard]] virtual Result<void, ShellError> system_open(const std::string& url) = 0;
  [[nodiscard]] virtual Result<void, ShellError> show_in_file_manager(const std::filesystem::path& file) = 0;

  // Path service.
  [[nodiscard]] virtual std::optional<std::filesystem::path> downloads_folder() = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> app_config_folder() = 0;

  // Monitors.
  [[nodiscard]] virtual Result<std::optional<Monitor>, ShellError> main_monitor() = 0;
  [[nodiscard]] virtual Result<std::vector<Monitor>, ShellError> list_monitors() = 0;

  // Starts the application anew and ends this process with status 0. On the
  // main thread it relaunches at once (no exit step, so the window state is
  // not written); on another thread it makes the main loop exit (the window
  // state is written), then relaunches. Real backends never return from it.
  virtual void restart_application() = 0;

  // Menu operations, on the main thread while the menu factory runs: the
  // platform's standard menu bar and the edits made to it. Every backend
  // shares one model (services/menu_model.cpp); a backend may still refuse an
  // operation, and the program then has an error to handle.
  //
  // The standard menu bar: the application submenu titled with the product
  // name (About, a separator, Quit), File (Close Window), Edit (Undo, Redo, a
  // separator, Cut, Copy, Paste, Select All), View (Full Screen), Window
  // (Minimize, Maximize, a separator, Close Window), Help (empty).
  [[nodiscard]] virtual Result<Menu, ShellError> standard_app_menu();
  // The top-level items in order, each with its kind (a separator is listed
  // as Predefined, as the platform does).
  [[nodiscard]] virtual Result<std::vector<ListedItem>, ShellError> list_items(const Menu& menu);
  [[nodiscard]] virtual Result<std::string, ShellError> submenu_title(const MenuItem& submenu);
  [[nodiscard]] virtual Result<MenuItem, ShellError> new_menu_item(std::string id, std::string label, bool enabled,
                                                                   std::optional<std::string> accelerator);
  [[nodiscard]] virtual Result<MenuItem, ShellError> menu_separator();
  // Inserts at `position`; the items from there on move down by one.
  [[nodiscard]] virtual Result<void, ShellError> insert_menu_item(const MenuItem& submenu, MenuItem item,
                                                                  std::size_t position);

  // Menus: the installed menu, and label changes. set_item_label on the main
  // thread applies at once; elsewhere it posts the change and waits until the
  // main thread applied it (fails when it cannot be posted or was dropped).
  [[nodiscard]] std::optional<Menu> current_menu() const;
  [[nodiscard]] Result<void, ShellError> set_item_label(const MenuItem& item, std::string label);

  // Deep links: the listener receives each open request's URLs as the JSON
  // text of an array of strings, on the main thread. URLs that arrive before
  // a listener is registered are not kept.
  void register_deep_link_listener(DeepLinkListener listener);

  // Window observers (the window-state service): told of the main thread's
  // window events and of the application's exit step.
  void add_window_observer(std::shared_ptr<WindowObserver> observer);

  // The executable's path as taken at start-up (the update client's bundle).
  [[nodiscard]] virtual std::filesystem::path executable_path() const = 0;

  // --- for backends -------------------------------------------------------
 protected:
  explicit App(RunConfig config) : config_(std::move(config)) {}
  // Applies a label to the rendered menu; runs on the main thread.
  virtual void apply_item_label(const MenuItem& item, const std::string& label) = 0;

 private:
  // The entry points below are the backends' alone: they reach them through
  // BackendAccess (a header only the backends see), so the program cannot
  // fake an event or build the application a second time.
  friend class BackendAccess;
  // Hands URL texts of one open request to the deep-link listeners (main
  // thread). Texts that do not parse are dropped first.
  void deliver_deep_links(const std::vector<std::string>& url_texts);
  // Delivers a menu activation to the program's handlers (main thread).
  void deliver_menu_event(const MenuEvent& event);
  // Builds the application from the builder: the menu through the factory
  // (installed when it succeeds), the recorded states, then the services in
  // their order. The backend calls it once, on the main thread.
  [[nodiscard]] Result<void, ShellError> build_from(const AppBuilder& builder);
  // Tells observers of a window event / of the exit step (main thread).
  void notify_window_event(Window& window, WindowEvent event);
  void notify_exit();
  void install_menu(Menu menu);

  RunConfig config_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex menu_mutex_;
  std::optional<Menu> menu_;
  std::vector<MenuHandler> menu_handlers_;
  std::vector<DeepLinkListener> deep_link_listeners_;  // main thread only
  std::vector<std::shared_ptr<WindowObserver>> window_observers_;  // main thread only
};

// ---------------------------------------------------------------------------
// Building and running the application.

using MenuFactory = std::function<Result<Menu, ShellError>(App& app)>;
using SetupHook = std::function<Result<void, ShellError>(App& app)>;

// Records what the shell is to do; nothing runs until run_event_loop.
class AppBuilder {
 public:
  void register_service(ServiceRegistration service) { services_.push_back(service); }
  void set_menu_factory(MenuFactory factory) { menu_factory_ = std::move(factory); }
  void add_menu_handler(MenuHandler handler) { menu_handlers_.push_back(std::move(handler)); }
  template <typename T>
  void register_state(std::shared_ptr<T> state) {
    states_.push_back([s = std::move(state)](App& app) { app.register_state<T>(s); });
  }
  void set_setup(SetupHook setup) { setup_ = std::move(setup); }

  [[nodiscard]] const std::vector<ServiceRegistration>& services() const { return services_; }
  [[nodiscard]] const MenuFactory& menu_factory() const { return menu_factory_; }
  [[nodiscard]] const std::vector<MenuHandler>& menu_handlers() const { return menu_handlers_; }
  [[nodiscard]] const SetupHook& setup() const { return setup_; }
  // Registers the recorded state objects with the built application.
  void register_states_with(App& app) const {
    for (const auto& r : states_) r(app);
  }

 private:
  std::vector<ServiceRegistration> services_;
  MenuFactory menu_factory_;
  std::vector<MenuHandler> menu_handlers_;
  std::vector<std::function<void(App&)>> states_;
  SetupHook setup_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the application (built-in parts, then the menu through the
  // factory, then the registered services), runs the event loop and calls the
  // setup step once when it is ready. Returns only when building failed; a
  // real backend ends the process when the loop ends.
  [[nodiscard]] virtual Result<void, ShellError> run_event_loop(AppBuilder builder, RunConfig config) = 0;
};

}  // namespace shell
