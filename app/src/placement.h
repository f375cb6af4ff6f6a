// Where the main window goes when it is first shown: the arithmetic of the
// one-time reveal, kept free of any window or monitor handle so that every
// rule can be checked with plain numbers.
//
// Units: the shell reports geometry in physical pixels in one global desktop
// space whose y axis grows downward. Logical points are physical pixels
// divided by a scale factor: the window's own for its size and position, each
// monitor's own for its work area.
//
// Every min and max here follows IEEE 754 minNum/maxNum (std::fmin/std::fmax):
// a not-a-number operand yields the other operand, so a bogus scale factor
// from the shell degrades to the fixed limits instead of poisoning the result.
//
// Pure functions; callable from any thread (the reveal runs them on the main
// thread).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/types.h"

namespace placement {

// A rectangle in logical points; x and y are its top-left corner.
struct Rect {
  double x;
  double y;
  double width;
  double height;

  friend bool operator==(const Rect&, const Rect&) = default;
};

using Size = shell::LogicalSize;
using Point = shell::LogicalPosition;

// The smallest inner size the window is ever fitted to (its minimum inner size).
inline constexpr Size MIN_INNER_SIZE{1024.0, 640.0};
// The probe line runs this far below the window's outer top edge, inside the
// title bar.
inline constexpr double TITLE_BAR_PROBE_OFFSET = 14.0;
// How much of the title bar must lie on one work area for the pointer to reach
// it comfortably; a narrower window needs its whole width.
inline constexpr double TITLE_BAR_OVERLAP = 100.0;

// A monitor's work area (position and size in physical pixels) in logical
// points, every value divided by that monitor's own scale factor.
[[nodiscard]] Rect work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             double monitor_scale);
// The same for a monitor as the shell reports it.
[[nodiscard]] Rect work_area(const shell::Monitor& monitor);

// Whether the window's title bar can be grabbed on some monitor: the probe
// line y + 14 must lie within one work area (top edge inclusive, bottom edge
// exclusive) and that same work area must overlap the window horizontally by
// at least min(outer_width, 100). Overlaps on neighbouring monitors are never
// added up. All values in logical points; x and y are the window's outer
// top-left corner.
[[nodiscard]] bool title_bar_reachable(const std::vector<Rect>& work_areas, double x, double y,
                                       double outer_width);

// The window's inner size fitted into its monitor's work area.
struct Fit {
  Size inner;   // the current inner size, logical
  Size frame;   // outer minus inner: title bar and borders, logical
  Size fitted;  // the inner size the window should have
  // True when `fitted` differs from `inner` on at least one axis, so the
  // window must be resized; false leaves its size alone.
  bool resize;

  // The outer size the window has once it is fitted.
  [[nodiscard]] Size outer() const { return {frame.width + fitted.width, frame.height + fitted.height}; }
};

// Fits the window's inner size into `area`, the chosen monitor's work area
// in logical points: per axis max(min(inner, area - frame), minimum). The
// inner and outer sizes are physical pixels at `window_scale`.
[[nodiscard]] Fit fit(double window_scale, shell::PhysicalSize inner, shell::PhysicalSize outer, const Rect& area);

// The window's outer position in logical points.
[[nodiscard]] Point logical_position(shell::PhysicalPosition outer, double window_scale);

// Where to move a fitted window whose outer top-left corner is `position`
// (logical): nothing when its title bar is reachable on one of `work_areas`,
// else the position that centres its fitted outer size on `area`, the chosen
// monitor's work area. A window larger than `area` overhangs it equally on
// both sides.
[[nodiscard]] std::optional<Point> recentre(const Fit& fitted, const Rect& area, const std::vector<Rect>& work_areas,
                                            Point position);

}  // namespace placement
