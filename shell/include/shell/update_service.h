// The update service: an update client built from the application's
// compiled-in update settings and the running program.
//
// Threads: called on an update thread. The client it returns blocks its
// caller for every network and file step, the administrator way of
// replacing the application folder (pkexec) included; the main thread is
// never involved.
#pragma once

#include <memory>

#include "shell/shell.h"
#include "shell/updater.h"

namespace shell {

// A fresh client for one update attempt: the endpoints, public key, running
// version and install folder name of the RunConfig, the executable path taken
// at start-up and the administrator runner's default (pkexec). Fails when no
// endpoint is configured, an endpoint is not https, or the executable's path
// is unknown.
[[nodiscard]] Result<std::unique_ptr<updater::UpdateClient>, updater::UpdateError> update_client(App& app);

}  // namespace shell
