// Small records shared by the shell's interface: errors, geometry, monitors.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

enum class ErrorKind {
  NoWindow,         // the window (or its web view) is gone
  NoMonitor,        // no monitor could be found
  EventLoopGone,    // the main loop no longer runs tasks
  Query,            // a geometry or state query failed
  WindowCreation,   // the window could not be created
  Script,           // a script could not be delivered
  Open,             // the system opener failed or rejected the URL
  NotFound,         // a file or item does not exist
  Menu,             // a menu operation failed
  Setup,            // the setup step failed
  Build,            // the application could not be built
};

// The shell's error: a kind callers may branch on and a text for the few
// places (fatal start-up messages) that print one.
struct ShellError {
  ErrorKind kind = ErrorKind::Query;
  std::string message;
};

inline ShellError shell_error(ErrorKind kind, std::string message = {}) { return ShellError{kind, std::move(message)}; }

// Physical pixels in the desktop's global coordinate space (y grows down).
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// Logical points: physical pixels divided by a scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;       // full bounds
  PhysicalSize size;
  PhysicalPosition work_position;  // the screen minus panels and docks
  PhysicalSize work_size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

}  // namespace shell
