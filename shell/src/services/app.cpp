// The platform-neutral part of the application handle: state, the menu
// model, deep-link and menu-event delivery, and building from the builder.
#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/awaited_task.h"
#include "shell/internal/updater.h"
#include "shell/internal/window_state.h"
#include "shell/shell.h"

namespace shell {

// Returns a copy taken under menu_mutex_, so the caller holds a snapshot that later install_menu
// or set_item_label calls do not change.
std::optional<Menu> App::current_menu() const {
  std::lock_guard lock(menu_mutex_);
  return menu_;
}

void App::install_menu(Menu menu) {
  std::lock_guard lock(menu_mutex_);
  menu_ = std::move(menu);
}

Result<void, ShellError> App::set_item_label(const MenuItem& item, std::string label) {
  // An empty item is refused at once, without queueing anything on the main thread.
  if (!item) return err(shell_error(ErrorKind::Menu, "no item"));
  // Runs on the main thread and blocks until it has finished, handing back its result.
  return run_on_main_and_wait<void>([this, item, label]() -> Result<void, ShellError> {
    {
      // The lock covers only the model's change and is released before apply_item_label is called.
      std::lock_guard lock(menu_mutex_);
      item->label = label;
    }
    apply_item_label(item, label);
    return {};
  });
}

void App::register_deep_link_listener(DeepLinkListener listener) {
  deep_link_listeners_.push_back(std::move(listener));
}

void App::deliver_deep_links(const std::vector<std::string>& url_texts) {
  nlohmann::json payload = nlohmann::json::array();
  // Texts that fail to parse are dropped silently, and each kept URL is sent as href() gives it:
  // for the inputs "not a url" and one valid URL, listeners get a JSON array of one string.
  for (const auto& text : url_texts) {
    auto parsed = url::Url::parse(text);
    if (parsed.ok()) payload.push_back(parsed->href());
  }
  // When no text parses, no listener is called at all.
  if (payload.empty()) return;
  const std::string text = payload.dump();
  // A listener may register another; iterate over a copy.
  auto listeners = deep_link_listeners_;
  for (auto& listener : listeners) listener(*this, text);
}

void App::deliver_menu_event(const MenuEvent& event) {
  // Copied for the same reason as the listeners, so a handler that changes the list does not
  // disturb this round.
  auto handlers = menu_handlers_;
  for (auto& handler : handlers) handler(*this, event);
}

void App::add_window_observer(std::shared_ptr<WindowObserver> observer) {
  window_observers_.push_back(std::move(observer));
}

void App::notify_window_event(Window& window, WindowEvent event) {
  // The copied shared_ptrs also keep each observer alive during its own call.
  auto observers = window_observers_;
  for (auto& o : observers) o->on_window_event(window, event);
}

void App::notify_exit() {
  auto observers = window_observers_;
  for (auto& o : observers) o->on_exit(*this);
}

Result<void, ShellError> App::build_from(const AppBuilder& builder) {
  // If the factory or the standard menu fails, building stops before handlers, states or services
  // are set.
  if (builder.menu_factory()) {
    auto menu = builder.menu_factory()(*this);
    if (!menu.ok()) return err(menu.error());
    install_menu(std::move(menu).value());
  } else {
    auto menu = standard_app_menu();
    if (!menu.ok()) return err(menu.error());
    install_menu(std::move(menu).value());
  }
  menu_handlers_ = builder.menu_handlers();
  builder.register_states_with(*this);
  for (const auto& service : builder.services()) {
    // Attached with the default file name.
    if (service.kind == ServiceKind::WindowState) window_state::attach(*this, service.window_state_flags);
    if (service.kind == ServiceKind::Updater) {
      // A configuration the update client would refuse at every check stops
      // the start instead, where the maker sees it.
      for (const std::string& endpoint : config().update_endpoints) {
        if (auto checked = updater::check_endpoint(endpoint); !checked) {
          return err(shell_error(ErrorKind::Build, "the update client refuses the endpoint \"" + endpoint +
                                                       "\": " + std::string(updater::to_string(checked.error()))));
        }
      }
    }
  }
  return {};
}

}  // namespace shell
