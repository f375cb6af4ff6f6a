// The main window as it is created, and its two document-start scripts run
// against a small stand-in of the page (under Node.js, when installed).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "compiled_settings.h"
#include "main_fixture.h"
#include "support/page_runner.h"

namespace main_::testing {
namespace {

using Strings = std::vector<std::string>;

// Each test starts from the fixture's main window, opened with the fallback seams installed and
// the window-state task already run.
class MainWindow : public MainWindowTest {};

TEST_F(MainWindow, IsCreatedHiddenWithItsSettingsHooksAndScripts) {
  const shell::WebWindowDescription& d = window->description();
  EXPECT_EQ(d.label, "main");
  EXPECT_EQ(d.start_url, "index.html");
  EXPECT_EQ(d.title, "Quorvantel");
  EXPECT_EQ(d.inner_size, (shell::LogicalSize{1440, 900}));
  EXPECT_EQ(d.min_inner_size, (shell::LogicalSize{1024, 640}));
  EXPECT_FALSE(d.visible);
  EXPECT_EQ(d.theme, shell::Theme::Dark);
  EXPECT_TRUE(d.transparent_title_bar);
  EXPECT_TRUE(d.hidden_title);
  EXPECT_EQ(d.window_background, (shell::Rgba{8, 9, 10, 255}));
  EXPECT_EQ(d.web_view_background, (shell::Rgba{8, 9, 10, 255}));
  EXPECT_TRUE(d.navigation_hook && d.page_load_hook && d.new_window_hook && d.download_requested &&
              d.download_finished);
  // The first script handles the fragment hand-off and the second the context menu; the tests
  // below pick them by these indices.
  ASSERT_EQ(d.document_start_scripts.size(), 2u);
  EXPECT_NE(d.document_start_scripts[0].find("hashchange"), std::string::npos);
  EXPECT_NE(d.document_start_scripts[1].find("contextmenu"), std::string::npos);
  EXPECT_FALSE(window->visible);
  // Opening the window starts exactly one reveal-fallback thread, and the window stays hidden
  // until a reveal.
  EXPECT_EQ(control.started(), 1u);
}

// A failed window creation is returned as a WindowCreation error before any fallback thread
// starts, and it leaves no window labelled "main".
TEST(MainWindowCreation, AFailureIsReturnedAndStartsNoThread) {
  FakeApp app;
  app.fail_window_creation = true;
  FallbackControl control;
  control.install(app);
  auto opened = open_main_window(app);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, shell::ErrorKind::WindowCreation);
  EXPECT_EQ(control.started(), 0u);
  EXPECT_EQ(app.find_window("main"), nullptr);
}

using qv_test::run_pages;

// Turns text into a JavaScript string literal, so fragments and hosts are embedded in the page
// code as data.
std::string js(const std::string& text) { return qv_test::js_string(text); }

// The app's host name from the compiled settings; the scripts act only on pages with exactly this
// host.
const std::string APP_HOST(compiled_settings::RECORD.app_host);

// One page run: the fragment and host the page starts with, whether it is the top window, and the
// calls expected in the log, in order.
struct HandOffRow {
  const char* name;
  std::string fragment;
  std::string host;
  bool top;
  Strings log;
};

// On a top-level page of the app host, the script listens for hashchange with capture. When the
// fragment ends in /edit/<id>/open, with an optional final slash, it replaces the fragment with
// the route minus "/open" and sends the original fragment to /__open-in-browser. The rows with an
// empty log show that on another host or in a frame no listener is added at all.
TEST_F(MainWindow, EditorHandOffScriptSendsTheEditorRouteToTheBrowser) {
  const std::string& script = window->description().document_start_scripts[0];
  const Strings listening = {"listen:hashchange:true"};
  // Expected log of a hand-off: the listener, the trimmed fragment kept in the window, then the
  // browser request carrying the full fragment.
  auto handed = [&](const std::string& kept, const std::string& fragment) {
    return Strings{"listen:hashchange:true", "replace:" + kept, "assign:/__open-in-browser" + fragment};
  };
  const HandOffRow rows[] = {
      {"editor route", "#/edit/abc/open", APP_HOST, true, handed("#/edit/abc", "#/edit/abc/open")},
      {"final slash", "#/edit/abc/open/", APP_HOST, true, handed("#/edit/abc", "#/edit/abc/open/")},
      {"pattern mid-route", "#/projects/edit/abc/open", APP_HOST, true,
       handed("#/projects/edit/abc", "#/projects/edit/abc/open")},
      {"empty id", "#/edit//open", APP_HOST, true, listening},
      {"text after open", "#/edit/abc/open/x", APP_HOST, true, listening},
      {"opened", "#/edit/abc/opened", APP_HOST, true, listening},
      {"query character in id", "#/edit/a?b/open", APP_HOST, true, listening},
      {"no fragment", "", APP_HOST, true, listening},
      {"start page", "#/edit/abc/open", "localhost", true, {}},
      {"subdomain of the app host", "#/edit/abc/open", "x." + APP_HOST, true, {}},
      {"app page in a frame", "#/edit/abc/open", APP_HOST, false, {}},
  };
  Strings pages;
  for (const auto& row : rows) {
    // Each page defines window and location objects that record their calls, runs the script, then
    // fires the hashchange that replace would cause. Because replace stores the trimmed fragment,
    // that second check sees no "/open" and the log holds only one hand-off.
    pages.push_back(
        "const log = [];\n"
        "const listeners = {};\n"
        "let hash = " + js(row.fragment) + ";\n"
        "globalThis.window = { addEventListener(type, fn, capture) {\n"
        "  listeners[type] = fn; log.push('listen:' + type + ':' + capture); } };\n"
        "window.top = " + (row.top ? "window" : "{}") + ";\n"
        "globalThis.location = { hostname: " + js(row.host) + ",\n"
        "  get hash() { return hash; },\n"
        "  replace(u) { log.push('replace:' + u); hash = u; },\n"
        "  assign(u) { log.push('assign:' + u); } };\n" +
        script +
        "\n// The hashchange that a replaced fragment brings.\n"
        "if (listeners.hashchange) listeners.hashchange();\n"
        "emit(log);\n");
  }
  // run_pages runs all pages in one go and gives no result when Node.js is missing, in which case
  // the test is skipped rather than failed.
  auto results = run_pages(pages);
  if (!results) GTEST_SKIP() << "Node.js is not available";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ((*results)[i].get<Strings>(), rows[i].log) << rows[i].name;
  }
}

