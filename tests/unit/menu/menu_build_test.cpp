// The menu factory: the exact additions on the standard menu, the layouts
// that go without an addition, and the errors that stop the build.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "menu_fixture.h"

namespace {

using menu_test::MenuFixture;
using shell::MenuItem;
using shell::MenuItemKind;
using shell::PredefinedRole;

// Expected values for one menu position; expect_children compares each field against the built
// item in turn.
struct Expected {
  MenuItemKind kind;
  PredefinedRole role;
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;
};

// A plain command item has the None role and carries its own id, label and accelerator.
Expected plain(std::string id, std::string label, std::optional<std::string> accel) {
  return {MenuItemKind::Plain, PredefinedRole::None, std::move(id), std::move(label), std::move(accel)};
}
// Separators have an empty id and label and no accelerator, so a separator with stray text fails
// the comparison.
Expected sep() { return {MenuItemKind::Separator, PredefinedRole::Separator, "", "", std::nullopt}; }
// Predefined items have an empty id; the role, label and accelerator identify them.
Expected predefined(PredefinedRole role, std::string label, std::optional<std::string> accel) {
  return {MenuItemKind::Predefined, role, "", std::move(label), std::move(accel)};
}

// ASSERT failures return from this helper only, so the size check keeps the loop from indexing
// past the built children; each child must also be enabled, which the Expected values cannot
// state.
void expect_children(const MenuItem& submenu, const std::vector<Expected>& expected) {
  ASSERT_TRUE(submenu);
  ASSERT_EQ(submenu->children.size(), expected.size()) << submenu->label;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(submenu->label + " position " + std::to_string(i));
    const auto& item = submenu->children[i];
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, expected[i].kind);
    EXPECT_EQ(item->role, expected[i].role);
    EXPECT_EQ(item->id, expected[i].id);
    EXPECT_EQ(item->label, expected[i].label);
    EXPECT_EQ(item->accelerator, expected[i].accelerator);
    EXPECT_TRUE(item->enabled);
  }
}

// Top-level labels in menu order, used to check both the set and the order of the submenus.
std::vector<std::string> titles(const shell::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item->label);
  return out;
}

// Counts items with the id anywhere in the menu, nested submenus included.
int count_id(const std::vector<MenuItem>& items, const std::string& id) {
  // Only plain items with a matching id count, but every item's children are searched, so a plain
  // item nested anywhere is found.
  int n = 0;
  for (const auto& item : items) {
    if (item->kind == MenuItemKind::Plain && item->id == id) ++n;
    n += count_id(item->children, id);
  }
  return n;
}

// Builds a submenu node for hand-made layouts; the role keeps the node's default.
MenuItem submenu(std::string title, std::vector<MenuItem> children) {
  auto node = std::make_shared<shell::MenuNode>();
  node->kind = MenuItemKind::Submenu;
  node->label = std::move(title);
  node->children = std::move(children);
  return node;
}

// Has no accelerator, so the layout cases expect About without one, and the update item lands
// right after it.
MenuItem about() {
  auto node = std::make_shared<shell::MenuNode>();
  node->kind = MenuItemKind::Predefined;
  node->role = PredefinedRole::About;
  node->label = "About Quorvantel";
  return node;
}

// Unlike the standard menu's Full Screen item, which the first test expects with F11, this one has
// no accelerator, hence FULLSCREEN below has none.
MenuItem fullscreen() {
  auto node = std::make_shared<shell::MenuNode>();
  node->kind = MenuItemKind::Predefined;
  node->role = PredefinedRole::Fullscreen;
  node->label = "Toggle Full Screen";
  return node;
}

// The eight entries put at the head of View: six commands and two separators. A View that already
// held Full Screen therefore ends with nine children.
const std::vector<Expected> VIEW_BLOCK = {
    plain("reload", "Reload", "Cmd+R"),       plain("back", "Back", "Cmd+["),
    plain("forward", "Forward", "Cmd+]"),     sep(),
    plain("zoom-reset", "Actual Size", "Cmd+0"), plain("zoom-in", "Zoom In", "Cmd+="),
    plain("zoom-out", "Zoom Out", "Cmd+-"),   sep(),
};

// The block goes first and the View submenu's existing children follow, in their own order.
std::vector<Expected> view_with_block(std::vector<Expected> after) {
  auto all = VIEW_BLOCK;
  all.insert(all.end(), after.begin(), after.end());
  return all;
}

using MenuBuild = MenuFixture;

