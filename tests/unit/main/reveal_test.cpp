// The one-time reveal: whichever trigger comes first, and the fitting and
// centring carried out through the shell.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main_fixture.h"

namespace main_::testing {
namespace {

using shell::Monitor;
using shell::PageLoadEvent;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using Strings = std::vector<std::string>;

// The start page's address; its first Started load triggers the reveal in these tests.
constexpr const char* START_PAGE = "qvlocal://localhost/index.html";

// A monitor whose work area equals its full area, so only position, size and scale vary between
// cases.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return Monitor{"m", {x, y}, {w, h}, {x, y}, {w, h}, scale};
}

class Reveal : public MainWindowTest {};

// The first Started load shows and focuses the window. The reveal happens once, so a window later
// moved off screen is left alone by further loads and by the fallback.
TEST_F(Reveal, FirstPageLoadRevealsAndNothingLaterDoesAgain) {
  EXPECT_FALSE(window->visible);
  window->fire_page_load(START_PAGE, PageLoadEvent::Started);
  EXPECT_EQ(window->calls, (Strings{"show", "focus"}));
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);

  // Moved off screen afterwards: later loads and the fallback leave it be.
  window->position = PhysicalPosition{9000, 9000};
  window->fire_page_load("https://app.quorvantel.io/", PageLoadEvent::Started);
  fallback_elapses();
  EXPECT_EQ(window->calls, (Strings{"show", "focus"}));
}

// A Finished load of the app page does not reveal; the fallback does, and the start page's load
// afterwards adds nothing.
TEST_F(Reveal, FallbackRevealsWhenNoPageLoadCameFirst) {
  window->fire_page_load("https://app.quorvantel.io/", PageLoadEvent::Finished);
  EXPECT_FALSE(window->visible);
  fallback_elapses();
  EXPECT_EQ(window->calls, (Strings{"show", "focus"}));
  window->fire_page_load(START_PAGE, PageLoadEvent::Started);
  EXPECT_EQ(window->calls, (Strings{"show", "focus"}));
}

// With the main loop stopped, the task the fallback posts never runs and the window stays hidden.
TEST_F(Reveal, FallbackAfterTheLoopEndedDoesNothing) {
  app->stop_main_loop();
  fallback_elapses();
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(window->calls.empty());
}

struct FitRow {
  const char* name;
  std::vector<Monitor> monitors;
  PhysicalSize inner;
  PhysicalSize frame;
  PhysicalPosition position;
  double scale;
  Strings calls;
};

