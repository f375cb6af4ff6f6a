// The menu factory and the menu handler. Both run on the main thread.
#include "menu.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "updates.h"

namespace menu {

namespace {

constexpr std::string_view VIEW_TITLE = "View";

constexpr std::int32_t ZOOM_MIN = 50;
constexpr std::int32_t ZOOM_MAX = 300;
constexpr std::int32_t ZOOM_STEP = 10;
constexpr std::int32_t ZOOM_ACTUAL = 100;

// One entry of the block that goes on top of "View"; no id means a separator.
struct ViewEntry {
  std::string_view id;
  std::string_view label;
  std::string_view accelerator;
};

constexpr ViewEntry VIEW_ENTRIES[] = {
    {"reload", "Reload", "Cmd+R"},
    {"back", "Back", "Cmd+["},
    {"forward", "Forward", "Cmd+]"},
    {{}, {}, {}},
    {"zoom-reset", "Actual Size", "Cmd+0"},
    {"zoom-in", "Zoom In", "Cmd+="},
    {"zoom-out", "Zoom Out", "Cmd+-"},
    {{}, {}, {}},
};

// Each command's script for a page that answers, and the web view's own step
// for one whose process did not answer and was ended.
struct PageCommand {
  std::string_view id;
  std::string_view script;
  shell::AfterEnding step;
  std::string_view title;
  std::string_view label;
};

constexpr PageCommand PAGE_COMMANDS[] = {
    {"reload", "location.reload()", shell::AfterEnding::Reload, "Reload this page?", "Reload"},
    {"back", "history.back()", shell::AfterEnding::Back, "Go back?", "Go Back"},
    {"forward", "history.forward()", shell::AfterEnding::Forward, "Go forward?", "Go Forward"},
};

// Clamps before storing, and stores before applying, so a zoom that fails
// still leaves the level the next step starts from.
shell::Result<void, shell::ShellError> zoom_step(MenuState& state, shell::Window& window, std::int64_t target) {
  const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(target, ZOOM_MIN, ZOOM_MAX));
  state.ZOOM_PERCENT = clamped;
  return window.set_page_zoom(static_cast<double>(clamped) / 100.0);
}

}  // namespace

MenuState& state_of(shell::App& app) {
  if (auto state = app.lookup_state<MenuState>()) return *state;  // registered state lives as long as the app
  assert(app.is_main_thread());
  auto state = std::make_shared<MenuState>();
  app.register_state(state);
  return *state;
}

shell::Result<shell::Menu, shell::ShellError> build(shell::App& app) {
  (void)state_of(app);
  auto standard = app.standard_app_menu();
  if (!standard.ok()) return shell::err(standard.error());
  shell::Menu menu = std::move(standard).value();

  auto listed = app.list_items(menu);
  if (!listed.ok()) return shell::err(listed.error());
  const std::vector<shell::ListedItem>& top = listed.value();

  // The application submenu comes first; a menu laid out otherwise simply
  // goes without the update item.
  if (!top.empty() && top.front().kind == shell::MenuItemKind::Submenu) {
    auto item = app.new_menu_item(std::string(CHECK_UPDATES_ID), std::string(updates::IDLE_ITEM_TEXT), true,
                                  std::nullopt);
    if (!item.ok()) return shell::err(item.error());
    auto inserted = app.insert_menu_item(top.front().item, std::move(item).value(), 1);
    if (!inserted.ok()) return shell::err(inserted.error());
  }

  shell::MenuItem view;
  for (const auto& entry : top) {
    if (entry.kind != shell::MenuItemKind::Submenu) continue;
    auto title = app.submenu_title(entry.item);
    // A submenu whose title can't be read can't be "View"; it is passed over.
    if (title.ok() && title.value() == VIEW_TITLE) {
      view = entry.item;
      break;
    }
  }
  if (!view) return menu;

  // All items are made before any is inserted, so a failure leaves "View" as
  // the shell made it.
  std::vector<shell::MenuItem> block;
  block.reserve(std::size(VIEW_ENTRIES));
  for (const auto& entry : VIEW_ENTRIES) {
    auto item = entry.id.empty()
                    ? app.menu_separator()
                    : app.new_menu_item(std::string(entry.id), std::string(entry.label), true,
                                        std::string(entry.accelerator));
    if (!item.ok()) return shell::err(item.error());
    block.push_back(std::move(item).value());
  }
  for (std::size_t position = 0; position < block.size(); ++position) {
    auto inserted = app.insert_menu_item(view, block[position], position);
    if (!inserted.ok()) return shell::err(inserted.error());
  }
  return menu;
}

void handle(shell::App& app, const shell::MenuEvent& event) {
  assert(app.is_main_thread());
  if (event.id == CHECK_UPDATES_ID) {
    updates::check_now(app);
    return;
  }
  std::shared_ptr<shell::Window> window = app.find_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  MenuState& state = state_of(app);
  const std::int64_t z = state.ZOOM_PERCENT;

  for (const auto& command : PAGE_COMMANDS) {
    if (event.id == command.id) {
      shell::drop(run(app, std::move(window), command.script, command.step, command.title, command.label));
      return;
    }
  }
  if (event.id == "zoom-in") {
    shell::drop(zoom_step(state, *window, z + ZOOM_STEP));
  } else if (event.id == "zoom-out") {
    shell::drop(zoom_step(state, *window, z - ZOOM_STEP));
  } else if (event.id == "zoom-reset") {
    shell::drop(zoom_step(state, *window, ZOOM_ACTUAL));
  }
}

}  // namespace menu
