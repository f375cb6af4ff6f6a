// Start-up and the setup step: order, options, the record handed to the
// shell, and every way start-up gives up.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "main_fixture.h"
#include "settings.h"
#include "sign_in_hand_off.h"
#include "updates.h"

namespace main_::testing {
namespace {

using shell::ServiceKind;
using shell::testing::FakeBackend;

TEST(Startup, RegistersTheServicesInOrderAndRunsTheSetupStep) {
  FakeBackend backend;
  FallbackControl control;
  StartSeams seams;
  // The control is installed before start, so control.started() and requested_delay() below count
  // what the setup step asked of it; here that is one start with a five-second delay.
  control.install(backend);

  ASSERT_TRUE(start(backend, seams).ok());

  ASSERT_EQ(backend.services().size(), 5u);
  const ServiceKind order[] = {ServiceKind::DeepLink, ServiceKind::Opener, ServiceKind::WindowState,
                               ServiceKind::Dialog, ServiceKind::Updater};
  // The streamed index names the position that differs when an expectation fails.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(backend.services()[i].kind, order[i]) << i;
  // Size (1) and position (2) only, not the service's default of everything.
  EXPECT_EQ(backend.services()[2].window_state_flags, 3u);

  // The event loop is asked for exactly once, and the setup step ran inside it without error,
  // leaving a menu, both states and the main window behind.
  EXPECT_EQ(backend.run_calls(), 1);
  ASSERT_TRUE(backend.setup_ran());
  EXPECT_FALSE(backend.setup_error().has_value());
  auto app = backend.app();
  EXPECT_TRUE(app->current_menu().has_value());
  EXPECT_NE(app->lookup_state<sign_in::GoogleSignIn>(), nullptr);
  EXPECT_NE(app->lookup_state<updates::Updates>(), nullptr);
  auto window = app->window("main");
  ASSERT_NE(window, nullptr);
  // The main window exists after setup but is still hidden.
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(control.started(), 1u);
  EXPECT_EQ(control.requested_delay(), std::chrono::seconds(5));
  // Each test that starts successfully calls finish() at its end; the failure rows below never
  // start the control and skip it.
  control.finish();
}

// The shell's RunConfig is compared field by field with a second, independent build of the
// settings from the same start-page assets.
TEST(Startup, HandsTheShellTheCompiledInRecord) {
  FakeBackend backend;
  FallbackControl control;
  StartSeams seams;
  control.install(backend);
  ASSERT_TRUE(start(backend, seams).ok());
  const shell::RunConfig& c = backend.app()->config();

  auto settings = inner(start_page_assets());
  ASSERT_TRUE(settings.ok());
  const ShellSettings& s = settings->settings;
  EXPECT_EQ(c.product_name, "Quorvantel");
  EXPECT_EQ(shell::updater::canonical_text(c.product_version), "2026.46.1");
  EXPECT_EQ(c.bundle_identifier, "io.quorvantel.desktop");
  EXPECT_EQ(c.bundle_folder_name, "Quorvantel");
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"quorvantel"});
  EXPECT_EQ(c.update_endpoints, std::vector<std::string>{"https://www.quorvantel.io/download/mac/latest.json"});
  EXPECT_EQ(c.update_pubkey, s.plugin_settings.at("updater").at("pubkey").get<std::string>());
  EXPECT_FALSE(c.update_pubkey.empty());
  // A 32 by 32 icon at four bytes per pixel is 32*32*4 = 4096 bytes, compared byte for byte with
  // the settings' icon.
  EXPECT_EQ(c.window_icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_TRUE(std::equal(c.window_icon_rgba.begin(), c.window_icon_rgba.end(), s.window_icon.rgba.begin()));
  // The shell learns the appearance before the window exists, and it is the
  // window's own: a toolkit that loads its theme early loads the right one.
  EXPECT_EQ(c.theme, shell::Theme::Dark);
  auto window = backend.app()->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->description().theme, c.theme);

