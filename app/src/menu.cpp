// Placeholder until the application menu lands: the standard menu alone.
#include "menu.h"

namespace menu {

shell::Result<shell::Menu, shell::ShellError> build(shell::App& app) { return shell::standard_app_menu(app); }

void handle(shell::App& /*app*/, const shell::MenuEvent& /*event*/) {}

}  // namespace menu
