// The update's folder swap, as the update client calls it (replace.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/updater.h"

namespace shell::updater {

// Puts the bundle unpacked from `archive` in place of the folder `bundle`,
// by the way the file system allows, and recovers the old folder when a step
// fails.
[[nodiscard]] Result<void, UpdateError> install_bundle_at(const ClientOptions& options,
                                                          const std::filesystem::path& bundle,
                                                          std::string_view archive);

}  // namespace shell::updater
