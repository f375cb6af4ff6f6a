// The window-state service: remembers windows' geometry in
// ".window-state.json" in the application's configuration folder.
#pragma once

#include <cstdint>
#include <string>

#include "shell/shell.h"

namespace shell::window_state {

inline constexpr const char* DEFAULT_FILE_NAME = ".window-state.json";

// Reads the file once and starts observing the application's windows:
// restoring on creation, tracking moves and resizes, writing at exit.
// `flags` is a set of window_state_flags.
void attach(App& app, std::uint32_t flags, std::string file_name = DEFAULT_FILE_NAME);

}  // namespace shell::window_state
