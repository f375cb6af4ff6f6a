// The window-state service on the fake backend: reading at start-up,
// restoring into the created window, tracking, and writing at exit.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "shell/internal/window_state.h"
#include "support/test_support.h"
#include "window_state_test_support.h"

namespace {

using window_state_test::FileSizeLimit;
using window_state_test::names_in;
using window_state_test::read_text;
using window_state_test::write_text;

namespace fs = std::filesystem;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using shell::window_state::Record;
using shell::window_state::Records;
using shell::window_state::serialize;
namespace flags = shell::window_state_flags;

// The geometry commands a window received, in order.
std::vector<std::string> geometry_calls(const FakeWindow& w) {
  // Keeps the fake's call log in order, but only the entries that change geometry or show the
  // window, so queries the service makes along the way never appear in expectations.
  std::vector<std::string> out;
  for (const auto& c : w.calls) {
    // rfind starting at position 0 can only match at index 0, so this is a prefix test for "set_".
    if (c.rfind("set_", 0) == 0 || c == "show") out.push_back(c);
  }
  return out;
}

// The window every test opens: created at (40, 30), 1280 x 800 inside.
constexpr PhysicalPosition CREATED_AT{40, 30};
// Inner size; CREATED_AT, by contrast, is the outer position the fixture assigns after creation.
constexpr PhysicalSize CREATED_SIZE{1280, 800};
// Members in order: width, height, x, y, prev_x, prev_y, maximized, visible, decorated,
// fullscreen, as the file written in the first test shows. This is what the service records for
// "main" whenever nothing usable was remembered.
const Record CREATED_RECORD{1280, 800, 40, 30, 0, 0, false, true, true, false};

// A throwaway configuration folder and an app whose service reads it.
// Public: the tables' cases prepare it through a reference.
class WindowStateService : public ::testing::Test {
 public:
  void SetUp() override {
    // Every case, including each table row after TearDown and SetUp, gets a fresh temporary root;
    // the configuration folder below it is only a path and does not exist until given_file or a
    // row creates it.
    root_ = std::make_unique<test_support::TempFolder>();
    folder_ = root_->path() / "config" / "io.quorvantel.desktop";
    file_ = folder_ / ".window-state.json";
    app_ = std::make_unique<FakeApp>();
    // The service finds its file through this folder; one save row resets it so the app reports no
    // folder at all.
    app_->config_folder_ = folder_;
  }
  void TearDown() override {
    // The app is released before the temporary root holding its folder is removed; table rows call
    // TearDown then SetUp to start each row from a clean fixture.
    app_.reset();
    root_.reset();
  }

  void given_file(const std::string& text) {
    // SetUp leaves the folder absent, so its parents are created before the file is written.
    fs::create_directories(folder_);
    write_text(file_, text);
  }

  // Starts the service, creates "main" at the created geometry and runs the
  // restore. `before_restore` can break the window or the monitors first.
  std::shared_ptr<FakeWindow> open_main(std::uint32_t kept = flags::SIZE | flags::POSITION,
                                        const std::function<void(FakeApp&, FakeWindow&)>& before_restore = {}) {
    // Attaching before the window is created lets the service see the creation; the restore itself
    // only runs when the main queue is drained at the end.
    shell::window_state::attach(*app_, kept);
    shell::WebWindowDescription d;
    d.label = "main";
    // Created hidden; the restore cases check that no "show" follows, so the window stays as
    // created.
    d.visible = false;
    d.inner_size = {static_cast<double>(CREATED_SIZE.width), static_cast<double>(CREATED_SIZE.height)};
    auto created = app_->create_web_window(std::move(d));
    // EXPECT rather than ASSERT because gtest's fatal assertions return from the enclosing
    // function, which then needs a void return type.
    EXPECT_TRUE(created.ok());
    auto w = app_->window("main");
    // Set after creation but before the queued restore runs; the restore is where the created
    // geometry is queried, which is why a fault injected by before_restore can leave a default
    // record.
    w->position = CREATED_AT;
    // Runs after the service saw the creation but before the restore task, so faults hit the
    // restore itself.
    if (before_restore) before_restore(*app_, *w);
    // Drains every queued task: the restore and the reports of the moves and resizes it requested.
    app_->run_main_queue();
    return w;
  }

  // The Store's in-memory records, not the file; only the exit or a save puts them on disk.
  Records records() { return app_->lookup_state<shell::window_state::Store>()->records(); }
  // at() throws when there is no "main" record, which fails the case instead of comparing against
  // a default.
  Record main_record() { return records().at("main"); }

