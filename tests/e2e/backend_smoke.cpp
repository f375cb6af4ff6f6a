// A small program on the real GTK backend, driven by the end-to-end suite to
// check the backend on its own: it opens one window with hooks that report
// every event on standard output (one line each), and takes commands on
// standard input on a worker thread, so that every command also crosses from
// a worker to the main thread as the program's own threads do.
//
//   backend_smoke <start-url> [test-trust-pem]
//
// Events:   started <url> | finished <url> | navigation <url> | new-window <url>
//           download-requested <url> <proposed dest> | download-finished <url> <0|1>
//           deep-link <json> | menu <id> | window <Created|Moved|Resized|CloseRequested>
//           answer <json> | alert <0|1> | exit | ready
// Commands: eval <js> | run <js> | navigate <url> | zoom <f> | alert | label <id> <text>
//           monitors | geometry | restart | restart-main
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/gtk_backend.h"
#include "shell/shell.h"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* event_name(shell::WindowEvent e) {
  switch (e) {
    case shell::WindowEvent::Created: return "Created";
    case shell::WindowEvent::Moved: return "Moved";
    case shell::WindowEvent::Resized: return "Resized";
    case shell::WindowEvent::CloseRequested: return "CloseRequested";
  }
  return "?";
}

class Observer : public shell::WindowObserver {
 public:
  void on_window_event(shell::Window&, shell::WindowEvent e) override { say(std::string("window ") + event_name(e)); }
  void on_exit(shell::App&) override { say("exit"); }
};

const char* START_PAGE = R"(<!doctype html><html><head><title>start</title>
<script src="start.js"></script></head><body style="background:#08090a">local start page</body></html>)";

shell::local_origin::Response serve(std::string_view path) {
  shell::local_origin::Response r;
  if (path == "/start.js") {
    r.media_type = "text/javascript";
    r.body = "window.localScriptRan = true;";
  } else {
    r.media_type = "text/html";
    r.body = START_PAGE;
  }
  r.headers = {{"Content-Security-Policy", "default-src 'self'; script-src 'self'"},
               {"X-Served-By", std::string(path)}};
  return r;
}

void geometry(shell::App& app, shell::Window& w) {
  nlohmann::json j;
  if (auto s = w.window_scale_factor(); s.ok()) j["scale"] = *s;
  if (auto s = w.window_inner_size(); s.ok()) j["inner"] = {s->width, s->height};
  if (auto s = w.window_outer_size(); s.ok()) j["outer"] = {s->width, s->height};
  if (auto p = w.window_outer_position(); p.ok()) j["position"] = {p->x, p->y};
  if (auto m = w.is_minimized(); m.ok()) j["minimized"] = *m;
  if (auto m = w.monitor_of_window(); m.ok() && *m) j["monitor"] = (*m)->name;
  if (auto d = app.downloads_folder()) j["downloads"] = d->string();
  if (auto c = app.app_config_folder()) j["config"] = c->string();
  j["executable"] = app.executable_path().string();
  say("geometry " + j.dump());
}

