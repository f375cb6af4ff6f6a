// The main window as it is created, and its two document-start scripts run
// against a small stand-in of the page (under Node.js, when installed).
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "main_fixture.h"

namespace main_::testing {
namespace {

using Strings = std::vector<std::string>;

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
  EXPECT_FALSE(d.full_size_content_view);
  EXPECT_EQ(d.window_background, (shell::Rgba{8, 9, 10, 255}));
  EXPECT_EQ(d.web_view_background, (shell::Rgba{8, 9, 10, 255}));
  EXPECT_TRUE(d.navigation_hook && d.page_load_hook && d.new_window_hook && d.download_requested &&
              d.download_finished);
  ASSERT_EQ(d.document_start_scripts.size(), 2u);
  EXPECT_NE(d.document_start_scripts[0].find("hashchange"), std::string::npos);
  EXPECT_NE(d.document_start_scripts[1].find("contextmenu"), std::string::npos);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(control.started(), 1u);
}

TEST(MainWindowCreation, AFailureIsReturnedAndStartsNoThread) {
  FakeApp app;
  app.fail_window_creation = true;
  FallbackControl control;
  auto opened = open_main_window(app, control.fallback());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, shell::ErrorKind::WindowCreation);
  EXPECT_EQ(control.started(), 0u);
  EXPECT_EQ(app.find_window("main"), nullptr);
}

// Runs each page program in a fresh global context of one Node.js process
// and returns what each passed to emit(); nothing when Node.js is not
// installed or the run failed.
std::optional<nlohmann::json> run_pages(const Strings& pages) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  TempFolder folder;
  const auto file = folder.path() / "pages.js";
  std::ofstream(file) << "const vm = require('vm');\n"
                         "const pages = " << nlohmann::json(pages).dump() << ";\n"
                         "console.log(JSON.stringify(pages.map((page) => {\n"
                         "  let out = null;\n"
                         "  vm.runInNewContext(page, { emit(v) { out = v; } });\n"
                         "  return out; })));\n";
  const std::string command = "node '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  auto results = nlohmann::json::parse(out, nullptr, false);
  if (!results.is_array() || results.size() != pages.size()) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  return results;
}

std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

const std::string APP_HOST(app_config::APP_HOST);

struct HandOffRow {
  const char* name;
  std::string fragment;
  std::string host;
  bool top;
  Strings log;
};

TEST_F(MainWindow, EditorHandOffScriptSendsTheEditorRouteToTheBrowser) {
  const std::string& script = window->description().document_start_scripts[0];
  const Strings listening = {"listen:hashchange:true"};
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
  auto results = run_pages(pages);
  if (!results) GTEST_SKIP() << "Node.js is not available";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ((*results)[i].get<Strings>(), rows[i].log) << rows[i].name;
  }
}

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
    EXPECT_EQ((*results)[i].get<bool>(), rows[i].suppressed) << rows[i].name;
  }
}

}  // namespace
}  // namespace main_::testing
