// Looking up application state that must be there.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "shell/shell.h"

// State that start-up or the setup step registers before anything can look
// it up; its absence is a programming fault that stops the program.
template <typename T>
T& required_state(const shell::App& app) {
  auto state = app.lookup_state<T>();
  if (!state) {
    std::fprintf(stderr, "application state %s is not registered\n", typeid(T).name());
    std::abort();
  }
  return *state;  // registered states live as long as the application
}