// Inner height is capped at the work-area height minus the title-bar height, e.g. 1050 - 28 =
// 1022, and sizes never go below 1024 x 640. Centring uses half the difference of work area and
// outer size: (800 - 1024) / 2 = -112, (600 - 668) / 2 = -34. A window stays put when its probe
// line, half the title bar down, is on a work area; -14 + 14 = 0 is on the top edge, but 1036 + 14
// = 1050 is past the bottom, giving 240,61.
TEST_F(Reveal, FitsAndCentresThroughTheShell) {
  const Monitor full_hd{"hd", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1050}, 1.0};
  // In the shared cases the width becomes 1200, so the window spans x 1140 to 2340: 60 points on
  // the first monitor, and 80 or 100 on the second as it starts at 2260 or 2240. Only 100 keeps
  // the place; otherwise the window is centred on the first at y (1000 - 928) / 2 = 36. At monitor
  // scale 2 the 1600-pixel work area gives 800 points, 772 after the title bar.
  const FitRow rows[] = {
      {"already fits", {full_hd}, {1440, 900}, {0, 28}, {100, 100}, 1.0, {"show", "focus"}},
      {"remembered size larger than the work area", {full_hd}, {2400, 1600}, {0, 28}, {0, 0}, 1.0,
       {"set_inner_size:1920x1022", "show", "focus"}},
      // Never below 1024 x 640; centred with equal overhang on both sides,
      // on the primary monitor since the window lies on none.
      {"work area too small, title bar on no monitor", {monitor(0, 0, 800, 600)}, {1440, 900}, {0, 28},
       {5000, 5000}, 1.0, {"set_inner_size:1024x640", "set_outer_position:-112,-34", "show", "focus"}},
      // 60 points on one work area and 80 on the other are never added up.
      {"title bar shared, under 100 on each", {monitor(0, 0, 1200, 1000), monitor(2260, 0, 1920, 1080)},
       {1440, 900}, {0, 28}, {1140, 100}, 1.0, {"set_inner_size:1200x900", "set_outer_position:0,36", "show", "focus"}},
      {"title bar shared, 100 on one", {monitor(0, 0, 1200, 1000), monitor(2240, 0, 1920, 1080)}, {1440, 900},
       {0, 28}, {1140, 100}, 1.0, {"set_inner_size:1200x900", "show", "focus"}},
      {"probe line on the work area's top edge", {full_hd}, {1440, 900}, {0, 28}, {100, -14}, 1.0,
       {"show", "focus"}},
      {"probe line on the work area's bottom edge", {full_hd}, {1440, 900}, {0, 28}, {100, 1036}, 1.0,
       {"set_outer_position:240,61", "show", "focus"}},
      // The work area is divided by the monitor's scale, the window's sizes
      // by the window's.
      {"monitor at scale 2, window at scale 1", {monitor(0, 0, 2560, 1600, 2.0)}, {1440, 900}, {0, 28}, {100, 100},
       1.0, {"set_inner_size:1280x772", "show", "focus"}},
      {"both at scale 2", {Monitor{"hi", {0, 0}, {3840, 2160}, {0, 0}, {3840, 2100}, 2.0}}, {2880, 1800}, {0, 56},
       {200, 200}, 2.0, {"show", "focus"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh application for each row, as a window reveals only once.
    auto fresh = std::make_shared<FakeApp>();
    fresh->register_state(std::make_shared<sign_in::GoogleSignIn>());
    fresh->monitors = row.monitors;
    FallbackControl fallback;
    fallback.install(*fresh);
    ASSERT_TRUE(open_main_window(*fresh).ok());
    fresh->run_main_queue();
    auto w = fresh->window("main");
    w->inner = row.inner;
    w->frame = row.frame;
    w->position = row.position;
    w->scale = row.scale;
    w->fire_page_load(START_PAGE, PageLoadEvent::Started);
    EXPECT_EQ(w->calls, row.calls);
    EXPECT_TRUE(w->visible);
    // Joins the fallback thread before this row's application goes away.
    fallback.finish();
  }
}

struct FailureRow {
  const char* failing;
  Strings calls;
};

// Any failed query or size change ends the fitting there; the window is
// still shown and focused.
TEST_F(Reveal, FailuresSkipToShowingAndFocusing) {
  const FailureRow rows[] = {
      {"current_monitor", {"show", "focus"}},
      {"main_monitor", {"show", "focus"}},
      {"no monitor at all", {"show", "focus"}},
      {"scale_factor", {"show", "focus"}},
      {"inner_size", {"show", "focus"}},
      {"outer_size", {"show", "focus"}},
      {"set_inner_size", {"show", "focus"}},
      {"outer_position", {"set_inner_size:1920x1022", "show", "focus"}},
      {"list_monitors", {"set_inner_size:1920x1022", "show", "focus"}},
      {"set_outer_position", {"set_inner_size:1920x1022", "show", "focus"}},
      {"show", {"set_inner_size:1920x1022", "set_outer_position:0,0", "focus"}},
      {"nothing", {"set_inner_size:1920x1022", "set_outer_position:0,0", "show", "focus"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failing);
    auto fresh = std::make_shared<FakeApp>();
    fresh->register_state(std::make_shared<sign_in::GoogleSignIn>());
    FallbackControl fallback;
    fallback.install(*fresh);
    ASSERT_TRUE(open_main_window(*fresh).ok());
    fresh->run_main_queue();
    auto w = fresh->window("main");
    // Too large and on no monitor: left alone, it would be resized and moved.
    w->inner = {2400, 1600};
    w->position = {5000, 5000};
    const std::string failing = row.failing;
    // The window still reports its monitor through the override while the application's monitor
    // queries fail.
    if (failing == "main_monitor") {
      fresh->fail_monitor_queries = true;
      w->monitor_override = std::optional<Monitor>(fresh->monitors[0]);
    } else if (failing == "list_monitors") {
      fresh->fail_list_monitors = true;
    } else if (failing == "no monitor at all") {
      // No monitors and no primary one leave nothing to fit against.
      fresh->monitors.clear();
      fresh->main_monitor_index.reset();
    } else {
      // Any other name makes that one window call fail.
      w->failing.insert(failing);
    }
    w->fire_page_load(START_PAGE, PageLoadEvent::Started);
    EXPECT_EQ(w->calls, row.calls);
    fallback.finish();
  }
}

}  // namespace
}  // namespace main_::testing
