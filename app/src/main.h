// The program's entry, start-up and main window (module `main`; `main` itself
// cannot name a namespace beside the entry function, so it is `main_`).
//
// Everything here runs on the main thread, apart from the settings thread
// that start-up waits for and the detached reveal-fallback thread.
#pragma once

#include <functional>
#include <string>

#include "reveal.h"
#include "settings.h"
#include "shell/local_origin.h"
#include "shell/shell.h"
#include "start_page_assets.h"

namespace main_ {

// Why start-up cannot go on. Every such failure ends the process through
// end_process, with the texts and statuses chosen there.
struct StartFailure {
  enum class Kind {
    SettingsThread,  // the settings thread could not start, or building the settings failed on it
    Build,           // the shell could not build the application (the menu factory's error included)
    RevealThread,    // the reveal-fallback thread could not start
  };
  Kind kind = Kind::Build;
  SettingsThreadFailure settings;  // SettingsThread
  std::string message;             // Build: the shell's error
  int error_number = 0;            // RevealThread

  [[nodiscard]] static StartFailure settings_thread(SettingsThreadFailure failure);
  [[nodiscard]] static StartFailure build(std::string message);
  [[nodiscard]] static StartFailure reveal_thread(int error_number);
};

// Writes the failure's message to standard error and ends the process: the
// one place where start-up gives up.
[[noreturn]] void end_process(const StartFailure& failure);

// What start-up runs with before the application exists. The defaults are
// the program's own; tests replace them to make the settings thread or the
// settings fail. The helper threads that run once the application exists
// start through its registered seams (seams.h).
struct StartSeams {
  std::function<shell::StartPageAssets()> assets = start_page_assets;
  SettingsBuilder settings_builder = inner;
  ThreadStarter settings_thread = pthread_create;
};

// Start-up on a backend: registers the services and the program's parts,
// has the settings built on their own thread, then builds the application
// and runs its event loop (which a real backend never leaves). Returns the
// failure instead of ending the process.
[[nodiscard]] shell::Result<void, StartFailure> start(shell::Backend& backend, const StartSeams& seams = {});

// start with the program's own seams; a failure ends the process. Returns
// the exit status when the backend returns (the fake backend does).
int run(shell::Backend& backend);

// The setup step, run once by the shell when the loop is ready: the main
// window first (its failure is returned and nothing else runs), then the
// deep-link listener, the update state, its menu item and the update thread.
[[nodiscard]] shell::SetupHook setup_step();

// Creates the hidden main window labelled "main" with its hooks and its two
// document-start scripts, then starts the reveal-fallback thread. Returns the
// shell's error when the window cannot be created (nothing is started then);
// a fallback thread that cannot start ends the process.
[[nodiscard]] shell::Result<void, shell::ShellError> open_main_window(shell::App& app);

}  // namespace main_
