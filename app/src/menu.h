// The application menu: the update item and the page commands.
#pragma once

#include "shell/shell.h"

namespace menu {

// The menu factory: the standard menu with the program's additions.
[[nodiscard]] shell::Result<shell::Menu, shell::ShellError> build(shell::App& app);

// The menu handler: carries out the command of an activated item.
void handle(shell::App& app, const shell::MenuEvent& event);

}  // namespace menu
