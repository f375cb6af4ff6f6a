// Placeholder until the update checks land: nothing is checked.
#include "updates.h"

void Updates::attach(shell::App& /*app*/) {}

namespace updates {

void keep_current(shell::App& /*app*/) {}

void check_now(shell::App& /*app*/) {}

}  // namespace updates