  std::unique_ptr<test_support::TempFolder> root_;
  fs::path folder_;
  fs::path file_;
  std::unique_ptr<FakeApp> app_;
};

// --- Start-up with nothing usable remembered ---------------------------------

TEST_F(WindowStateService, NoFileRecordsTheCreatedGeometryAndTheFirstExitWritesIt) {
  auto w = open_main();
  // With nothing remembered no geometry command is sent and the window is not shown.
  EXPECT_EQ(geometry_calls(*w), std::vector<std::string>{});
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(records(), (Records{{"main", CREATED_RECORD}}));

  // The folder did not exist; the exit creates it along with the file.
  app_->exit();
  // The written form: two-space indentation, the ten members in a fixed order, and no newline
  // after the last brace.
  EXPECT_EQ(read_text(file_),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1280,\n"
            "    \"height\": 800,\n"
            "    \"x\": 40,\n"
            "    \"y\": 30,\n"
            "    \"prev_x\": 0,\n"
            "    \"prev_y\": 0,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
}

TEST_F(WindowStateService, AnUnusableFileStartsEmptyAndIsReplacedAtExit) {
  struct Case {
    std::string name;
    std::function<void(WindowStateService&)> prepare;
  };
  // The record the ten members spell out, used only by the truncated not-JSON row.
  const Record valid{1000, 700, 300, 200, 0, 0, false, true, true, false};
  auto main_with = [](const std::string& members) { return "{\"main\": {" + members + "}}"; };
  // All ten members with valid values; each row below changes exactly one thing about this text or
  // about the file that holds it.
  const std::string ten =
      "\"width\": 1000, \"height\": 700, \"x\": 300, \"y\": 200, \"prev_x\": 0, \"prev_y\": 0, "
      "\"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false";
  // Each row leaves the service with nothing to restore, so every row expects the created geometry
  // to be recorded and then written.
  const std::vector<Case> cases = {
      {"no folder", [](auto&) {}},
      {"folder without the file", [](auto& t) { fs::create_directories(t.folder_); }},
      {"default record", [](auto& t) { t.given_file(serialize({{"main", Record{}}})); }},
      {"missing key", [&](auto& t) { t.given_file(main_with(ten.substr(0, ten.find(", \"fullscreen\"")))); }},
      {"negative width",
       [&](auto& t) { t.given_file(main_with("\"width\": -1000" + ten.substr(ten.find(", \"height\"")))); }},
      {"x beyond i32",
       [&](auto& t) {
         std::string s = ten;
         // Length 8 is the text "x": 300; the replacement 2147483648 is one above the largest
         // signed 32-bit value.
         s.replace(s.find("\"x\": 300"), 8, "\"x\": 2147483648");
         t.given_file(main_with(s));
       }},
      {"wrong type",
       [&](auto& t) {
         std::string s = ten;
         // Length 15 is "visible": true; a number where a boolean belongs makes the record
         // unusable.
         s.replace(s.find("\"visible\": true"), 15, "\"visible\": 1");
         t.given_file(main_with(s));
       }},
      {"duplicate key", [&](auto& t) { t.given_file(main_with(ten + ", \"width\": 1000")); }},
      {"not JSON", [&](auto& t) { t.given_file(serialize({{"main", valid}}).substr(0, 100)); }},
      {"not an object", [](auto& t) { t.given_file("[]"); }},
      // Not regular files: each would block, never end or be read whole. The
      // exit replaces the name itself with a regular file.
      {"a FIFO",
       [](auto& t) {
         fs::create_directories(t.folder_);
         ASSERT_EQ(::mkfifo(t.file_.c_str(), 0600), 0);
       }},
      {"a link to an endless device",
       [](auto& t) {
         fs::create_directories(t.folder_);
         fs::create_symlink("/dev/zero", t.file_);
       }},
      {"a valid record padded past the size cap",
       [&](auto& t) {
         std::string text = main_with(ten);
         // Spaces after the closing brace keep the JSON valid, so length is the only fault:
         // MAX_FILE_BYTES + 1 bytes in total.
         text.append(shell::window_state::MAX_FILE_BYTES + 1 - text.size(), ' ');
         t.given_file(text);
       }},
  };
  // The control: the same file, valid, is restored.
  {
    // The control shows main_with(ten) is accepted, so a row that starts empty does so because of
    // its one change.
    given_file(main_with(ten));
    auto w = open_main();
    // ASSERT stops the whole test here, since with a failing control no row's result would say
    // anything.
    ASSERT_EQ(geometry_calls(*w),
              (std::vector<std::string>{"set_outer_position_physical:300,200", "set_inner_size_physical:1000x700"}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the fixture so each row begins with its own empty root and a new app.
    TearDown();
    SetUp();
    c.prepare(*this);
    auto w = open_main();
    EXPECT_EQ(geometry_calls(*w), std::vector<std::string>{});
    EXPECT_EQ(records(), (Records{{"main", CREATED_RECORD}}));
    app_->exit();
    // symlink_status does not follow links, so this checks that the name itself became a regular
    // file, not that something was written through the FIFO or the link to /dev/zero.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    // Whatever stood at the path before, the content is now the created record.
    EXPECT_EQ(read_text(file_), serialize({{"main", CREATED_RECORD}}));
  }
}

TEST_F(WindowStateService, AFileOfExactlyTheSizeCapIsRead) {
  const Record remembered{1000, 700, 300, 200, 0, 0, false, true, true, false};
  std::string text = serialize({{"main", remembered}});
  // Newlines pad the file to exactly MAX_FILE_BYTES; together with the row above, which is one
  // byte longer and rejected, this pins the cap as inclusive.
  text.append(shell::window_state::MAX_FILE_BYTES - text.size(), '\n');
  given_file(text);
  auto w = open_main();
  EXPECT_EQ(geometry_calls(*w),
            (std::vector<std::string>{"set_outer_position_physical:300,200", "set_inner_size_physical:1000x700"}));
}

TEST_F(WindowStateService, ExtraKeysAreDroppedAndOtherLabelsWrittenBackUnchanged) {
  // Three labels in unsorted order: legacy with zero size, main with the unknown members zoom and
  // theme, and inspector with its members reversed and negative coordinates.
  given_file(
      "{\"legacy\": {\"width\": 0, \"height\": 0, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0,"
      " \"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false},"
      " \"main\": {\"zoom\": [1.25, {\"level\": 2}], \"width\": 1000, \"height\": 700, \"x\": 300, \"y\": 200,"
      " \"prev_x\": 5, \"prev_y\": 6, \"maximized\": false, \"visible\": true, \"decorated\": true,"
      " \"fullscreen\": false, \"theme\": \"dark\"},"
      " \"inspector\": {\"fullscreen\": true, \"decorated\": false, \"visible\": false, \"maximized\": true,"
      " \"prev_y\": -7, \"prev_x\": -8, \"y\": -1080, \"x\": -1920, \"height\": 480, \"width\": 640}}");
  // Only main has a window this run; legacy and inspector stay in the records as read.
  auto w = open_main();
  w->inner = {1100, 750};  // changed without an event: the exit re-reads it

  app_->exit();
  // Labels come out in name order, each with the ten members in the fixed order; zoom and theme
  // are gone, inspector and legacy are unchanged, and main has the re-read size with its
  // remembered position and prev values.
  EXPECT_EQ(read_text(file_),
            "{\n"
            "  \"inspector\": {\n"
            "    \"width\": 640,\n"
            "    \"height\": 480,\n"
            "    \"x\": -1920,\n"
            "    \"y\": -1080,\n"
            "    \"prev_x\": -8,\n"
            "    \"prev_y\": -7,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": true\n"
            "  },\n"
            "  \"legacy\": {\n"
            "    \"width\": 0,\n"
            "    \"height\": 0,\n"
            "    \"x\": 0,\n"
            "    \"y\": 0,\n"
            "    \"prev_x\": 0,\n"
            "    \"prev_y\": 0,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  },\n"
            "  \"main\": {\n"
            "    \"width\": 1100,\n"
            "    \"height\": 750,\n"
            "    \"x\": 300,\n"
            "    \"y\": 200,\n"
            "    \"prev_x\": 5,\n"
            "    \"prev_y\": 6,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
}

// --- Restoring ---------------------------------------------------------------

TEST_F(WindowStateService, RestoresOntoMonitorsByTheirFullBounds) {
  using shell::Monitor;
  // The third and fourth pairs differ from the full bounds (y 27, height 1053). The
  // bottom-right-corner row puts its corner at -999 + 1000 = 1, -699 + 700 = 1, inside the full
  // bounds but above y 27, so it relies on the full bounds.
  const Monitor primary{"primary", {0, 0}, {1920, 1080}, {0, 27}, {1920, 1053}, 1.0};
  const Monitor left_of{"left", {-1280, 0}, {1280, 1024}, {-1280, 0}, {1280, 1024}, 1.0};
  // Its bounds are compared in physical pixels whatever the scale, as the row with x 1920 shows.
  const Monitor right_of{"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1440}, 2.0};
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    Record remembered;
    std::vector<std::string> expected;
  };
  // A window is placed only if at least one corner lies on a monitor, with right and bottom edges
  // exclusive; otherwise only the size is set and the created position stays. Example: x -100 plus
  // width 2020 puts the right corners at 1920, past primary's last column 1919, so nothing is
  // placed; width 2019 gives 1919 and the position is set.
  const std::vector<Case> cases = {
      {"on the monitor", {primary}, {1000, 700, 300, 200, 0, 0}, {"set_outer_position_physical:300,200", "set_inner_size_physical:1000x700"}},
      {"monitor gone: size only, created position kept",
       {primary}, {1000, 700, 2200, 100, 0, 0}, {"set_inner_size_physical:1000x700"}},
      {"no monitors at all", {}, {1000, 700, 300, 200, 0, 0}, {"set_inner_size_physical:1000x700"}},
      {"only a top-left corner on a monitor", {primary}, {1000, 700, 1900, 1060, 0, 0},
       {"set_outer_position_physical:1900,1060", "set_inner_size_physical:1000x700"}},
      {"only a bottom-right corner on a monitor", {primary}, {1000, 700, -999, -699, 0, 0},
       {"set_outer_position_physical:-999,-699", "set_inner_size_physical:1000x700"}},
      // Spanning the whole monitor with both right corners exactly on its
      // right edge and the left ones off it: no corner counts.
      {"right edge exactly on the monitor's right edge", {primary}, {2020, 600, -100, 100, 0, 0},
       {"set_inner_size_physical:2020x600"}},
      {"right edge one pixel inside", {primary}, {2019, 600, -100, 100, 0, 0},
       {"set_outer_position_physical:-100,100", "set_inner_size_physical:2019x600"}},
      {"bottom edge exactly on the monitor's bottom edge", {primary}, {800, 1130, 100, -50, 0, 0},
       {"set_inner_size_physical:800x1130"}},
      {"left edge of the next monitor belongs to it", {primary, right_of}, {800, 600, 1920, 100, 0, 0},
       {"set_outer_position_physical:1920,100", "set_inner_size_physical:800x600"}},
      {"left edge of a monitor that is gone", {primary}, {800, 600, 1920, 100, 0, 0}, {"set_inner_size_physical:800x600"}},
      {"negative coordinates", {left_of, primary}, {800, 600, -1000, 50, 0, 0},
       {"set_outer_position_physical:-1000,50", "set_inner_size_physical:800x600"}},
      {"maximized restores the previous position", {primary}, {1000, 700, 0, 0, 120, 90, true},
       {"set_outer_position_physical:120,90", "set_inner_size_physical:1000x700"}},
      {"maximized, tested by x and y, which lie off every monitor", {primary}, {1000, 700, 5000, 0, 120, 90, true},
       {"set_inner_size_physical:1000x700"}},
      {"far off and huge: no overflow", {primary}, {4294967295u, 4294967295u, 2147483647, 2147483647, 0, 0},
       {"set_inner_size_physical:4.29497e+09x4.29497e+09"}},
      {"only the size is non-default", {primary}, {1000, 700, 0, 0, 0, 0},
       {"set_outer_position_physical:0,0", "set_inner_size_physical:1000x700"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // In the huge row, 2147483647 plus 4294967295 exceeds both 32-bit ranges, yet the expectation
    // is that no corner is found and only the size is set.
    app_->monitors = c.monitors;
    // For a maximized record the position applied is prev_x, prev_y, but whether any is applied
    // depends on x and y: with x 5000 nothing is placed although 120, 90 lies on primary.
    given_file(serialize({{"main", c.remembered}}));
    auto w = open_main();
    EXPECT_EQ(geometry_calls(*w), c.expected);
    EXPECT_FALSE(w->visible);
    // The restore's own geometry changes are not tracked as moves or resizes.
    EXPECT_EQ(main_record(), c.remembered);
  }
}

TEST_F(WindowStateService, AFailedRestoreStepEndsTheRestoreSilently) {
  struct Case {
    std::string name;
    std::function<void(FakeApp&, FakeWindow&)> fault;
    std::vector<std::string> expected;
  };
  // The rows show the order of steps: monitors are listed first, then the position is set, then
  // the size, and a failure stops the restore there. A failed set leaves no entry in the log, so a
  // failed position leaves it empty and a failed size leaves only the position.
  const std::vector<Case> cases = {
      {"listing monitors fails", [](FakeApp& a, FakeWindow&) { a.fail_monitor_queries = true; }, {}},
      {"setting the position fails",
       [](FakeApp&, FakeWindow& w) { w.failing.insert("set_outer_position_physical"); }, {}},
      {"setting the size fails", [](FakeApp&, FakeWindow& w) { w.failing.insert("set_inner_size_physical"); },
       {"set_outer_position_physical:300,200"}},
  };
  // Non-zero prev values would reveal it if a failure made the service rewrite the record from the
  // window.
  const Record remembered{1000, 700, 300, 200, 7, 9, false, true, true, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    given_file(serialize({{"main", remembered}}));
    auto w = open_main(flags::SIZE | flags::POSITION, c.fault);
    EXPECT_EQ(geometry_calls(*w), c.expected);
    // The remembered record stays as read; a failed restore neither drops it nor replaces it with
    // the created geometry.
    EXPECT_EQ(main_record(), remembered);
  }
}

TEST_F(WindowStateService, AFailedQueryOfTheCreatedWindowLeavesADefaultRecord) {
  // The two queries the service makes of the created window; either one failing alone is enough.
  for (const char* op : {"inner_size", "outer_position"}) {
    SCOPED_TRACE(op);
    TearDown();
    SetUp();
    // The fault is injected before the restore task runs, which is when these queries happen.
    auto w = open_main(flags::SIZE | flags::POSITION, [&](FakeApp&, FakeWindow& win) { win.failing.insert(op); });
    // A default Record, not the created one: nothing was learned about the window.
    EXPECT_EQ(records(), (Records{{"main", Record{}}}));
    // Tracking then fills it in.
    w->failing.clear();
    // The faults are cleared first so the resize's own size query succeeds.
    w->user_resize({900, 600});
    // Only the size comes from the resize; x, y and prev stay at the default's 0.
    EXPECT_EQ(main_record(), (Record{900, 600, 0, 0, 0, 0}));
  }
}

TEST_F(WindowStateService, OnlyTheEnabledPartsAreRestoredTrackedAndWritten) {
  const Record remembered{1000, 700, 300, 200, 7, 9, false, true, true, false};
  given_file(serialize({{"main", remembered}}));
  // Only SIZE is kept, so only the size is restored.
  auto w = open_main(flags::SIZE);
  EXPECT_EQ(geometry_calls(*w), std::vector<std::string>{"set_inner_size_physical:1000x700"});
  // With POSITION off this move is not tracked: x, y stay 300, 200 and prev 7, 9, while the resize
  // is tracked.
  w->user_move({500, 400});
  w->user_resize({1200, 900});
  EXPECT_EQ(main_record(), (Record{1200, 900, 300, 200, 7, 9}));
  app_->exit();
  // Read back with the service's own parser so the check is on values, not on text.
  auto written = shell::window_state::parse_file(read_text(file_));
  ASSERT_TRUE(written.ok());
  // The remembered position survives in the file even though the window was never placed there.
  EXPECT_EQ(written->at("main"), (Record{1200, 900, 300, 200, 7, 9}));
}

// The window system applies the restore's requests, and reports them, only
// after the restore returned; the record must not take them for moves.
TEST_F(WindowStateService, AMaximizedRecordRestoresTheSamePositionRunAfterRun) {
  // Maximized with prev 100, 50: the restore places the window at prev, not at x, y.
  Record remembered{1000, 700, 300, 200, 100, 50, true, true, true, false};
  // The exit re-reads the window's place; what the restore uses stays.
  const Record written{1000, 700, 100, 50, 100, 50, true, true, true, false};
  given_file(serialize({{"main", remembered}}));
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A new app on the same folder plays a restart; the temporary root and the file survive
    // because TearDown is not called.
    app_ = std::make_unique<FakeApp>();
    app_->config_folder_ = folder_;
    auto w = open_main();
    EXPECT_EQ(geometry_calls(*w),
              (std::vector<std::string>{"set_outer_position_physical:100,50", "set_inner_size_physical:1000x700"}));
    // The window did reach 100, 50, yet the next line expects x 300, 200 and prev 100, 50 still;
    // taking the arrival as a move would have made x 100, 50 and prev 300, 200.
    ASSERT_EQ(w->position, (PhysicalPosition{100, 50}));  // the requests did arrive
    EXPECT_EQ(main_record(), remembered);
    app_->exit();
    // x and y become the re-read 100, 50 while prev and maximized stay, so the next run's restore
    // again uses prev 100, 50.
    EXPECT_EQ(read_text(file_), serialize({{"main", written}}));
    // Runs 2 and 3 start from the written record; since its prev is still 100, 50, each run places
    // the window in the same spot and writes the same file.
    remembered = written;
  }
}

TEST_F(WindowStateService, TheRestoresLateReportsAreIgnoredAndTheUsersOwnTracked) {
  const Record remembered{1000, 700, 300, 200, 7, 9, false, true, true, false};
  using Step = std::function<void(FakeApp&, FakeWindow&)>;
  // The restore's requests still queued when `steps` begin: its move, then
  // its resize.
  const Step position_arrives = [](FakeApp& a, FakeWindow&) { ASSERT_TRUE(a.run_one_main_task()); };
  const Step size_arrives = position_arrives;
  const auto user_move = [](std::int32_t x, std::int32_t y) {
    return Step([=](FakeApp&, FakeWindow& w) { w.user_move({x, y}); });
  };
  const auto user_resize = [](std::uint32_t wd, std::uint32_t h) {
    return Step([=](FakeApp&, FakeWindow& w) { w.user_resize({wd, h}); });
  };
  // A backend that reports the same geometry once more (as when the window
  // is mapped).
  const auto reported_again = [](shell::WindowEvent e) {
    // Re-sends an event without changing geometry; it must not be taken for a user change.
    return Step([=](FakeApp& a, FakeWindow& w) { a.notify_window_event(w, e); });
  };
  // Set on the fake window before either report arrives; the rounded-report rows depend on it.
  const Step at_scale_2 = [](FakeApp&, FakeWindow& w) { w.scale = 2.0; };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Record expected;
  };
  // A report counts as the restore's own only while it matches the request. A user move to 500,
  // 400 shifts the restored 300, 200 into prev; at scale 2 a report at 301, 201 still matches 300,
  // 200, but 302, 200 is a move.
  const std::vector<Case> cases = {
      {"both arrive", {position_arrives, size_arrives}, remembered},
      {"both arrive and are reported again",
       {position_arrives, size_arrives, reported_again(shell::WindowEvent::Moved),
        reported_again(shell::WindowEvent::Resized)},
       remembered},
      {"a user's move right after start-up", {position_arrives, size_arrives, user_move(500, 400)},
       {1000, 700, 500, 400, 300, 200}},
      {"a user's resize right after start-up", {position_arrives, size_arrives, user_resize(1200, 800)},
       {1200, 800, 300, 200, 7, 9}},
      {"a user's move before the resize arrives", {position_arrives, user_move(500, 400), size_arrives},
       {1000, 700, 500, 400, 300, 200}},
      // Once moved away, the restored place is an ordinary one again.
      {"moved away and back",
       {position_arrives, size_arrives, user_move(500, 400), user_move(300, 200)},
       {1000, 700, 300, 200, 500, 400}},
      {"a resize away and back",
       {position_arrives, size_arrives, user_resize(1200, 800), user_resize(1000, 700)},
       {1000, 700, 300, 200, 7, 9}},
      // A backend working in logical units reports a physical value
      // rounded to them; that is still the request.
      {"the request reported rounded at scale 2",
       {at_scale_2, position_arrives, size_arrives, user_move(301, 201), user_resize(1001, 699)},
       remembered},
      {"at scale 2, two pixels off is a move", {at_scale_2, position_arrives, size_arrives, user_move(302, 200)},
       {1000, 700, 302, 200, 300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    given_file(serialize({{"main", remembered}}));
    shell::window_state::attach(*app_, flags::SIZE | flags::POSITION);
    shell::WebWindowDescription d;
    d.label = "main";
    d.visible = false;
    ASSERT_TRUE(app_->create_web_window(std::move(d)).ok());
    auto w = app_->window("main");
    w->position = CREATED_AT;
    // The first main task is the restore; it leaves the two reports of its requests queued for the
    // steps to deliver.
    ASSERT_TRUE(app_->run_one_main_task());  // the restore
    ASSERT_EQ(app_->queued_tasks(), 2u);
    EXPECT_EQ(main_record(), remembered);
    for (const auto& step : c.steps) step(*app_, *w);
    // Every row delivers both reports, so none is left to arrive after the check.
    EXPECT_EQ(app_->queued_tasks(), 0u);
    EXPECT_EQ(main_record(), c.expected);
  }
}

// --- Tracking ----------------------------------------------------------------

TEST_F(WindowStateService, TracksMovesAndResizesOnlyWhenTheyAreTheUsersOwn) {
  using Step = std::function<void(FakeWindow&)>;
  // user_move and user_resize raise the events the service tracks; the state steps below only flip
  // fields that the service queries when an event arrives.
  const auto move = [](std::int32_t x, std::int32_t y) { return Step([=](FakeWindow& w) { w.user_move({x, y}); }); };
  const auto resize = [](std::uint32_t wd, std::uint32_t h) {
    return Step([=](FakeWindow& w) { w.user_resize({wd, h}); });
  };
  const Step minimize = [](FakeWindow& w) { w.minimized = true; };
  const Step unminimize = [](FakeWindow& w) { w.minimized = false; };
  const Step maximize = [](FakeWindow& w) { w.maximized = true; };
  const Step unmaximize = [](FakeWindow& w) { w.maximized = false; };
  const Step enter_full_screen = [](FakeWindow& w) { w.fullscreen = true; };
  const Step leave_full_screen = [](FakeWindow& w) { w.fullscreen = false; };
  // Makes the named query fail on the fake from then on.
  const auto fail = [](const char* op) { return Step([=](FakeWindow& w) { w.failing.insert(op); }); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Record expected;
  };
  // A move shifts the old x, y into prev; moves while minimized or full screen and resizes while
  // minimized, maximized or full screen are dropped, while a move when maximized is kept. A failed
  // state query counts as false, and a failed geometry query drops the event.
  const std::vector<Case> cases = {
      {"move", {move(300, 200)}, {1280, 800, 300, 200, 40, 30}},
      {"two moves keep the one before the latest", {move(300, 200), move(-50, 10)}, {1280, 800, -50, 10, 300, 200}},
      {"resize", {resize(1000, 700)}, {1000, 700, 40, 30, 0, 0}},
      {"iconified window's off-screen position", {minimize, move(-32000, -32000)}, CREATED_RECORD},
      {"resize while minimized", {minimize, resize(160, 28)}, CREATED_RECORD},
      {"restored from the dock", {minimize, move(-32000, -32000), unminimize, move(40, 30)},
       {1280, 800, 40, 30, 40, 30}},
      {"maximizing: its move is tracked, its resize is not", {maximize, move(0, 27), resize(1920, 1053)},
       {1280, 800, 0, 27, 40, 30}},
      {"resize while maximized", {maximize, resize(1920, 1053)}, CREATED_RECORD},
      {"resize after unmaximizing", {maximize, resize(1920, 1053), unmaximize, resize(1100, 760)},
       {1100, 760, 40, 30, 0, 0}},
      {"full screen: neither its move nor its resize is tracked",
       {enter_full_screen, move(0, 0), resize(1920, 1080)}, CREATED_RECORD},
      {"after leaving full screen the user's own moves count again",
       {enter_full_screen, move(0, 0), resize(1920, 1080), leave_full_screen, move(300, 200), resize(1100, 760)},
       {1100, 760, 300, 200, 40, 30}},
      {"a failed full-screen query counts as windowed", {fail("is_fullscreen"), move(300, 200), resize(900, 600)},
       {900, 600, 300, 200, 40, 30}},
      {"a failed minimized query counts as not minimized", {fail("is_minimized"), move(300, 200), resize(900, 600)},
       {900, 600, 300, 200, 40, 30}},
      {"a failed maximized query counts as not maximized", {fail("is_maximized"), resize(900, 600)},
       {900, 600, 40, 30, 0, 0}},
      {"a failed position query drops the move", {fail("outer_position"), move(300, 200)}, CREATED_RECORD},
      {"a failed size query drops the resize", {fail("inner_size"), resize(900, 600)}, CREATED_RECORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto w = open_main();
    // In the dock row the move to -32000 is dropped while minimized, so the later move to 40, 30
    // shifts the created 40, 30 into prev and the record ends 1280, 800, 40, 30, 40, 30.
    for (const auto& step : c.steps) step(*w);
    EXPECT_EQ(main_record(), c.expected);
  }
}

TEST_F(WindowStateService, ACloseRequestRereadsTheWindow) {
  auto w = open_main();
  w->user_move({300, 200});
  // Changes that the backend did not report.
  w->inner = {1111, 777};
  w->position = {310, 210};
  // The close request re-reads size and position, giving 1111 x 777 at 310, 210, while prev stays
  // 40, 30 from the tracked move instead of taking 300, 200.
  w->request_close();
  EXPECT_EQ(main_record(), (Record{1111, 777, 310, 210, 40, 30}));
}

// --- Writing -----------------------------------------------------------------

TEST_F(WindowStateService, TheExitRefreshesOnlyWindowsInAStateWorthComingBackTo) {
  using Change = std::function<void(FakeWindow&)>;
  struct Case {
    std::string name;
    Change at_exit;
    std::optional<Record> written;  // none: the old file stays
  };
  // The exit re-reads only a window that is neither maximized, full screen nor minimized;
  // otherwise the tracked record is written. A zero width keeps the tracked size but takes the
  // position, and a failed query fails the whole save.
  const std::vector<Case> cases = {
      {"plain window re-read",
       [](FakeWindow& w) {
         w.inner = {1111, 777};
         w.position = {310, 210};
       },
       Record{1111, 777, 310, 210, 40, 30}},
      {"maximized at exit keeps what was tracked",
       [](FakeWindow& w) {
         w.maximized = true;
         w.inner = {1920, 1053};
         w.position = {0, 27};
       },
       Record{1000, 700, 300, 200, 40, 30}},
      {"full screen at exit keeps what was tracked",
       [](FakeWindow& w) {
         w.fullscreen = true;
         w.inner = {1920, 1080};
         w.position = {0, 0};
       },
       Record{1000, 700, 300, 200, 40, 30}},
      {"minimized at exit keeps what was tracked",
       [](FakeWindow& w) {
         w.minimized = true;
         w.position = {-32000, -32000};
       },
       Record{1000, 700, 300, 200, 40, 30}},
      {"an empty size is not stored, the position is",
       [](FakeWindow& w) {
         w.inner = {0, 777};
         w.position = {310, 210};
       },
       Record{1000, 700, 310, 210, 40, 30}},
      {"a failed maximized query fails the save", [](FakeWindow& w) { w.failing.insert("is_maximized"); },
       std::nullopt},
      {"a failed size query fails the save", [](FakeWindow& w) { w.failing.insert("inner_size"); }, std::nullopt},
  };
  // The file on disk before each row; the rows whose save fails expect it unchanged.
  const std::string old_file = serialize({{"main", CREATED_RECORD}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    given_file(old_file);
    auto w = open_main();
    // The old file holds the created geometry; give the window a history.
    w->user_move({300, 200});
    w->user_resize({1000, 700});
    c.at_exit(*w);
    app_->exit();
    if (c.written) {
      EXPECT_EQ(read_text(file_), serialize({{"main", *c.written}}));
    } else {
      EXPECT_EQ(read_text(file_), old_file);
    }
  }
}

TEST_F(WindowStateService, AFailedSaveLeavesTheOldFileInPlace) {
  using shell::window_state::SaveError;
  struct Case {
    std::string name;
    std::function<void(WindowStateService&)> prepare;
    SaveError expected;
    bool needs_permissions = false;  // root ignores folder permissions
  };
  const std::string old_file = serialize({{"main", Record{1000, 700, 300, 200, 0, 0}}});
  // Each row breaks one step of saving and names the SaveError that the direct save returns;
  // afterwards the folder's listing and the old file must be unchanged.
  const std::vector<Case> cases = {
      {"folder not writable",
       [](auto& t) { fs::permissions(t.folder_, fs::perms::owner_read | fs::perms::owner_exec); },
       SaveError::CreateTemporary, true},
      {"the path is a folder",
       [](auto& t) {
         fs::remove(t.file_);
         fs::create_directory(t.file_);
       },
       SaveError::Replace},
      {"the configuration folder cannot be created",
       [](auto& t) {
         fs::remove_all(t.root_->path() / "config");
         write_text(t.root_->path() / "config", "a file where a folder belongs");
       },
       SaveError::CreateFolder},
      {"no configuration folder", [](auto& t) { t.app_->config_folder_.reset(); }, SaveError::NoConfigFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root can write into a folder without write permission, so this row would not fail there.
    if (c.needs_permissions && ::geteuid() == 0) {
      std::cout << "[ skipped  ] " << c.name << ": running as root\n";
      continue;
    }
    TearDown();
    SetUp();
    given_file(old_file);
    auto w = open_main();
    w->user_resize({640, 480});
    c.prepare(*this);
    // In the row where the folder cannot be created it is gone, so there is nothing to list.
    const bool had_folder = fs::is_directory(folder_);
    const auto before = had_folder ? names_in(folder_) : std::vector<std::string>{};
    // Saving directly returns the error; the exit that follows saves too, and the checks after it
    // cover both attempts.
    auto saved = app_->lookup_state<shell::window_state::Store>()->save();
    app_->exit();
    std::error_code ec;
    // Gives the owner full rights back, ignoring the error when the folder is missing, so its
    // contents can be removed with the temporary root.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ec);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.expected);
    if (had_folder) {
      // The same names before and after: no temporary or partial file is left beside the old one.
      EXPECT_EQ(names_in(folder_), before);
    }
    // In the row with a folder at the file's path there is no text to compare.
    if (fs::is_regular_file(file_)) {
      EXPECT_EQ(read_text(file_), old_file);
    }
  }

  SCOPED_TRACE("disk full");
  TearDown();
  SetUp();
  given_file(old_file);
  auto w = open_main();
  w->user_resize({640, 480});
  {
    // While this limit is in scope the exit cannot write even half of the old file's length, so
    // the save fails partway.
    FileSizeLimit limit(old_file.size() / 2);
    app_->exit();
  }
  EXPECT_EQ(read_text(file_), old_file);
  // Only the old file remains; nothing written partway is left behind.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{".window-state.json"});
}

TEST_F(WindowStateService, TheFileIsReadOnceAtStartUp) {
  given_file(serialize({{"main", Record{1000, 700, 300, 200, 0, 0}}}));
  // The file is read here, before any window exists.
  shell::window_state::attach(*app_, flags::SIZE | flags::POSITION);
  // A change on disk after start-up neither reaches the window nor survives
  // the exit.
  write_text(file_, serialize({{"main", Record{500, 400, 10, 10, 0, 0}}, {"other", Record{1, 1, 1, 1, 1, 1}}}));
  shell::WebWindowDescription d;
  d.label = "main";
  d.visible = false;
  ASSERT_TRUE(app_->create_web_window(std::move(d)).ok());
  app_->run_main_queue();
  // The restore uses the record read at attach, not the 500 x 400 now on disk.
  EXPECT_EQ(geometry_calls(*app_->window("main")),
            (std::vector<std::string>{"set_outer_position_physical:300,200", "set_inner_size_physical:1000x700"}));
  app_->exit();
  // The exit writes only what was read and tracked: "other" from the later file is not merged in,
  // and the main record replaces the one on disk.
  EXPECT_EQ(read_text(file_), serialize({{"main", Record{1000, 700, 300, 200, 0, 0}}}));
}

}  // namespace