// Update item at position 1 of the first submenu, right after About; view block ahead of View's
// own items; nothing else changes.
TEST_F(MenuBuild, AddsTheUpdateItemAndTheViewCommandsToTheStandardMenu) {
  auto built = menu::build(app);
  ASSERT_TRUE(built.ok());
  const shell::Menu& menu = built.value();
  ASSERT_EQ(titles(menu), (std::vector<std::string>{"Quorvantel", "File", "Edit", "View", "Window", "Help"}));

  expect_children(menu.items[0], {
                                     predefined(PredefinedRole::About, "About Quorvantel", std::nullopt),
                                     plain("check-updates", "Check for Updates\u2026", std::nullopt),
                                     sep(),
                                     predefined(PredefinedRole::Quit, "Quit Quorvantel", "Cmd+Q"),
                                 });
  // The standard View keeps its Full Screen item, F11 included, after the eight new entries.
  expect_children(menu.items[3], view_with_block({predefined(PredefinedRole::Fullscreen, "Toggle Full Screen", "F11")}));

  // The other submenus stay as the shell made them.
  auto standard = app.standard_app_menu();
  ASSERT_TRUE(standard.ok());
  // Indices 1, 2, 4 and 5 are File, Edit, Window and Help; each is compared, by role and label,
  // against a second standard menu taken from the same app.
  for (std::size_t i : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(menu.items[i]->label);
    ASSERT_EQ(menu.items[i]->children.size(), standard->items[i]->children.size());
    for (std::size_t c = 0; c < menu.items[i]->children.size(); ++c) {
      EXPECT_EQ(menu.items[i]->children[c]->role, standard->items[i]->children[c]->role);
      EXPECT_EQ(menu.items[i]->children[c]->label, standard->items[i]->children[c]->label);
    }
  }
}

// The id alone is not enough: the update checks only search the first submenu and only accept a
// plain item.
TEST_F(MenuBuild, UpdateItemIsTheOneTheUpdateChecksFind) {
  auto built = menu::build(app);
  ASSERT_TRUE(built.ok());
  // The update checks look only at the first top-level submenu, for a plain item.
  auto found = shell::find_menu_item(built->items[0], "check-updates");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, MenuItemKind::Plain);
  const std::string& label = found->item->label;
  // "Check for Updates" is 17 bytes and the UTF-8 ellipsis adds 3, so 20 bytes in all, with the
  // last three being the ellipsis.
  EXPECT_EQ(label.size(), 20u);
  EXPECT_EQ(label.substr(17), "\xE2\x80\xA6");  // one ellipsis character, not three full stops
  // One update item in the whole tree, so no nested submenu holds a second one.
  EXPECT_EQ(count_id(built->items, "check-updates"), 1);
}

// A second build from the same app still gives View 8 + 1 = 9 children and one Reload, so no build
// adds onto an earlier build's menu.
TEST_F(MenuBuild, EachBuildIsFresh) {
  auto first = menu::build(app);
  auto second = menu::build(app);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->items[3]->children.size(), 9u);
  EXPECT_EQ(count_id(second->items, "reload"), 1);
}

// Menus the standard source never gives, to reach the rules for other layouts.
struct LayoutCase {
  // make returns the top-level items; expected holds one list per top-level index, and an empty
  // list for an item that is not a submenu.
  const char* name;
  std::function<std::vector<MenuItem>()> make;
  // Per top-level index, the expected children after the build.
  std::vector<std::vector<Expected>> expected;
  std::vector<std::string> unreadable_titles;  // titles whose reading fails
};

// Shared expectations for the hand-made layouts, built from about() and fullscreen(), neither of
// which has an accelerator.
const Expected ABOUT = predefined(PredefinedRole::About, "About Quorvantel", std::nullopt);
const Expected UPDATE = plain("check-updates", "Check for Updates\u2026", std::nullopt);
const Expected FULLSCREEN = predefined(PredefinedRole::Fullscreen, "Toggle Full Screen", std::nullopt);

// The kind keeps the node's default, which the first layout needs not to be Submenu; the label is
// the id.
MenuItem plain_item(std::string id) {
  auto node = std::make_shared<shell::MenuNode>();
  node->id = std::move(id);
  node->label = node->id;
  return node;
}