void commands(shell::App& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto w = app.find_window("main");
    if (verb == "eval" && w) {
      auto r = w->evaluate_with_result(rest, [](std::string answer) { say("answer " + answer); });
      if (!r.ok()) say("error " + r.error().message);
    } else if (verb == "run" && w) {
      shell::drop(w->run_script(rest));
    } else if (verb == "navigate" && w) {
      if (auto u = shell::url::Url::parse(rest); u.ok()) shell::drop(w->navigate_to(*u));
    } else if (verb == "zoom" && w) {
      shell::drop(w->set_page_zoom(std::stod(rest)));
    } else if (verb == "alert") {
      shell::AlertSpec spec;
      spec.title = "Smoke dialog";
      spec.message = "Pick one";
      spec.kind = shell::AlertKind::Warning;
      spec.buttons = std::make_pair(std::string("Yes please"), std::string("No thanks"));
      spec.parent = w;
      app.show_alert(spec, [&app](bool first) {
        // Dialog answers arrive off the main thread.
        say(std::string("alert ") + (first ? "1" : "0") + (app.is_main_thread() ? " main" : " worker"));
      });
    } else if (verb == "label") {
      std::istringstream parts(rest);
      std::string id, text;
      parts >> id;
      std::getline(parts, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      auto menu = app.current_menu();
      if (menu) {
        for (auto& top : menu->items) {
          for (auto& child : top->children) {
            if (child->id == id) {
              auto r = app.set_item_label(child, text);
              say(std::string("labelled ") + (r.ok() ? "ok" : "failed"));
            }
          }
        }
      }
    } else if (verb == "monitors") {
      nlohmann::json j = nlohmann::json::array();
      if (auto ms = app.list_monitors(); ms.ok()) {
        for (auto& m : *ms) {
          j.push_back({{"name", m.name},
                       {"x", m.position.x}, {"y", m.position.y}, {"w", m.size.width}, {"h", m.size.height},
                       {"wx", m.work_position.x}, {"wy", m.work_position.y},
                       {"ww", m.work_size.width}, {"wh", m.work_size.height}, {"scale", m.scale_factor}});
        }
      } else {
        say("error " + ms.error().message);
      }
      say("monitors " + j.dump());
    } else if (verb == "geometry" && w) {
      geometry(app, *w);
    } else if (verb == "restart") {
      app.restart_application();  // from this worker thread: through the loop's end
    } else if (verb == "restart-main") {
      shell::drop(app.post_to_main_thread([&app] { app.restart_application(); }));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "--fail-setup" and "--fail-build" in place of the start URL make that
  // step fail.
  const std::string start = argc > 1 ? argv[1] : "index.html";
  const bool fail_setup = start == "--fail-setup";
  const bool fail_build = start == "--fail-build";
  std::string trust = argc > 2 ? argv[2] : "";
  // Extra arguments (deep links) are for the running instance only.
  auto backend = shell::gtk::make_backend(argc, argv);

  shell::RunConfig config;
  config.product_name = "Smoke";
  config.product_version = shell::updater::SemVer{1, 2, 3};
  config.bundle_identifier = "io.quorvantel.backendsmoke";
  config.deep_link_schemes = {"quorvantel"};
  config.tls_trust_file_for_testing = trust;
  config.serve_local = serve;
  // The window's appearance, as the program tells it before any window exists.
  config.theme = shell::Theme::Dark;

  shell::AppBuilder builder;
  builder.set_menu_factory([fail_build](shell::App& app) -> shell::Result<shell::Menu, shell::ShellError> {
    if (fail_build) return shell::err(shell::shell_error(shell::ErrorKind::Menu, "no menu today"));
    auto menu = app.standard_app_menu();
    if (!menu.ok()) return menu;
    auto view = std::make_shared<shell::MenuNode>();
    view->kind = shell::MenuItemKind::Submenu;
    view->label = "Tools";
    auto item = app.new_menu_item("smoke-item", "Smoke Item", true, std::string("Cmd+J"));
    if (!item.ok()) return shell::err(item.error());
    view->children.push_back(*item);
    menu->items.push_back(view);
    return menu;
  });
  builder.add_menu_handler([](shell::App&, const shell::MenuEvent& e) { say("menu " + e.id); });
  builder.set_setup([start, fail_setup](shell::App& app) -> shell::Result<void, shell::ShellError> {
    if (fail_setup) return shell::err(shell::shell_error(shell::ErrorKind::Setup, "no window today"));
    app.add_window_observer(std::make_shared<Observer>());
    app.register_deep_link_listener([](shell::App&, const std::string& payload) { say("deep-link " + payload); });
    shell::WebWindowDescription d;
    d.label = "main";
    d.start_url = start;
    d.title = "Backend Smoke";
    d.inner_size = {1440, 900};
    d.min_inner_size = {1024, 640};
    d.visible = false;
    d.theme = shell::Theme::Dark;
    d.window_background = {8, 9, 10, 255};
    d.web_view_background = {8, 9, 10, 255};
    d.document_start_scripts = {"window.__smokeFirst = 1;", "window.__smokeSecond = (window.__smokeFirst || 0) + 1;",
                                // Every size the page was laid out at, from its first script on.
                                "window.__smokeSizes = [innerWidth + 'x' + innerHeight];"
                                "addEventListener('resize', () => __smokeSizes.push(innerWidth + 'x' + innerHeight));"};
    auto revealed = std::make_shared<bool>(false);
    d.navigation_hook = [&app](const shell::url::Url& u) {
      say("navigation " + u.href());
      if (u.scheme() == "mailto") {
        shell::drop(app.system_open(u.href()));
        return false;
      }
      return u.path() != "/blocked";
    };
    d.response_hook = [](const shell::url::Url& u) {
      say("response " + u.href());
      return u.path() != "/refused";
    };
    d.load_failed_hook = [](const shell::url::Url& u) { say("load-failed " + u.href()); };
    d.page_load_hook = [revealed](shell::Window& w, const shell::url::Url& u, shell::PageLoadEvent e) {
      say(std::string(e == shell::PageLoadEvent::Started ? "started " : "finished ") + u.href());
      if (e == shell::PageLoadEvent::Started && !*revealed) {
        *revealed = true;
        shell::drop(w.show_window());
        shell::drop(w.focus_window());
      }
      // A page that must not stay, however it fights its leaving.
      if (e == shell::PageLoadEvent::Started && u.path() == "/clingy") {
        if (auto blank = shell::url::Url::parse("about:blank"); blank.ok()) shell::drop(w.leave_committed_page(*blank));
      }
    };
    d.new_window_hook = [&app](const shell::url::Url& u, const shell::WindowFeatures&) {
      say("new-window " + u.href());
      shell::drop(app.system_open(u.href()));
    };
    // The shell's proposal is reported as it came; a download link with a
    // "save_as" query is saved under that name in the proposal's folder,
    // any other under the proposal itself, taken or not.
    d.download_requested = [](shell::Window&, const shell::url::Url& u, std::filesystem::path& dest) {
      say("download-requested " + u.href() + " " + dest.string());
      for (const auto& [key, value] : shell::url::parse_form_urlencoded(u.query().value_or(""))) {
        if (key == "save_as") dest = dest.parent_path() / value;
      }
      return true;
    };
    d.download_finished = [&app](shell::Window&, const shell::url::Url& u,
                                 const std::optional<std::filesystem::path>& path, bool ok) {
      say("download-finished " + u.href() + " " + (ok ? "1" : "0"));
      if (ok && path) {
        auto r = app.show_in_file_manager(*path);
        if (!r.ok()) say("reveal-failed " + r.error().message);
      }
      return true;
    };
    auto window = app.create_web_window(std::move(d));
    if (!window.ok()) return shell::err(window.error());
    std::thread(commands, std::ref(app)).detach();
    say("ready " + std::to_string(getpid()));
    return {};
  });
  auto result = backend->run_event_loop(std::move(builder), std::move(config));
  if (!result.ok()) {
    std::fprintf(stderr, "backend_smoke: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
