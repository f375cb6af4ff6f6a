// How a backend drives the platform-neutral part of the application handle:
// events of the window system, the menu and the system's open requests come
// in here, and the application is built here. Only the shell's own targets
// (and its tests) see shell/internal; the program cannot reach these calls.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell {

class BackendAccess {
 public:
  static void deliver_deep_links(App& app, const std::vector<std::string>& url_texts) {
    app.deliver_deep_links(url_texts);
  }
  static void deliver_menu_event(App& app, const MenuEvent& event) { app.deliver_menu_event(event); }
  [[nodiscard]] static Result<void, ShellError> build_from(App& app, const AppBuilder& builder) {
    return app.build_from(builder);
  }
  static void notify_window_event(App& app, Window& window, WindowEvent event) {
    app.notify_window_event(window, event);
  }
  static void notify_exit(App& app) { app.notify_exit(); }
};

}  // namespace shell
