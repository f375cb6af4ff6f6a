#include "main.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "compiled_settings.h"
#include "menu.h"
#include "placement.h"
#include "sign_in.h"
#include "sign_in_hand_off.h"
#include "start_page_assets.h"
#include "shell/threads.h"
#include "updates.h"
#include "window_hooks.h"

namespace main_ {
namespace {

constexpr shell::Rgba BACKGROUND{8, 9, 10, 255};
// The application's appearance is dark whatever the system's setting.
constexpr shell::Theme THEME = shell::Theme::Dark;

// The app host as a JavaScript string literal (JSON's quoting is valid
// JavaScript), so a host from another settings file cannot break the script.
std::string app_host_literal() { return nlohmann::json(std::string(compiled_settings::RECORD.app_host)).dump(); }

// Hands the editor route to the default browser: "#/.../edit/<id>/open"
// becomes "#/.../edit/<id>" in the window, and "/__open-in-browser" with the
// original fragment is requested, which the navigation hook sends to the
// browser as the app origin's root. Only the app's own top-level page.
std::string editor_hand_off_script() {
  return "(function () {\n"
         "  if (window.top !== window || location.hostname !== " +
         app_host_literal() +
         ") return;\n"
         "  var editor = /\\/edit\\/[^/?#]+\\/open\\/?$/;\n"
         "  function handOff() {\n"
         "    var fragment = location.hash;\n"
         "    if (!editor.test(fragment)) return;\n"
         "    location.replace(fragment.replace(/\\/open\\/?$/, \"\"));\n"
         "    location.assign(\"/__open-in-browser\" + fragment);\n"
         "  }\n"
         "  window.addEventListener(\"hashchange\", handOff, true);\n"
         "  handOff();\n"
         "})();\n";
}

// Suppresses the native context menu on the app's own top-level page except
// where it is useful: editable content, inputs, links, media, or a selection.
std::string context_menu_script() {
  return "(function () {\n"
         "  if (window.top !== window || location.hostname !== " +
         app_host_literal() +
         ") return;\n"
         "  window.addEventListener(\"contextmenu\", function (event) {\n"
         "    if (event.defaultPrevented) return;\n"
         "    var target = event.composedPath()[0];\n"
         "    if (!(target instanceof Element)) return;\n"
         "    if (target.isContentEditable || target.closest(\"input, textarea, a[href], img, video\")) return;\n"
         "    var selection = window.getSelection();\n"
         "    if (selection && selection.toString().trim() !== \"\") return;\n"
         "    event.preventDefault();\n"
         "  });\n"
         "})();\n";
}

}  // namespace

// Each failure is filled in member by member on a named value: GCC 12 took
// the braced temporaries once written here for partly uninitialized when
// they were moved into the result (-Wmaybe-uninitialized).
StartFailure StartFailure::settings_thread(SettingsThreadFailure failure) {
  StartFailure f;
  f.kind = Kind::SettingsThread;
  f.settings = std::move(failure);
  return f;
}

StartFailure StartFailure::build(std::string message) {
  StartFailure f;
  f.kind = Kind::Build;
  f.message = std::move(message);
  return f;
}

StartFailure StartFailure::reveal_thread(int error_number) {
  StartFailure f;
  f.kind = Kind::RevealThread;
  f.error_number = error_number;
  return f;
}

void end_process(const StartFailure& failure) {
  switch (failure.kind) {
    case StartFailure::Kind::SettingsThread:
      exit_for(failure.settings);
    case StartFailure::Kind::Build:
      std::fprintf(stderr, "error while running Quorvantel: %s\n", failure.message.c_str());
      break;
    case StartFailure::Kind::RevealThread:
      shell::threads::report_spawn_failure(failure.error_number);
      break;
  }
  std::fflush(stderr);
  std::exit(101);
}

shell::Result<void, shell::ShellError> open_main_window(shell::App& app) {
  assert(app.is_main_thread());
  auto last_download = std::make_shared<LastDownload>();
  // One holder for the page-load hook, one for the fallback thread.
  auto reveal_once = std::make_shared<RunOnce>();

  shell::WebWindowDescription d;
  d.label = menu::MAIN_WINDOW_LABEL;
  d.start_url = "index.html";
  d.title = "Quorvantel";
  d.inner_size = {1440, 900};
  d.min_inner_size = placement::MIN_INNER_SIZE;
  d.visible = false;  // shown once, by the reveal
  d.theme = THEME;
  d.transparent_title_bar = true;
  d.hidden_title = true;
  d.window_background = BACKGROUND;
  d.web_view_background = BACKGROUND;

  // What the hooks hand over, and when they last did.
  auto hand_offs = std::make_shared<HandOffs>(app);
  d.navigation_hook = navigation_hook(app, hand_offs);
  d.response_hook = response_hook(app, hand_offs);
  d.load_failed_hook = load_failed_hook(app, hand_offs);
  d.page_load_hook = page_load_hook(app, reveal_once, hand_offs);
  d.new_window_hook = new_window_hook(app, hand_offs);
  d.user_action_hook = user_action_hook(app, std::move(hand_offs));
  d.authentication_hook = authentication_hook(app);
  d.download_requested = download_requested_hook(app, last_download);
  d.download_finished = download_finished_hook(app, last_download);

  d.document_start_scripts = {editor_hand_off_script(), context_menu_script()};

  auto window = app.create_web_window(std::move(d));
  if (!window.ok()) return shell::err(window.error());

  auto started = start_reveal_fallback(app, *window, std::move(reveal_once));
  if (!started.ok()) {
    end_process(StartFailure::reveal_thread(started.error()));
  }
  return {};
}

shell::SetupHook setup_step() {
  return [](shell::App& app) -> shell::Result<void, shell::ShellError> {
    if (auto opened = open_main_window(app); !opened.ok()) return opened;
    app.register_deep_link_listener(deep_link_listener);
    app.register_state(std::make_shared<updates::Updates>());
    required_state<updates::Updates>(app).attach(app);
    updates::keep_current(app);
    return {};
  };
}

shell::Result<void, StartFailure> start(shell::Backend& backend, const StartSeams& seams) {
  shell::AppBuilder builder;
  builder.register_service({shell::ServiceKind::DeepLink});
  builder.register_service({shell::ServiceKind::Opener});
  // Size and position only: a window is never restored maximized, hidden,
  // undecorated or full screen.
  builder.register_service(
      {shell::ServiceKind::WindowState, shell::window_state_flags::SIZE | shell::window_state_flags::POSITION});
  builder.register_service({shell::ServiceKind::Dialog});
  builder.register_service({shell::ServiceKind::Updater});
  builder.set_menu_factory(menu::build);
  builder.add_menu_handler(menu::handle);
  builder.register_state(std::make_shared<sign_in::GoogleSignIn>());
  builder.set_setup(setup_step());

  auto context = build_settings(seams.assets(), seams.settings_builder, seams.settings_thread);
  if (!context.ok()) return shell::err(StartFailure::settings_thread(context.error()));

  // A record the services cannot read ends the process like one that could
  // not be built.
  auto config = run_config(std::move(context).value());
  if (!config.ok()) {
    const SettingsThreadFailure failure{SettingsThreadFailure::Kind::BuilderFailed, 0,
                                        std::string(describe(config.error()))};
    return shell::err(StartFailure::settings_thread(failure));
  }
  // Told before the main window exists, so that the toolkit styles
  // everything dark from its first theme load.
  config->theme = THEME;
  auto ran = backend.run_event_loop(std::move(builder), std::move(config).value());
  if (!ran.ok()) return shell::err(StartFailure::build(ran.error().message));
  return {};
}

int run(shell::Backend& backend) {
  auto started = start(backend);
  if (!started.ok()) end_process(started.error());
  return 0;
}

}  // namespace main_
