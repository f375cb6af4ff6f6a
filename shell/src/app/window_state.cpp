#include "shell/window_state.h"

namespace shell::window_state {

// Placeholder until the window-state service lands: windows keep the
// geometry they were created with and nothing is written.
void attach(App& /*app*/, std::uint32_t /*flags*/, std::string /*file_name*/) {}

}  // namespace shell::window_state
