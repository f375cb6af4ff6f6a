/*
 * Builds and edits menus as trees of shared MenuNode objects. Local helpers make role-based items,
 * separators and submenus, and standard_app_menu lays out six top-level submenus with them. The
 * remaining App methods list top-level items, read submenu titles, create plain items and
 * separators, and insert children at a position. Items are shared pointers, so insert_menu_item
 * changes a submenu in place for every holder of that node.
 */
#include "shell/menu.h"

#include <utility>

#include "shell/shell.h"

namespace shell {
namespace {

// No id is set; the role, not an id, says what the item does.
MenuItem predefined(PredefinedRole role, std::string label, std::optional<std::string> accel = std::nullopt) {
  auto node = std::make_shared<MenuNode>();
  node->kind = MenuItemKind::Predefined;
  node->role = role;
  node->label = std::move(label);
  node->accelerator = std::move(accel);
  return node;
}

// A separator carries both the Separator kind and the Separator role, and has no label.
MenuItem separator() {
  auto node = std::make_shared<MenuNode>();
  node->kind = MenuItemKind::Separator;
  node->role = PredefinedRole::Separator;
  return node;
}

MenuItem submenu(std::string title, std::vector<MenuItem> children) {
  auto node = std::make_shared<MenuNode>();
  node->kind = MenuItemKind::Submenu;
  node->label = std::move(title);
  node->children = std::move(children);
  return node;
}

}  // namespace

// The first submenu is titled with the configured product name. Close Window appears under both
// File and Window as two separate nodes. Maximize has no accelerator, and Help starts empty so
// items can be inserted into it later.
Result<Menu, ShellError> App::standard_app_menu() {
  const std::string& name = config().product_name;
  Menu menu;
  menu.items.push_back(submenu(name, {
                                         predefined(PredefinedRole::About, "About " + name),
                                         separator(),
                                         predefined(PredefinedRole::Quit, "Quit " + name, "Cmd+Q"),
                                     }));
  menu.items.push_back(submenu("File", {predefined(PredefinedRole::CloseWindow, "Close Window", "Cmd+W")}));
  menu.items.push_back(submenu("Edit", {
                                           predefined(PredefinedRole::Undo, "Undo", "Cmd+Z"),
                                           predefined(PredefinedRole::Redo, "Redo", "Shift+Cmd+Z"),
                                           separator(),
                                           predefined(PredefinedRole::Cut, "Cut", "Cmd+X"),
                                           predefined(PredefinedRole::Copy, "Copy", "Cmd+C"),
                                           predefined(PredefinedRole::Paste, "Paste", "Cmd+V"),
                                           predefined(PredefinedRole::SelectAll, "Select All", "Cmd+A"),
                                       }));
  menu.items.push_back(submenu("View", {predefined(PredefinedRole::Fullscreen, "Toggle Full Screen", "F11")}));
  menu.items.push_back(submenu("Window", {
                                             predefined(PredefinedRole::Minimize, "Minimize", "Cmd+M"),
                                             predefined(PredefinedRole::Maximize, "Maximize"),
                                             separator(),
                                             predefined(PredefinedRole::CloseWindow, "Close Window", "Cmd+W"),
                                         }));
  menu.items.push_back(submenu("Help", {}));
  return menu;
}

// Lists only the top level, without descending into submenus. A single null entry fails the whole
// listing, and separators are reported with kind Predefined.
Result<std::vector<ListedItem>, ShellError> App::list_items(const Menu& menu) {
  std::vector<ListedItem> out;
  out.reserve(menu.items.size());
  for (const auto& item : menu.items) {
    if (!item) return err(shell_error(ErrorKind::Menu, "a menu item is missing"));
    MenuItemKind kind = item->kind == MenuItemKind::Separator ? MenuItemKind::Predefined : item->kind;
    out.push_back(ListedItem{item, kind});
  }
  return out;
}

Result<std::string, ShellError> App::submenu_title(const MenuItem& item) {
  if (!item || item->kind != MenuItemKind::Submenu) return err(shell_error(ErrorKind::Menu, "not a submenu"));
  return item->label;
}

// Never returns an error; the id set here is what find_menu_item matches later.
Result<MenuItem, ShellError> App::new_menu_item(std::string id, std::string label, bool enabled,
                                                std::optional<std::string> accelerator) {
  auto node = std::make_shared<MenuNode>();
  node->kind = MenuItemKind::Plain;
  node->id = std::move(id);
  node->label = std::move(label);
  node->enabled = enabled;
  node->accelerator = std::move(accelerator);
  return node;
}

Result<MenuItem, ShellError> App::menu_separator() { return separator(); }

Result<void, ShellError> App::insert_menu_item(const MenuItem& submenu_item, MenuItem item, std::size_t position) {
  if (!submenu_item || submenu_item->kind != MenuItemKind::Submenu)
    return err(shell_error(ErrorKind::Menu, "not a submenu"));
  if (!item) return err(shell_error(ErrorKind::Menu, "no item"));
  auto& children = submenu_item->children;
  // position may equal the child count to append. With three children, 3 appends and 4 is
  // rejected.
  if (position > children.size()) return err(shell_error(ErrorKind::Menu, "position out of range"));
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  return {};
}

// Looks only at direct children and returns the first match by id, skipping null entries and
// separators.
std::optional<ListedItem> find_menu_item(const MenuItem& submenu_item, std::string_view id) {
  if (!submenu_item || submenu_item->kind != MenuItemKind::Submenu) return std::nullopt;
  for (const auto& child : submenu_item->children) {
    if (child && child->kind != MenuItemKind::Separator && child->id == id) {
      return ListedItem{child, child->kind};
    }
  }
  return std::nullopt;
}

}  // namespace shell
