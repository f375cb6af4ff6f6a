// The GTK 3 + WebKitGTK backend of the shell: the real program's platform.
// No GTK type crosses this header, so the entry point can pick the backend
// without pulling GTK into the program's own modules.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace shell::gtk {

struct BackendOptions {
  // End-to-end test builds only: a PEM file whose certificates the web view
  // accepts, each for exactly the host names and addresses it names. Shipped
  // builds leave it empty and keep the system's verification untouched.
  std::string tls_trust_file_for_testing;
};

// Makes the backend for this process. Call once, on the main thread, at the
// very start of main: it records the executable's path and the arguments that
// a restart passes on.
[[nodiscard]] std::unique_ptr<Backend> make_backend(int argc, char** argv, BackendOptions options = {});

}  // namespace shell::gtk
