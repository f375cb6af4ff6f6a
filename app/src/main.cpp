// Placeholder until start-up lands.
#include "main.h"

namespace main_ {

int run(shell::Backend& /*backend*/) { return 0; }

}  // namespace main_