  ASSERT_TRUE(c.serve_local);
  const shell::local_origin::Response page = c.serve_local("/index.html");
  EXPECT_EQ(page.status, 200);
  // rfind at position 0 checks a prefix, so a parameter such as a charset may follow text/html.
  EXPECT_EQ(page.media_type.rfind("text/html", 0), 0u) << page.media_type;
  std::optional<std::string> csp;
  // If the header appeared twice, the last value would be the one checked.
  for (const auto& [name, value] : page.headers) {
    if (name == "Content-Security-Policy") csp = value;
  }
  ASSERT_TRUE(csp.has_value());
  // The local pages' policy, extended for the page's own scripts.
  EXPECT_NE(csp->find("https://app.quorvantel.io"), std::string::npos) << *csp;
  // The index body only has to contain a tag opener; its content is not checked further.
  EXPECT_NE(page.body.find("<"), std::string::npos);
  const shell::local_origin::Response script = c.serve_local("/start.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.media_type.find("javascript"), std::string::npos) << script.media_type;
  control.finish();
}

// The settings are built on a thread with an 8 MiB stack, and nothing is
// built before that thread has ended.
TEST(Startup, BuildsTheSettingsOnTheirOwnThreadBeforeTheApplication) {
  FakeBackend backend;
  FallbackControl control;
  StartSeams seams;
  control.install(backend);
  std::size_t stack = 0;
  // The seam reads the stack size from the attributes it is handed, then creates the thread
  // unchanged; 8 MiB is 8*1024*1024 = 8388608 bytes.
  seams.settings_thread = [&](pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    EXPECT_EQ(pthread_attr_getstacksize(attr, &stack), 0);
    return pthread_create(t, attr, fn, arg);
  };
  int run_calls_seen = -1;
  bool on_other_thread = false;
  const auto test_thread = std::this_thread::get_id();
  // run_calls_seen of 0 shows the builder finished before the event loop was asked for, and the
  // thread id shows it ran off the test thread.
  seams.settings_builder = [&](shell::StartPageAssets assets) {
    run_calls_seen = backend.run_calls();
    on_other_thread = std::this_thread::get_id() != test_thread;
    return inner(std::move(assets));
  };
  ASSERT_TRUE(start(backend, seams).ok());
  EXPECT_EQ(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(run_calls_seen, 0);
  EXPECT_TRUE(on_other_thread);
  EXPECT_EQ(backend.run_calls(), 1);
  control.finish();
}

// One way start-up gives up. arrange prepares the seams or the backend, kind and settings_kind are
// the expected error, and event_loop_asked tells whether run was reached.
struct FailureRow {
  const char* name;
  std::function<void(StartSeams&, FakeBackend&)> arrange;
  StartFailure::Kind kind;
  std::optional<SettingsThreadFailure::Kind> settings_kind;
  // Only the build-failure row sets this, because that failure happens after the settings are
  // ready.
  bool event_loop_asked;
};

TEST(Startup, FailuresStopBeforeAnyWindow) {
  const FailureRow rows[] = {
      {"settings thread cannot start",
       [](StartSeams& s, FakeBackend&) {
         // Returning EAGAIN, as pthread_create would, means no thread starts and the builder never
         // runs.
         s.settings_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
       },
       StartFailure::Kind::SettingsThread, SettingsThreadFailure::Kind::ThreadNotStarted, false},
      {"settings cannot be built",
       [](StartSeams& s, FakeBackend&) {
         s.settings_builder = [](shell::StartPageAssets) -> shell::Result<ShellContext, SettingsError> {
           return shell::err(SettingsError::VersionInvalid);
         };
       },
       StartFailure::Kind::SettingsThread, SettingsThreadFailure::Kind::BuilderFailed, false},
      {"a service's settings entry cannot be read",
       [](StartSeams& s, FakeBackend&) {
         s.settings_builder = [](shell::StartPageAssets assets) {
           auto context = inner(std::move(assets));
           // A string where a list is expected gives a record that builds but cannot be read, and
           // it is reported as BuilderFailed, the same as a builder error.
           if (context.ok()) context->settings.plugin_settings["updater"]["endpoints"] = "not a list";
           return context;
         };
       },
       StartFailure::Kind::SettingsThread, SettingsThreadFailure::Kind::BuilderFailed, false},
      {"application cannot be built",
       [](StartSeams&, FakeBackend& b) { b.fail_build = shell::shell_error(shell::ErrorKind::Build, "no menu"); },
       StartFailure::Kind::Build, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBackend backend;
    FallbackControl control;
    StartSeams seams;
    control.install(backend);
    row.arrange(seams, backend);
    auto started = start(backend, seams);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, row.kind);
    // A row without a settings kind is the build failure, whose message is the text the fake
    // backend was given.
    if (row.settings_kind) {
      EXPECT_EQ(started.error().settings.kind, *row.settings_kind);
    } else {
      EXPECT_EQ(started.error().message, "no menu");
    }
    // Settings failures stop before run; the build failure reaches it once.
    EXPECT_EQ(backend.run_calls(), row.event_loop_asked ? 1 : 0);
    EXPECT_FALSE(backend.setup_ran());
    // In no failure row does the setup step run or the fallback control start.
    EXPECT_EQ(control.started(), 0u);
  }
}

// The update client refuses endpoints that are not https when it is
// registered, so such a settings record stops start-up as a build failure.
TEST(Startup, AnUpdateEndpointThatIsNotHttpsStopsStartUp) {
  // Plain http, ftp and a URL with no scheme are each placed after a valid https endpoint, so one
  // bad entry in the list is enough to stop start-up.
  const std::vector<std::string> refused = {"http://www.quorvantel.io/download/mac/latest.json",
                                            "ftp://www.quorvantel.io/latest.json", "www.quorvantel.io/latest.json"};
  for (const std::string& endpoint : refused) {
    SCOPED_TRACE(endpoint);
    FakeBackend backend;
    FallbackControl control;
    StartSeams seams;
    control.install(backend);
    seams.settings_builder = [&](shell::StartPageAssets assets) {
      auto context = inner(std::move(assets));
      if (context.ok()) {
        context->settings.plugin_settings["updater"]["endpoints"] =
            nlohmann::json::array({"https://www.quorvantel.io/download/mac/latest.json", endpoint});
      }
      return context;
    };
    auto started = start(backend, seams);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, StartFailure::Kind::Build);
    // The build error's message names the refused endpoint.
    EXPECT_NE(started.error().message.find(endpoint), std::string::npos) << started.error().message;
    EXPECT_FALSE(backend.setup_ran());
    EXPECT_EQ(control.started(), 0u);
  }
}

// A matching sign-in link reaches the attempt only through the deep-link
// listener, so whether the attempt was consumed shows whether the listener
// was registered.
bool listener_consumed_a_matching_link(FakeApp& app) {
  // The helper starts an attempt, reads the challenge from the URL it opened, sends a matching
  // link with a 40-character code, and then asks for the hand-over on the finish page. It returns
  // false when nothing was opened or the URL cannot be parsed.
  start_google_sign_in(app);
  const auto opened = app.opened_urls();
  if (opened.empty()) return false;
  auto page = shell::url::Url::parse(opened.back());
  if (!page.ok() || !page->query()) return false;
  std::string challenge;
  for (const auto& [k, v] : shell::url::parse_form_urlencoded(*page->query())) {
    // If the query repeats the challenge key, the last value is used.
    if (k == "challenge") challenge = v;
  }
  app.open_urls({"quorvantel://sign-in?code=" + std::string(40, 'c') + "&challenge=" + challenge});
  auto finish = shell::url::Url::parse("https://app.quorvantel.io/desktop-sign-in/finish");
  return app.lookup_state<sign_in::GoogleSignIn>()->hand_over(*finish).has_value();
}

// Both runs start successfully, because window failure stays inside the setup step. It is reported
// as a WindowCreation setup error, and the fallback start, the updates state and the listener are
// then all absent.
TEST(Startup, WindowThatCannotBeCreatedStopsTheSetupStep) {
  for (bool window_fails : {false, true}) {
    SCOPED_TRACE(window_fails ? "window fails" : "window created");
    auto app = std::make_shared<FakeApp>();
    app->fail_window_creation = window_fails;
    FakeBackend backend(app);
    FallbackControl control;
    StartSeams seams;
    control.install(backend);
    ASSERT_TRUE(start(backend, seams).ok());
    ASSERT_TRUE(backend.setup_ran());
    EXPECT_EQ(backend.setup_error().has_value(), window_fails);
    if (window_fails) {
      EXPECT_EQ(backend.setup_error()->kind, shell::ErrorKind::WindowCreation);
    }
    EXPECT_EQ(app->window("main") != nullptr, !window_fails);
    EXPECT_EQ(control.started(), window_fails ? 0u : 1u);
    EXPECT_EQ(app->lookup_state<updates::Updates>() != nullptr, !window_fails);
    EXPECT_EQ(listener_consumed_a_matching_link(*app), !window_fails);
    control.finish();
  }
}

// The process ends with the exact texts and statuses; fork-based, so the
// death tests re-run the test body in a fresh process.
class StartupDeath : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test, so threads left by
  // earlier tests are not carried into the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartupDeath, BuildFailureEndsWithItsMessage) {
  // Exit status 101 and exactly one line: the fixed prefix, then the message, with the regex
  // anchored at both ends.
  EXPECT_EXIT(end_process(StartFailure{StartFailure::Kind::Build, {}, "the menu factory failed", 0}),
              ::testing::ExitedWithCode(101), "^error while running Quorvantel: the menu factory failed\n$");
}

