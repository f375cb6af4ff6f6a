// The update state and the text of the update menu item.
#include "updates.h"

#include <type_traits>

#include "menu.h"

namespace updates {
namespace {

std::optional<shell::MenuItem> find_update_item(shell::App& app) {
  const auto menu = app.current_menu();
  if (!menu) return std::nullopt;
  const auto items = app.list_items(*menu);
  if (!items.ok() || items->empty()) return std::nullopt;
  // Only the application submenu, where the menu puts the item; another
  // submenu's "check-updates" would not be ours.
  const shell::ListedItem& first = items->front();
  if (first.kind != shell::MenuItemKind::Submenu) return std::nullopt;
  auto found = shell::find_menu_item(first.item, menu::CHECK_UPDATES_ID);
  if (!found || found->kind != shell::MenuItemKind::Plain) return std::nullopt;
  return found->item;
}

}  // namespace

void Updates::attach(shell::App& app) {
  std::optional<UpdateItem> item;
  if (auto found = find_update_item(app)) item = UpdateItem{&app, std::move(*found)};
  *menu_item.lock() = std::move(item);
}

void Updates::refresh() {
  auto item = menu_item.lock();
  std::string text;
  {
    auto current = checks.lock();
    text = item_text(current->stage);
  }
  // A label that cannot be applied (the main loop has ended) leaves the check
  // to go on; nothing else depends on the item's text.
  if (item->has_value()) shell::drop((*item)->app->set_item_label((*item)->item, std::move(text)));
}

std::string item_text(const Stage& stage) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Stage::Idle>) {
          return std::string(IDLE_ITEM_TEXT);
        } else if constexpr (std::is_same_v<S, Stage::Checking>) {
          return "Checking for Updates\u2026";
        } else if constexpr (std::is_same_v<S, Stage::Downloading>) {
          return "Downloading Quorvantel " + s.version + "\u2026";
        } else {
          return "Restart to Update to " + s.version + "\u2026";
        }
      },
      stage.value);
}

}  // namespace updates
