/*
 * Implements the window-placement arithmetic. Work areas are turned from physical pixels into
 * logical points by each monitor's own scale. `fit` derives the frame from the outer and inner
 * sizes and clamps the inner size per axis. `recentre` then asks `title_bar_reachable` over every
 * monitor's work area whether the window must move. `fit` must come first, because `recentre`
 * centres the fitted outer size, not the current one.
 */
#include "placement.h"

#include <cmath>

namespace placement {

namespace {

// Shares the spare room equally on both sides: an area 1920 wide at x = 0 and an outer width of
// 1200 give x = 360.
constexpr double CENTRING = 0.5;

// max(min(current, available), minimum) with minNum/maxNum semantics.
double fit_axis(double current, double available, double minimum) {
  // The minimum wins over the available space. Current 1500, available 900 and minimum 1024 give
  // 1024, wider than the area. A not-a-number current gives fmin = available.
  return std::fmax(std::fmin(current, available), minimum);
}

}  // namespace

Rect work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double monitor_scale) {
  return Rect{
      static_cast<double>(x) / monitor_scale,
      static_cast<double>(y) / monitor_scale,
      static_cast<double>(width) / monitor_scale,
      static_cast<double>(height) / monitor_scale,
  };
}

Rect work_area(const shell::Monitor& monitor) {
  return work_area(monitor.work_position.x, monitor.work_position.y, monitor.work_size.width,
                   monitor.work_size.height, monitor.scale_factor);
}

bool title_bar_reachable(const std::vector<Rect>& work_areas, double x, double y, double outer_width) {
  const double probe = y + TITLE_BAR_PROBE_OFFSET;
  const double right = x + outer_width;
  // A window 1200 wide needs 100 points of overlap on one area; one 80 wide needs all 80.
  const double needed = std::fmin(outer_width, TITLE_BAR_OVERLAP);
  for (const Rect& area : work_areas) {
    const bool on_probe_line = area.y <= probe && probe < area.y + area.height;
    if (!on_probe_line) {
      continue;
    }
    // The intersection of [x, right) with the area's span. It is negative when they are disjoint,
    // so that area fails.
    const double overlap = std::fmin(right, area.x + area.width) - std::fmax(x, area.x);
    if (overlap >= needed) {
      return true;
    }
  }
  return false;
}

Fit fit(double window_scale, shell::PhysicalSize inner_physical, shell::PhysicalSize outer_physical,
        const Rect& area) {
  const Size inner{static_cast<double>(inner_physical.width) / window_scale,
                   static_cast<double>(inner_physical.height) / window_scale};
  // Outer 2048x1340 and inner 2048x1280 at scale 2 give inner 1024x640 and a frame of 0x30.
  const Size frame{static_cast<double>(outer_physical.width) / window_scale - inner.width,
                   static_cast<double>(outer_physical.height) / window_scale - inner.height};
  const Size fitted{fit_axis(inner.width, area.width - frame.width, MIN_INNER_SIZE.width),
                    fit_axis(inner.height, area.height - frame.height, MIN_INNER_SIZE.height)};
  // Plain != on purpose: a not-a-number current size never equals the fitted
  // one, so such a window is always given a real size.
  const bool resize = fitted.width != inner.width || fitted.height != inner.height;
  return Fit{inner, frame, fitted, resize};
}

Point logical_position(shell::PhysicalPosition outer, double window_scale) {
  return Point{static_cast<double>(outer.x) / window_scale, static_cast<double>(outer.y) / window_scale};
}

std::optional<Point> recentre(const Fit& fitted, const Rect& area, const std::vector<Rect>& work_areas,
                              Point position) {
  const Size outer = fitted.outer();
  if (title_bar_reachable(work_areas, position.x, position.y, outer.width)) {
    return std::nullopt;
  }
  return Point{area.x + (area.width - outer.width) * CENTRING, area.y + (area.height - outer.height) * CENTRING};
}

}  // namespace placement