TEST_F(StartupDeath, SettingsThreadThatCannotStartAborts) {
  // The error number is carried in the failure. This path aborts with SIGABRT instead of exiting,
  // and only the start of the error text is matched.
  SettingsThreadFailure f{SettingsThreadFailure::Kind::ThreadNotStarted, EAGAIN, {}};
  EXPECT_EXIT(end_process(StartFailure{StartFailure::Kind::SettingsThread, f, {}, 0}),
              ::testing::KilledBySignal(SIGABRT), "^unable to create thread with 8MiB stack: Resource temporarily");
}

TEST_F(StartupDeath, SettingsThatCannotBeBuiltEndWithStatus101AndOneLine) {
  // The message's newline shows up as a space, so the whole failure stays on one line.
  SettingsThreadFailure f{SettingsThreadFailure::Kind::BuilderFailed, 0, "bad\nversion"};
  EXPECT_EXIT(end_process(StartFailure{StartFailure::Kind::SettingsThread, f, {}, 0}),
              ::testing::ExitedWithCode(101), "^[^\n]*bad version\n$");
}

TEST_F(StartupDeath, RunEndsTheProcessWhenTheApplicationCannotBeBuilt) {
  // run, unlike start, ends the process itself when the application cannot be built.
  EXPECT_EXIT(
      {
        FakeBackend backend;
        backend.fail_build = shell::shell_error(shell::ErrorKind::Build, "the menu factory failed");
        (void)run(backend);
      },
      ::testing::ExitedWithCode(101), "^error while running Quorvantel: the menu factory failed\n$");
}

