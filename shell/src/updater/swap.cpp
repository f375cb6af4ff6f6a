// The folder swap. What a crash (power loss, kill) leaves at each step:
// - the exchange is one atomic rename: the bundle name holds either version
//   in full, never a mix;
// - between the two moves of the fallback: the bundle name is empty and the
//   old version is whole at the backup name (the only window in which
//   anyone has to look for it there);
// - after the second move: the new version is in place.
#include "swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <cerrno>

namespace shell::updater {

namespace {

int injected(const SwapHooks& hooks, std::string_view name) { return hooks.fault ? hooks.fault(name) : 0; }

void step(const SwapHooks& hooks, std::string_view name) {
  if (hooks.step) hooks.step(name);
}

int rename_step(const SwapHooks& hooks, std::string_view name, int dir, const std::string& from,
                const std::string& to, unsigned flags) {
  if (const int e = injected(hooks, name)) return e;
  return ::renameat2(dir, from.c_str(), dir, to.c_str(), flags) == 0 ? 0 : errno;
}

}  // namespace

int swap_in(const SwapPlaces& p, const SwapHooks& hooks) {
  int e = rename_step(hooks, "exchange", p.dir, p.new_folder, p.bundle, RENAME_EXCHANGE);
  if (e == 0) {
    step(hooks, "swapped");
    return 0;
  }
  if (is_permission_error(e)) return e;
  // Plain renames: a file system that cannot exchange may lack the other
  // flags too.
  e = rename_step(hooks, "move-old-away", p.dir, p.bundle, p.backup, 0);
  if (e != 0) return e;
  step(hooks, "old-moved-away");
  e = rename_step(hooks, "move-new-in", p.dir, p.new_folder, p.bundle, 0);
  if (e != 0) {
    if (injected(hooks, "move-back") == 0) (void)::renameat(p.dir, p.backup.c_str(), p.dir, p.bundle.c_str());
    step(hooks, "moved-back");
    return e;
  }
  step(hooks, "new-moved-in");
  return 0;
}

}  // namespace shell::updater