// A case: the target and its ancestors, whether the target is content-editable, the selection text
// (none for a null selection), whether the page already prevented the event, the host, the
// top-window flag, and whether the native menu is expected to be suppressed.
struct ContextMenuRow {
  const char* name;
  Strings path;  // the target, then its ancestors; "text" for a non-element
  bool editable;
  std::optional<std::string> selection;
  bool already_cancelled;
  std::string host;
  bool top;
  bool suppressed;
};

// On a top-level page of the app host, the script's bubbling contextmenu handler cancels the
// native menu unless the page already did or the menu helps. The menu helps with a non-blank
// selection, a link with an href, an image, video, input or text area, a content-editable target,
// or a target that is not an element. On other hosts and in frames the menu is never cancelled.
TEST_F(MainWindow, ContextMenuScriptKeepsTheNativeMenuOnlyWhereItHelps) {
  const std::string& script = window->description().document_start_scripts[1];
  const std::string h = APP_HOST;
  const ContextMenuRow rows[] = {
      {"plain text", {"span", "div"}, false, "", false, h, true, true},
      {"no selection object", {"div"}, false, std::nullopt, false, h, true, true},
      {"blank selection", {"div"}, false, " \n\t ", false, h, true, true},
      {"selected text", {"div"}, false, "hello", false, h, true, false},
      {"link with an address", {"a[href]"}, false, "", false, h, true, false},
      {"inside a link", {"span", "a[href]", "div"}, false, "", false, h, true, false},
      {"anchor without address", {"a"}, false, "", false, h, true, true},
      {"image", {"img"}, false, "", false, h, true, false},
      {"video", {"video"}, false, "", false, h, true, false},
      {"input", {"input"}, false, "", false, h, true, false},
      {"text area", {"textarea"}, false, "", false, h, true, false},
      {"editable content", {"div"}, true, "", false, h, true, false},
      {"not an element", {"text"}, false, "", false, h, true, false},
      {"already cancelled by the page", {"div"}, false, "", true, h, true, false},
      {"start page", {"div"}, false, "", false, "localhost", true, false},
      {"app page in a frame", {"div"}, false, "", false, h, false, false},
  };
  Strings pages;
  for (const auto& row : rows) {
    // closest matches selector parts as literal tag strings up the parent chain, so "a[href]"
    // stands for a link with an address and a plain "a" does not match. The path is built from the
    // outermost ancestor inwards, so each element's parent is the next entry and only the target
    // can be editable. Only a non-capturing listener is kept as the handler.
    pages.push_back(
        "let handler = null, prevented = false;\n"
        "globalThis.window = {\n"
        "  addEventListener(type, fn, capture) { if (type === 'contextmenu' && !capture) handler = fn; },\n"
        "  getSelection() { const s = " + (row.selection ? js(*row.selection) : "null") + ";\n"
        "    return s === null ? null : { toString() { return s; } }; } };\n"
        "window.top = " + (row.top ? "window" : "{}") + ";\n"
        "globalThis.location = { hostname: " + js(row.host) + " };\n"
        "class Element {\n"
        "  constructor(tag, parent, editable) { this.tag = tag; this.parent = parent; this.isContentEditable = editable; }\n"
        "  closest(selector) {\n"
        "    const wanted = selector.split(',').map((s) => s.trim());\n"
        "    for (let e = this; e; e = e.parent) if (wanted.includes(e.tag)) return e;\n"
        "    return null; } }\n"
        "globalThis.Element = Element;\n"
        "const path = " + nlohmann::json(row.path).dump() + ";\n"
        "let target = null;\n"
        "for (let i = path.length - 1; i >= 0; --i) target = path[i] === 'text' ? { nodeType: 3 }\n"
        "  : new Element(path[i], target, i === 0 && " + (row.editable ? "true" : "false") + ");\n"
        "const event = { defaultPrevented: " + (row.already_cancelled ? "true" : "false") + ",\n"
        "  composedPath() { return [target]; }, preventDefault() { prevented = true; } };\n" +
        script +
        "\nif (handler) handler(event);\n"
        "emit(prevented);\n");
  }
  auto results = run_pages(pages);
  if (!results) GTEST_SKIP() << "Node.js is not available";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Each page emits whether preventDefault was called, which is the suppression expected for
    // that row.
    EXPECT_EQ((*results)[i].get<bool>(), rows[i].suppressed) << rows[i].name;
  }
}

}  // namespace
}  // namespace main_::testing
