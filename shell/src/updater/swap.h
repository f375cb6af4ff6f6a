// The folder swap with its fallback, shared by the user's own replacement
// (replace.cpp) and the administrator step's installer (privileged_install.cpp).
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

namespace shell::updater {

// The three names a replacement moves between, each relative to `dir` (a
// folder's descriptor, or AT_FDCWD with absolute names).
struct SwapPlaces {
  int dir;
  std::string new_folder;  // the unpacked new version
  std::string bundle;      // the folder being replaced
  std::string backup;      // where the old version goes when it is moved
};

// What tests change: `step` hears each step reached ("swapped",
// "old-moved-away", "moved-back", "new-moved-in"), and `fault` may fail a
// rename-like step ("exchange", "move-old-away", "move-new-in", "move-back")
// with an errno as if the system had.
struct SwapHooks {
  std::function<void(std::string_view step)> step;
  std::function<int(std::string_view step)> fault;
};

[[nodiscard]] inline bool is_permission_error(int e) { return e == EACCES || e == EPERM; }

// Puts `new_folder` at `bundle`: one atomic exchange; when the file system
// refuses it for any reason but missing permission, the bundle is moved to
// `backup` and the new folder to `bundle`, and when that second move fails
// the backup is moved back (a failure of that is not reported; the caller
// finds the old version at `backup`). Returns 0 when the new version is in
// place, else the errno of the step that failed (a permission error of the
// exchange or the first move as it came).
[[nodiscard]] int swap_in(const SwapPlaces& places, const SwapHooks& hooks);

}  // namespace shell::updater
