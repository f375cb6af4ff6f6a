// The program's entry, start-up and main window (module `main`; `main` itself
// cannot name a namespace beside the entry function, so it is `main_`).
#pragma once

#include "shell/shell.h"

namespace main_ {

// Runs the program on a backend: registers the services, builds the settings
// on their own thread, builds the application and runs its event loop. Returns
// the process's exit status when the backend returns (tests; a failed build
// ends the process before).
int run(shell::Backend& backend);

}  // namespace main_
