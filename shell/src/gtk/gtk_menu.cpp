// The menu model rendered as a GtkMenuBar inside each window.
#include <algorithm>
#include <cctype>

#include "gtk_internal.h"
#include "shell/internal/backend_access.h"

namespace shell::gtk {

namespace {

// Lowers ASCII letters only; each char passes through unsigned char, because std::tolower is
// undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// GDK's names for the punctuation keys that accelerators use.
std::optional<std::string> key_name(std::string_view key) {
  // A single character is either a letter or digit, lowered ("R" gives "r"), or one of the
  // punctuation keys below; any other single character has no name. Longer names are matched
  // without regard to case.
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    switch (c) {
      case '[': return std::string("bracketleft");
      case ']': return std::string("bracketright");
      case '=': return std::string("equal");
      case '-': return std::string("minus");
      case '+': return std::string("plus");
      case ',': return std::string("comma");
      case '.': return std::string("period");
      case '/': return std::string("slash");
      case ';': return std::string("semicolon");
      case '\'': return std::string("apostrophe");
      case '`': return std::string("grave");
      case '\\': return std::string("backslash");
      default: return std::nullopt;
    }
  }
  const std::string k = lower(key);
  if (k == "plus") return std::string("plus");
  if (k == "minus") return std::string("minus");
  if (k == "space") return std::string("space");
  if (k == "tab") return std::string("Tab");
  if (k == "enter" || k == "return") return std::string("Return");
  if (k == "escape" || k == "esc") return std::string("Escape");
  if (k == "backspace") return std::string("BackSpace");
  if (k == "delete") return std::string("Delete");
  // Arrow names keep their spelling with the first letter raised: "left" gives "Left".
  if (k == "up" || k == "down" || k == "left" || k == "right") {
    std::string name = k;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }
  // "f" followed by one or more digits is a function key, its digits kept as written: "f5" or "F5"
  // gives "F5". A bare "f" is one character and was handled above.
  if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return "F" + k.substr(1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gtk_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  // Splits on "+", but a "+" that would start a part is kept as the part itself. Trace "Cmd++":
  // "Cmd" is pushed at the first "+", and the second "+" starts a new part, so the parts are "Cmd"
  // and "+", giving "<Primary>plus". An empty text or a trailing "Cmd+" leaves the last part empty
  // and gives nullopt.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "+" right after a separator (or at the start) is the plus key itself.
    if (c == '+' && !current.empty()) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (current.empty()) return std::nullopt;
  parts.push_back(current);

  std::string modifiers;
  // Every part but the last must be a modifier, kept in the order written; one unknown word
  // rejects the whole text. "Ctrl+Shift+R" gives "<Control><Shift>r". "Cmd+Shift" fails further
  // down, because "shift" is no key name.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol" || m == "primary") {
      modifiers += "<Primary>";
    } else if (m == "ctrl" || m == "control") {
      modifiers += "<Control>";
    } else if (m == "shift") {
      modifiers += "<Shift>";
    } else if (m == "alt" || m == "option") {
      modifiers += "<Alt>";
    } else if (m == "super" || m == "meta") {
      modifiers += "<Super>";
    } else {
      return std::nullopt;
    }
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return modifiers + *key;
}

namespace {

// The data carried by an item's "activate" handler. The window is held weakly, so a role whose
// window is gone does nothing.
struct Activation {
  GtkApp* app;
  std::weak_ptr<GtkWebWindow> window;
  MenuItem node;
};

// Predefined roles act on the window that rendered the item. Other items send a menu event
// carrying their id, and send nothing when the id is empty.
void activate(const Activation& a) {
  if (a.node->kind == MenuItemKind::Predefined) {
    if (auto w = a.window.lock()) w->perform_role(a.node->role);
    return;
  }
  if (!a.node->id.empty()) BackendAccess::deliver_menu_event(*a.app, MenuEvent{a.node->id});
}

// The action that an item stands for, in its window's action map.
void add_item_action(GtkWindow* window, const std::string& name, Activation* activation) {
  // The pointer drops the creation reference at scope end. The enabled state is read only here,
  // when the action is made.
  const GObjectPtr<GSimpleAction> action(g_simple_action_new(name.c_str(), nullptr));
  g_simple_action_set_enabled(action.get(), activation->node->enabled);
  // The destroy notify deletes the Activation together with the connection, so each action owns
  // exactly one.
  g_signal_connect_data(
      action.get(), "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { activate(*static_cast<Activation*>(data)); }),
      activation, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  // The window keeps its own reference.
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action.get()));
}

// A click on the item and its accelerator both activate the item's action.
// The accelerator is the application's, held by the action's name, so it
// works also while the menu bar is hidden (in full screen); the window's key
// handler looks it up only after the page let the key go.
void attach_item(GtkWidget* widget, GtkApplication* application, const std::string& name, const MenuNode& node) {
  // The "win." prefix addresses the window's action map, where add_item_action put the action.
  const std::string detailed = "win." + name;
  gtk_actionable_set_action_name(GTK_ACTIONABLE(widget), detailed.c_str());
  auto accel = node.accelerator ? gtk_accelerator(*node.accelerator) : std::nullopt;
  if (!accel) return;
  guint key = 0;
  GdkModifierType mods{};
  // The converted text is parsed back. A key of 0 means GTK did not accept it, and then no
  // accelerator is installed or shown.
  gtk_accelerator_parse(accel->c_str(), &key, &mods);
  if (key == 0) return;
  const char* accels[] = {accel->c_str(), nullptr};
  // Accelerators belong to the application and are keyed by the detailed name. Each window uses
  // the same name for the same node, so one setting serves all of them.
  gtk_application_set_accels_for_action(application, detailed.c_str(), accels);
  // Shown beside the label, as an accelerator of the item's own would be.
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_ACCEL_LABEL(label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
}

bool role_available(PredefinedRole role) {
  // The Mac's Services and "Hide Others" have nothing to act on here.
  return role != PredefinedRole::Services && role != PredefinedRole::HideOthers;
}

}  // namespace

GtkWidget* GtkApp::render_menu_bar(GtkWebWindow& window) {
  // With no menu installed the window gets no menu bar.
  auto menu = current_menu();
  if (!menu) return nullptr;
  // shared_from_this requires that the window is already owned by a shared_ptr.
  std::weak_ptr<GtkWebWindow> weak = std::static_pointer_cast<GtkWebWindow>(window.shared_from_this());

  // Held in a std::function so that it can call itself for submenus. It returns null for items
  // that must not appear, and callers append only non-null widgets.
  std::function<GtkWidget*(const MenuItem&)> render = [&](const MenuItem& node) -> GtkWidget* {
    if (!node) return nullptr;
    GtkWidget* widget = nullptr;
    switch (node->kind) {
      case MenuItemKind::Separator:
        // Separators get no action and are not recorded, so a label change never reaches them.
        return gtk_separator_menu_item_new();
      case MenuItemKind::Predefined:
        if (node->role == PredefinedRole::Separator) return gtk_separator_menu_item_new();
        if (!role_available(node->role)) return nullptr;
        widget = gtk_menu_item_new_with_label(node->label.c_str());
        break;
      // Submenus are recorded for label changes and follow the enabled flag, but they get no
      // action of their own.
      case MenuItemKind::Submenu: {
        widget = gtk_menu_item_new_with_label(node->label.c_str());
        GtkWidget* submenu = gtk_menu_new();
        for (const auto& child : node->children) {
          if (GtkWidget* c = render(child)) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), c);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        rendered_.emplace(node.get(), RenderedItem{&window, widget});
        gtk_widget_set_sensitive(widget, node->enabled);
        return widget;
      }
      case MenuItemKind::Check:
        widget = gtk_check_menu_item_new_with_label(node->label.c_str());
        break;
      case MenuItemKind::Plain:
      case MenuItemKind::Icon:
        widget = gtk_menu_item_new_with_label(node->label.c_str());
        break;
    }
    // One action per item and window, shared by the menu bars it renders.
    auto [named, fresh] = item_actions_.try_emplace(node.get());
    if (fresh) named->second = "menu-item-" + std::to_string(item_actions_.size());
    // A window that renders the menu again already has the action. The Activation is made only
    // when an action is added, so a second render creates none.
    if (!g_action_map_lookup_action(G_ACTION_MAP(window.gtk_window()), named->second.c_str())) {
      add_item_action(window.gtk_window(), named->second, new Activation{this, weak, node});
    }
    attach_item(widget, application_, named->second, *node);
    rendered_.emplace(node.get(), RenderedItem{&window, widget});
    return widget;
  };

  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& top : menu->items) {
    if (GtkWidget* item = render(top)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  }
  return bar;
}

void GtkApp::apply_item_label(const MenuItem& item, const std::string& label) {
  // One node may have widgets in several windows and several menu bars per window; each one takes
  // the new label.
  auto range = rendered_.equal_range(item.get());
  for (auto it = range.first; it != range.second; ++it) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), label.c_str());
  }
}

void GtkApp::forget_menu_widgets(const GtkWebWindow* window) {
  // erase returns the following iterator, so the walk stays valid while it removes every widget
  // recorded for `window`.
  for (auto it = rendered_.begin(); it != rendered_.end();) {
    it = it->second.window == window ? rendered_.erase(it) : std::next(it);
  }
}

}  // namespace shell::gtk