// The whole path from start through end_process gives the build-failure prefix, with the http
// endpoint somewhere on the same single line.
TEST_F(StartupDeath, AnHttpUpdateEndpointEndsWithTheBuildFailureText) {
  EXPECT_EXIT(
      {
        FakeBackend backend;
        StartSeams seams;
        seams.settings_builder = [](shell::StartPageAssets assets) {
          auto context = inner(std::move(assets));
          if (context.ok()) {
            context->settings.plugin_settings["updater"]["endpoints"] =
                nlohmann::json::array({"http://www.quorvantel.io/download/mac/latest.json"});
          }
          return context;
        };
        auto started = start(backend, seams);
        if (!started.ok()) end_process(started.error());
      },
      ::testing::ExitedWithCode(101),
      "^error while running Quorvantel: [^\n]*http://www.quorvantel.io/download/mac/latest.json[^\n]*\n$");
}

// With start_error set to EAGAIN, the fallback thread cannot start when open_main_window asks for
// it, and the process exits with 101 and the thread error text.
TEST_F(StartupDeath, FallbackThreadThatCannotStartIsFatal) {
  EXPECT_EXIT(
      {
        FakeApp app;
        FallbackControl control;
        control.start_error = EAGAIN;
        control.install(app);
        (void)open_main_window(app);
      },
      ::testing::ExitedWithCode(101), "^failed to spawn thread: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace main_::testing
