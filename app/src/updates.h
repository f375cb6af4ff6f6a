// Automatic updates: where the update checks stand, the update menu item
// whose text follows them, the checks themselves (one at start-up, one six
// hours after each turn of the periodic thread, one whenever the user chooses
// the item), one update attempt from the release manifest to the installed
// folder, and the dialogs that report a check and offer the restart.
//
// Threads and ownership: `Updates` is application state, registered once by
// the setup step and alive as long as the application. The setup step (main
// thread) calls `attach` and `keep_current`; the menu handler (main thread)
// calls `check_now`. Checks run on detached update threads: the periodic one
// and one per on-demand check. Dialog answers run on dialog threads and touch
// only `offering`. At most one check runs at any time: both kinds of thread
// start one only by moving the stage from Idle to Checking under `checks`.
//
// Locks: `menu_item`, then `checks`; only `refresh` holds both. `checks` is
// held for a few reads and writes and never while waiting for anything. No
// lock is held across network work, a dialog or a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "required_state.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace updates {

// A value that is only reached through its own mutex.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// Where the update checks stand. The version text is the installed or
// downloading version exactly as the update client wrote it; it is never
// parsed here, only put into texts.
struct Stage {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct Downloading {
    std::string version;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  // Installed and waiting for a restart; nothing leaves this stage.
  struct Ready {
    std::string version;
    friend bool operator==(const Ready&, const Ready&) = default;
  };

  std::variant<Idle, Checking, Downloading, Ready> value;

  Stage() = default;
  template <typename Variant>
  Stage(Variant v) : value(std::move(v)) {}  // NOLINT: a stage is written as its variant

  template <typename Variant>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Variant>(value);
  }
  friend bool operator==(const Stage&, const Stage&) = default;
};

struct Checks {
  Stage stage;
  // The user chose the update item while the current check was starting or
  // running, so its outcome is reported even when it found nothing or failed.
  bool asked = false;
};

// The update item and the application that renders it.
struct UpdateItem {
  shell::App* app = nullptr;  // lives as long as the process
  shell::MenuItem item;
};

// Application state of the automatic updates.
struct Updates {
  Guarded<Checks> checks;
  // Set once by `attach`, before any update thread exists; none when the
  // menu has no plain "check-updates" item in its first submenu.
  Guarded<std::optional<UpdateItem>> menu_item;
  // A restart offer is on screen.
  std::atomic<bool> offering{false};

  // Main thread, once, from the setup step: finds the item "check-updates"
  // among the own items of the menu's first top-level submenu. Does not set
  // its text (the menu built it with the Idle text).
  void attach(shell::App& app);

  // Update threads only: sets the item's text from the stage. The text is
  // composed and applied within one hold of `menu_item`, so refreshes on two
  // threads apply in order and the text composed last stays. The label change
  // waits for the main thread while `menu_item` is held; that cannot deadlock
  // because the main thread never takes `menu_item` after the setup step and
  // `checks` is released before the wait.
  void refresh();
};

// The time between the end of one turn of the periodic thread and the next.
inline constexpr std::chrono::seconds PERIOD{21600};

inline constexpr std::string_view UP_TO_DATE_TITLE = "You're up to date";
inline constexpr std::string_view CHECK_FAILED_TITLE = "Couldn't check for updates";
inline constexpr std::string_view CHECK_FAILED_MESSAGE = "Check your internet connection and try again.";
inline constexpr std::string_view RESTART_OFFER_MESSAGE =
    "Restart now to start using it. Choose Later to keep working: the new version starts the next time you open "
    "Quorvantel.";
static_assert(RESTART_OFFER_MESSAGE.size() == 118);
inline constexpr std::string_view RESTART_NOW_LABEL = "Restart Now";
inline constexpr std::string_view LATER_LABEL = "Later";
inline constexpr std::string_view RESTART_CONFIRMATION_TITLE = "Restart Quorvantel?";
inline constexpr std::string_view RESTART_CONFIRMATION_LABEL = "Restart";

// The update item's text while no check runs, which the menu builds it with.
inline constexpr std::string_view IDLE_ITEM_TEXT = "Check for Updates\u2026";

// The update item's text for a stage; each ends in U+2026.
[[nodiscard]] std::string item_text(const Stage& stage);

// Starts the periodic update thread and returns at once. Its first check runs
// at once; then it sleeps PERIOD after each turn. A turn that finds a check
// running or an update waiting runs none; the thread ends at the first turn
// that finds an update waiting. A thread that cannot be started ends the
// program.
void keep_current(shell::App& app);

// The "check-updates" command (main thread): starts an on-demand check when
// none runs, marks the running check as asked for otherwise, and offers the
// restart again once an update waits. Never refreshes the item itself.
// Without the update state (a fault of start-up) it stops the program.
void check_now(shell::App& app);

// One check on the calling update thread, with the stage already Checking:
// shows "Checking…", runs the attempt, moves to Ready or Idle, and reports.
// Returns once its dialog, if any, was handed over; never waits for answers.
void run_check(shell::App& app);

// The outcome of one attempt: the installed version text, none when nothing
// newer exists, or the update client's error.
using Outcome = shell::Result<std::optional<std::string>, shell::updater::UpdateError>;

// One update attempt with a fresh update client: asks for the release, moves
// the stage to Downloading (and refreshes the item) once a newer one is found,
// downloads and verifies it, and installs it. Touches neither `asked` nor
// `menu_item` nor `offering`. An exception from the client (a failed
// allocation, say) is the attempt's failure, never the end of the program.
[[nodiscard]] Outcome install_update(shell::App& app, Updates& updates);

// Shows one report with the standard OK button, on the main window when it
// exists, else without a parent; its answer is ignored.
void tell(shell::App& app, std::string_view title, std::string message, shell::AlertKind kind);

// Shows the restart offer on the main window; nothing without a main window
// or while another offer is on screen. "Restart Now" restarts through the
// leave-page confirmation; "Later" leaves everything as it is.
void offer_restart(shell::App& app, const std::string& version);

}  // namespace updates
