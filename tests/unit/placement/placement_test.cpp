/*
 * Tests the window-placement helpers. work_area turns a monitor's work area into points by
 * dividing by that monitor's scale. fit derives a window's frame and an inner size that fits
 * inside a work area without dropping below 1024 x 640. title_bar_reachable decides whether enough
 * of a window's title-bar line lies on a single work area. recentre combines fit's outer size with
 * that check to pick a centred position on a chosen work area. Each test walks a table of named
 * cases, and SCOPED_TRACE names the failing case.
 */
#include "placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace placement {

// Readable failure messages for the records under test.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "Rect{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

}  // namespace placement

namespace shell {

// These overloads sit in the namespace of the type they print so that gtest finds them by
// argument-dependent lookup; they make a mismatch print the fields instead of raw bytes.
void PrintTo(const LogicalSize& s, std::ostream* os) { *os << "Size{" << s.width << ", " << s.height << "}"; }
void PrintTo(const LogicalPosition& p, std::ostream* os) { *os << "Point{" << p.x << ", " << p.y << "}"; }

}  // namespace shell

namespace {

using placement::Fit;
using placement::Point;
using placement::Rect;
using placement::Size;

// Not-a-number and infinity drive the degenerate widths and scales below, where ordinary min and
// max reasoning no longer holds.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Results are compared with exact double equality, so every case is chosen to divide exactly in
// binary, such as halves like -1 / 2 = -0.5.
TEST(Placement, WorkAreaDividesEveryValueByTheMonitorsScale) {
  struct Case {
    std::string name;
    std::int32_t x, y;
    std::uint32_t width, height;
    double scale;
    Rect expected;
  };
  // Example for the fractional scale: 300 / 1.5 = 200, 150 / 1.5 = 100, 2880 / 1.5 = 1920 and 1800
  // / 1.5 = 1200.
  const std::vector<Case> cases = {
      {"scale one keeps the values", 0, 25, 1920, 1055, 1.0, {0, 25, 1920, 1055}},
      {"a second monitor at scale two", 3840, -200, 2560, 1600, 2.0, {1920, -100, 1280, 800}},
      {"fractional results are kept", -1, 3, 3, 5, 2.0, {-0.5, 1.5, 1.5, 2.5}},
      {"fractional scale", 300, 150, 2880, 1800, 1.5, {200, 100, 1920, 1200}},
      // Sizes are unsigned and positions signed before the division: neither
      // may wrap through a 32-bit signed type.
      {"largest unsigned size", 0, 0, 4294967295u, 4294967295u, 1.0, {0, 0, 4294967295.0, 4294967295.0}},
      {"most negative position", INT32_MIN, INT32_MIN, 2, 2, 2.0, {-1073741824.0, -1073741824.0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement::work_area(c.x, c.y, c.width, c.height, c.scale), c.expected);
  }
}

TEST(Placement, WorkAreaOfAMonitorUsesItsWorkAreaAndItsOwnScale) {
  shell::Monitor monitor;
  monitor.position = {2560, 0};
  monitor.size = {3840, 2160};
  monitor.work_position = {2560, 64};
  monitor.work_size = {3840, 2000};
  monitor.scale_factor = 2.0;
  // The expected rect comes from the work position and size, not the full monitor: 64 / 2 = 32 for
  // y, whereas the monitor position would give y = 0. The 2560 x offset halves to 1280.
  EXPECT_EQ(placement::work_area(monitor), (Rect{1280, 32, 1920, 1000}));
}

TEST(Placement, TitleBarReachability) {
  // Two monitors side by side, both 1000 x 800 points, the second one lower.
  const Rect left{0, 0, 1000, 800};
  // The right monitor starts at y = 100, so a probe line above that height misses it even where
  // the window overlaps it horizontally.
  const Rect right{1000, 100, 1000, 800};
  struct Case {
    std::string name;
    std::vector<Rect> areas;
    double x, y, width;
    bool expected;
  };
  // The probe line lies 14 points below the window's y, and an area counts it over the half-open
  // range from top to bottom. The window needs 100 points on a single area, or its whole width if
  // it is narrower. Points on separate areas are not added: 920..1080 puts 80 on each monitor and
  // fails, while 950..1150 puts 150 on the right one and passes.
  const std::vector<Case> cases = {
      {"no monitors at all", {}, 100, 100, 1200, false},
      {"well inside one work area", {left}, 100, 100, 800, true},
      {"probe line exactly on the top edge counts", {left}, 100, -14, 800, true},
      {"probe line just above the top edge", {left}, 100, -14.000001, 800, false},
      {"probe line exactly on the bottom edge does not count", {left}, 100, 786, 800, false},
      {"probe line just above the bottom edge", {left}, 100, 785.999, 800, true},
      {"exactly 100 points on the work area", {left}, 900, 100, 1200, true},
      {"just short of 100 points", {left}, 900.5, 100, 1200, false},
      {"hanging off the left edge with 100 points left", {left}, -1100, 100, 1200, true},
      {"hanging off the left edge with 99 points left", {left}, -1101, 100, 1200, false},
      {"80 plus 80 points on two monitors is not enough", {left, right}, 920, 100, 160, false},
      {"50 points on the first monitor and 150 on the second", {left, right}, 950, 100, 200, true},
      {"the probe line misses the monitor it overlaps", {left, right}, 950, 50, 300, false},
      {"the monitor it was on is gone", {left}, 2500, 300, 1200, false},
      {"a narrow window needs its whole width: fully on", {left}, 940, 100, 60, true},
      {"a narrow window needs its whole width: 50 of 60 on", {left}, 950, 100, 60, false},
      {"a narrow window partly on the second monitor", {left, right}, 990, 200, 60, false},
      // A not-a-number width needs 100 points, and its right edge yields to
      // the work area's own right edge.
      {"not-a-number width well inside", {left}, 800, 100, NaN, true},
      {"not-a-number width near the right edge", {left}, 950, 100, NaN, false},
      {"infinite width counts what lies on the work area", {left}, 850, 100, INF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement::title_bar_reachable(c.areas, c.x, c.y, c.width), c.expected);
  }
}

TEST(Placement, FitKeepsTheInnerSizeWithinTheWorkAreaAndAboveTheMinimum) {
  struct Case {
    std::string name;
    double scale;
    std::uint32_t inner_w, inner_h, outer_w, outer_h;
    Rect area;
    Size expected_frame;
    Size expected_fitted;
    bool expected_resize;
  };
  // With a 28-point frame, the largest inner size on this work area is 1440 x (875 - 28) = 1440 x
  // 847.
  const Rect laptop{0, 25, 1440, 875};
  // Sizes are divided by the window's scale before comparing, and the frame is outer minus inner.
  // For the first case at scale 2: 2400 / 2 = 1200, and (1656 - 1600) / 2 = 28. In the case too
  // large on both axes, the frame is 4 x 30, so the fit is 1440 - 4 = 1436 by 875 - 30 = 845.
  const std::vector<Case> cases = {
      {"already fits: nothing to set", 2.0, 2400, 1600, 2400, 1656, laptop, {0, 28}, {1200, 800}, false},
      {"fits exactly: nothing to set", 1.0, 1440, 847, 1440, 875, laptop, {0, 28}, {1440, 847}, false},
      {"too large on both axes", 1.0, 3000, 2000, 3004, 2030, laptop, {4, 30}, {1436, 845}, true},
      {"too large on one axis only", 1.0, 1200, 2000, 1200, 2028, laptop, {0, 28}, {1200, 847}, true},
      {"work area too small: exactly the minimum", 1.0, 1600, 1000, 1600, 1028, Rect{0, 0, 1000, 600}, {0, 28},
       {1024, 640}, true},
      {"below the minimum grows to it", 1.0, 800, 500, 800, 528, laptop, {0, 28}, {1024, 640}, true},
      // The work area comes in its monitor's points; the window's own scale
      // only converts the window's sizes.
      {"mixed scales", 1.0, 1600, 1000, 1600, 1028, placement::work_area(0, 0, 2560, 1600, 2.0), {0, 28},
       {1280, 772}, true},
      {"fractional window scale", 1.5, 1800, 1200, 1800, 1242, laptop, {0, 28}, {1200, 800}, false},
      // A scale of zero makes every logical size not-a-number (0/0) or
      // infinite; the minNum/maxNum rule still yields a real size.
      {"scale zero with zero sizes", 0.0, 0, 0, 0, 0, laptop, {NaN, NaN}, {1024, 640}, true},
      {"not-a-number scale", NaN, 1200, 800, 1200, 828, laptop, {NaN, NaN}, {1024, 640}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fit fit = placement::fit(c.scale, {c.inner_w, c.inner_h}, {c.outer_w, c.outer_h}, c.area);
    // Not-a-number never compares equal, so EXPECT_EQ cannot match an expected not-a-number frame;
    // each field is checked with std::isnan instead.
    if (std::isnan(c.expected_frame.width)) {
      EXPECT_TRUE(std::isnan(fit.frame.width) && std::isnan(fit.frame.height));
    } else {
      EXPECT_EQ(fit.frame, c.expected_frame);
    }
    EXPECT_EQ(fit.fitted, c.expected_fitted);
    EXPECT_EQ(fit.resize, c.expected_resize);
  }
}

TEST(Placement, OuterSizeIsFramePlusFittedSize) {
  // The frame is 4 x 30, so the fitted size is 1436 x 870. Adding the frame back gives exactly the
  // 1440 x 900 work area, while the inner field keeps the requested size.
  const Fit fit = placement::fit(1.0, {3000, 2000}, {3004, 2030}, Rect{0, 0, 1440, 900});
  EXPECT_EQ(fit.inner, (Size{3000, 2000}));
  EXPECT_EQ(fit.outer(), (Size{1440, 900}));
}

TEST(Placement, LogicalPositionUsesTheWindowsScale) {
  // The scale divides both coordinates, so 201 / 2 = 100.5 keeps its half. The 32-bit extremes
  // come through unchanged as doubles.
  EXPECT_EQ(placement::logical_position({-300, 201}, 2.0), (Point{-150, 100.5}));
  EXPECT_EQ(placement::logical_position({INT32_MIN, INT32_MAX}, 1.0), (Point{-2147483648.0, 2147483647.0}));
}

TEST(Placement, RecentreOnlyWhenTheTitleBarIsOutOfReach) {
  const Rect primary{0, 0, 1920, 1080};
  const Rect secondary{1920, 0, 2560, 1400};
  struct Case {
    std::string name;
    Fit fit;
    Rect area;  // the chosen monitor's
    std::vector<Rect> areas;
    Point position;
    std::optional<Point> expected;
  };
  // frame 0 x 28 around the fitted size
  const Fit small{{1200, 800}, {0, 28}, {1200, 800}, false};
  const Fit minimum{{1600, 1000}, {0, 28}, {1024, 640}, true};
  // Centring: (1920 - 1200) / 2 = 360 and (1080 - 828) / 2 = 126. On the secondary area, 1920 +
  // (2560 - 1200) / 2 = 2600 and (1400 - 828) / 2 = 286. With the minimum fit, the outer size is
  // 1024 x 668, so a 1000 x 600 area gives (1000 - 1024) / 2 = -12 and (600 - 668) / 2 = -34.
  const std::vector<Case> cases = {
      {"reachable stays put", small, primary, {primary, secondary}, {100, 100}, std::nullopt},
      {"reachable on another monitor stays put", small, primary, {primary, secondary}, {2500, 400}, std::nullopt},
      {"monitor gone: centred on the chosen one", small, primary, {primary}, {3000, 200}, Point{360, 126}},
      {"centred on a work area with an offset", small, secondary, {secondary}, {-5000, 0}, Point{2600, 286}},
      {"title bar above every work area", small, primary, {primary, secondary}, {100, -20}, Point{360, 126}},
      // Larger than its work area: it overhangs by the same amount on each side.
      {"overhangs equally", minimum, Rect{0, 0, 1000, 600}, {Rect{0, 0, 1000, 600}}, {5000, 5000}, Point{-12, -34}},
      // Reachability is judged with the fitted outer width, not the old one:
      // 1600 wide it would keep 600 points on screen, 1024 wide only 24.
      {"judged with the fitted width", minimum, primary, {primary}, {-1000, 100}, Point{448, 206}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing value means the window keeps its position; otherwise the value is the new top-left
    // in points.
    EXPECT_EQ(placement::recentre(c.fit, c.area, c.areas, c.position), c.expected);
  }
}

}  // namespace
