// The update's folder swap, as the update client calls it (replace.cpp).
#pragma once

#include <filesystem>
#include <vector>

#include "shell/updater.h"

namespace shell::updater {

// Puts the bundle unpacked from `archive` in place of the folder `bundle`,
// by the way the file system allows, and recovers the old folder when a step
// fails.
[[nodiscard]] Result<void, UpdateError> install_bundle_at(const ClientOptions& options,
                                                          const std::filesystem::path& bundle,
                                                          const Archive& archive);

// Where a downloaded archive is kept, best first: the staging location,
// where its unpacked copy will go, else the user's temporary folder.
[[nodiscard]] std::vector<std::filesystem::path> archive_folders(const ClientOptions& options,
                                                                 const std::filesystem::path& bundle);

}  // namespace shell::updater
