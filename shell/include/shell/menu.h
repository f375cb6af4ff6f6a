// The application menu as a platform-neutral model.
//
// The program edits this model through the application's menu operations
// (App::standard_app_menu, list_items, ...) while the application is built
// (the menu factory runs on the main thread); the backend then renders it (a
// GtkMenuBar here) and reports activations of items that carry an id. After that only
// labels change, through App::set_item_label. Items are shared handles: a
// caller may keep one (the update item) for the life of the application.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"
#include "shell/types.h"

namespace shell {

enum class MenuItemKind {
  Plain,       // an item with an id that the program handles
  Submenu,     // a titled list of items
  Check,       // an item with a check mark (not used by the program)
  Icon,        // an item with an icon (not used by the program)
  Predefined,  // a standard item the shell handles itself (About, Quit, Copy...)
  Separator,   // reported by list_items as Predefined, as the platform does
};

// Standard items that the shell implements without the program.
enum class PredefinedRole {
  None,
  About,
  Services,
  Hide,
  HideOthers,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  Separator,
};

struct MenuNode {
  MenuItemKind kind = MenuItemKind::Plain;
  PredefinedRole role = PredefinedRole::None;
  std::string id;     // Plain items only
  std::string label;  // the title of a submenu
  bool enabled = true;
  std::optional<std::string> accelerator;  // e.g. "Cmd+R"; Cmd is the primary modifier
  std::vector<std::shared_ptr<MenuNode>> children;  // Submenu only
};

using MenuItem = std::shared_ptr<MenuNode>;

struct Menu {
  std::vector<MenuItem> items;  // the top-level submenus, in order
};

struct MenuEvent {
  std::string id;
};

struct ListedItem {
  MenuItem item;
  MenuItemKind kind;
};

// Searches the submenu's own items (not nested submenus) for the id.
[[nodiscard]] std::optional<ListedItem> find_menu_item(const MenuItem& submenu, std::string_view id);

}  // namespace shell