// Each layout must build without error. The update item only goes into a first item that is a
// submenu. When View is that first submenu, the result is the block, then About, update and Full
// Screen: the update item goes after About, and then the block is put ahead of all three.
const std::vector<LayoutCase> LAYOUTS = {
    {"first item not a submenu: no update item, View still filled",
     [] { return std::vector<MenuItem>{plain_item("top"), submenu("View", {fullscreen()})}; },
     {{}, view_with_block({FULLSCREEN})},
     {}},
    {"no View: only the update item",
     [] { return std::vector<MenuItem>{submenu("Quorvantel", {about()}), submenu("Window", {})}; },
     {{ABOUT, UPDATE}, {}},
     {}},
    {"View is matched exactly and case-sensitively",
     [] {
       // Lower case, a trailing space and all capitals are each a different title, so all three
       // submenus stay empty.
       return std::vector<MenuItem>{submenu("Quorvantel", {about()}), submenu("view", {}), submenu("View ", {}),
                                    submenu("VIEW", {})};
     },
     {{ABOUT, UPDATE}, {}, {}, {}},
     {}},
    {"an unreadable title is passed over",
     [] {
       // The fake app fails to read this title; the build skips that submenu and still finds the
       // View after it.
       return std::vector<MenuItem>{submenu("Quorvantel", {about()}), submenu("unreadable", {}),
                                    submenu("View", {fullscreen()})};
     },
     {{ABOUT, UPDATE}, {}, view_with_block({FULLSCREEN})},
     {"unreadable"}},
    {"only the first View gets the commands",
     [] {
       // After the first match the search stops, so the second View gets nothing.
       return std::vector<MenuItem>{submenu("Quorvantel", {about()}), submenu("View", {}), submenu("View", {})};
     },
     {{ABOUT, UPDATE}, view_with_block({}), {}},
     {}},
    {"the first submenu may itself be View",
     [] { return std::vector<MenuItem>{submenu("View", {about(), fullscreen()})}; },
     {view_with_block({ABOUT, UPDATE, FULLSCREEN})},
     {}},
    {"an empty menu stays empty", [] { return std::vector<MenuItem>{}; }, {}, {}},
};

// Each layout gets its own FakeApp, so the unreadable titles and the standard menu of one case do
// not carry into the next.
TEST_F(MenuBuild, OtherLayoutsGoWithoutTheMissingAdditionAndWithoutError) {
  for (const auto& c : LAYOUTS) {
    SCOPED_TRACE(c.name);
    shell::testing::FakeApp platform;
    platform.standard_menu = [&c] { return shell::Menu{c.make()}; };
    platform.unreadable_titles.insert(c.unreadable_titles.begin(), c.unreadable_titles.end());
    auto built = menu::build(platform);
    // The error message is printed if a layout fails, since every layout here must succeed.
    ASSERT_TRUE(built.ok()) << built.error().message;
    ASSERT_EQ(built->items.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Only submenus have children to compare; any other item must have an empty expected list.
      if (built->items[i]->kind == MenuItemKind::Submenu) {
        expect_children(built->items[i], c.expected[i]);
      } else {
        EXPECT_TRUE(c.expected[i].empty());
      }
    }
  }
}

// The menu operation named `op` fails on its `nth` call (1-based).
struct FailCase {
  const char* name;
  std::string op;
  int nth;
};

// Worked counts, in build order. new_menu_item runs for the update item (1), then Reload (2),
// Back, Forward, Actual Size, Zoom In and Zoom Out (7). insert_menu_item inserts the update item
// (1), then the eight block entries (2 to 9). menu_separator runs once for each separator in the
// block.
TEST_F(MenuBuild, TheFirstErrorOfAMenuOperationIsReturned) {
  const std::vector<FailCase> cases = {
      {"standard menu", "standard_app_menu", 1},
      {"listing", "list_items", 1},
      {"making the update item", "new_menu_item", 1},
      {"inserting the update item", "insert_menu_item", 1},
      {"making Reload", "new_menu_item", 2},
      {"making Zoom Out", "new_menu_item", 7},
      {"making the first separator", "menu_separator", 1},
      {"making the last separator", "menu_separator", 2},
      {"inserting Reload", "insert_menu_item", 2},
      {"inserting the last separator", "insert_menu_item", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::testing::FakeApp platform;
    // The injected error's message is the case name, so the returned error can be matched to this
    // exact failure.
    platform.fail_menu_operation(c.op, c.nth, shell::shell_error(shell::ErrorKind::Menu, c.name));
    auto built = menu::build(platform);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message, c.name);
    // Nothing of that kind was tried after the failure.
    EXPECT_EQ(platform.menu_operation_calls(c.op), c.nth);
  }
}

TEST_F(MenuBuild, AnApplicationSubmenuWithoutAboutCannotTakeTheUpdateItem) {
  // Position 1 does not exist in an empty submenu: the shell's error stops the build.
  app.standard_menu = [] { return shell::Menu{{submenu("Quorvantel", {}), submenu("View", {})}}; };
  // Unlike the skipped layouts, this failure is not ignored: the insert error reaches the caller
  // with its Menu kind.
  auto built = menu::build(app);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, shell::ErrorKind::Menu);
}

}  // namespace
