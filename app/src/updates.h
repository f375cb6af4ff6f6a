// Automatic updates: the state of the checks and the update menu item.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "shell/shell.h"

// Placeholder state until the update checks land; the setup step registers
// and attaches it so that the start-up order is already the final one.
struct Updates {
  std::mutex menu_item_mutex;
  std::optional<shell::MenuItem> menu_item;
  std::atomic<bool> offering{false};

  void attach(shell::App& app);
};

namespace updates {

// Starts the periodic update thread.
void keep_current(shell::App& app);

// The "check-updates" menu command.
void check_now(shell::App& app);

}  // namespace updates
