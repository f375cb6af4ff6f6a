/*
 * Tests how the shell's settings are built. inner combines the compiled settings record with the
 * start-page assets into a ShellContext, and run_config turns that context into the shell's
 * RunConfig after checking the plugin entries. Tests that pin shipped values are skipped when the
 * build compiled in another settings file. The update key is checked structurally after decoding
 * with libsodium. Version parsing and precedence are checked through from_record and the updater's
 * compare. build_settings runs a builder on its own thread and returns any failure as a value; the
 * death tests check the exits that exit_for and settings_or_exit produce for those failures.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "compiled_settings.h"
#include "start_page_assets.h"

namespace main_ {
namespace {

// Tests of the shipped values say nothing about a build that compiles in
// another settings file (end-to-end builds with loopback hosts).
#define SKIP_UNLESS_SHIPPED_SETTINGS()                                                 \
  if (compiled_settings::RECORD.settings_file != QV_SOURCE_DIR "/app/settings.json") {          \
    GTEST_SKIP() << "built with " << compiled_settings::RECORD.settings_file;                   \
  }

// EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
// void; a failure is recorded here before value() is called.
ShellContext built() {
  auto context = inner(start_page_assets());
  EXPECT_TRUE(context.ok());
  return std::move(context).value();
}

TEST(Settings, RecordHoldsTheShippedValues) {
  SKIP_UNLESS_SHIPPED_SETTINGS();
  const ShellContext c = built();
  const ShellSettings& s = c.settings;
  EXPECT_EQ(s.product_name, "Quorvantel");
  EXPECT_EQ(s.product_version, "2026.46.1");
  EXPECT_EQ(s.bundle_identifier, "io.quorvantel.desktop");
  EXPECT_EQ(s.bundle_identifier.size(), 21u);
  EXPECT_EQ(s.executable_name, "quorvantel-desktop");
  EXPECT_EQ(s.frontend_dir, "../ui");
  EXPECT_EQ(s.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  // The optional is asserted present before it is dereferenced below.
  ASSERT_TRUE(s.local_csp.has_value());
  // The policy's app origin follows the settings file that the build used.
  EXPECT_EQ(*s.local_csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' ipc: ipc://qvbridge.local " +
                std::string(compiled_settings::RECORD.app_origin));
  // The length depends on the origin string, so it is pinned only for the shipped origin.
  if (compiled_settings::RECORD.app_origin == "https://app.quorvantel.io") {
    EXPECT_EQ(s.local_csp->size(), 143u);
  }
}

TEST(Settings, PluginSettingsNameOneSchemeAndOneEndpoint) {
  SKIP_UNLESS_SHIPPED_SETTINGS();
  const ShellContext c = built();
  const auto& plugins = c.settings.plugin_settings;
  // Exactly two plugin entries are shipped; at() below would throw on a missing one rather than
  // fail the expectation.
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["quorvantel"]}})"));
  const nlohmann::json& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.at("endpoints"),
            nlohmann::json::array({"https://www.quorvantel.io/download/mac/latest.json"}));
  EXPECT_EQ(updater.at("endpoints")[0].get<std::string>().size(), 50u);
  EXPECT_TRUE(updater.at("pubkey").is_string());
}

// Decodes standard base64, padding allowed, with libsodium. It returns an empty string if decoding
// fails or if any input is left unparsed. The output buffer is as long as the input, which is
// always at least the decoded length, and is then shrunk to the decoded length.
std::string from_base64(std::string_view b64) {
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return {};
  }
  out.resize(len);
  return out;
}

// The key must be a usable Minisign public-key file: the update check can
// only verify with it if both lines and the key id agree.
TEST(Settings, UpdatePublicKeyIsAMinisignPublicKeyFile) {
  SKIP_UNLESS_SHIPPED_SETTINGS();
  ASSERT_GE(sodium_init(), 0);
  const ShellContext c = built();
  const std::string pubkey = c.settings.plugin_settings.at("updater").at("pubkey").get<std::string>();
  // 152 characters with no padding is exactly 114 bytes: 114 / 3 = 38 groups of 4 characters.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey.find('='), std::string::npos);
  const std::string file = from_base64(pubkey);
  // 114 bytes split into a comment line, a newline, a key line and a final newline. A 42-byte key
  // encodes to 56 characters, so the comment line holds 114 - 56 - 2 = 56 bytes.
  ASSERT_EQ(file.size(), 114u);
  const std::size_t nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = file.substr(0, nl);
  const std::string key_line = file.substr(nl + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  EXPECT_EQ(key_line.find('\n'), key_line.size() - 1);
  ASSERT_TRUE(comment.starts_with("untrusted comment: "));
  // The key id is taken as the last 16 characters of the comment and must be upper-case hex, since
  // that is how it is printed below.
  const std::string id_hex = comment.substr(comment.size() - 16);
  EXPECT_EQ(id_hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << comment;

  // The trailing newline is dropped before decoding. The 42 bytes are a 2-byte tag, an 8-byte key
  // id and 32 further bytes.
  const std::string key = from_base64(key_line.substr(0, key_line.size() - 1));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::uint64_t id = 0;
  // The id bytes are read little-endian: the loop starts at key[9] so that key[2] ends up in the
  // lowest byte. For example, bytes 01 00 00 00 00 00 00 00 give id 1, printed as
  // 0000000000000001.
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(key[2 + i]);
  char printed[17];
  // %016llX zero-pads to 16 upper-case digits, matching the comment's form; the 17th char holds
  // the terminator.
  std::snprintf(printed, sizeof printed, "%016llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(id_hex, printed);
}

TEST(Settings, PackageInformationAndGrants) {
  SKIP_UNLESS_SHIPPED_SETTINGS();
  const ShellContext c = built();
  EXPECT_EQ(c.package.name, "Quorvantel");
  EXPECT_EQ(c.package.package_name, "quorvantel-desktop");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "");
  EXPECT_EQ(c.package.version, (shell::updater::SemVer{2026, 46, 1, {}, {}}));
  // The shipped context neither grants access nor lists denied commands.
  EXPECT_FALSE(c.access.grants_anything());
  EXPECT_TRUE(c.access.denied_commands.empty());
}

TEST(Settings, IconAndStartPageAreReferredToNotCopied) {
  const shell::StartPageAssets assets = start_page_assets();
  // The address is kept so that pointer equality below shows the context refers to the same bytes
  // rather than holding its own.
  const std::uint8_t* index_bytes = assets.files.at("/index.html").data();
  auto context = inner(assets);
  ASSERT_TRUE(context.ok());
  const ShellContext& c = context.value();
  ASSERT_NE(c.assets, nullptr);
  EXPECT_EQ(c.assets->files.at("/index.html").data(), index_bytes);
  EXPECT_EQ(c.assets->script_hashes, assets.script_hashes);
  // 32 x 32 pixels x 4 RGBA bytes = 4096. Equal data pointers show the icon points at
  // WINDOW_ICON_RGBA itself.
  EXPECT_EQ(c.settings.window_icon.width, 32);
  EXPECT_EQ(c.settings.window_icon.height, 32);
  EXPECT_EQ(c.settings.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.settings.window_icon.rgba.data(), WINDOW_ICON_RGBA);
}

TEST(Settings, RunConfigCarriesTheRecordToTheShell) {
  SKIP_UNLESS_SHIPPED_SETTINGS();
  ShellContext c = built();
  // The settings are copied before c is moved into run_config, so the pubkey can still be compared
  // afterwards.
  const ShellSettings settings = c.settings;
  auto made = run_config(std::move(c));
  ASSERT_TRUE(made.ok());
  const shell::RunConfig config = std::move(made).value();
  EXPECT_EQ(config.product_name, "Quorvantel");
  EXPECT_EQ(config.product_version, (shell::updater::SemVer{2026, 46, 1, {}, {}}));
  EXPECT_EQ(config.bundle_identifier, "io.quorvantel.desktop");
  EXPECT_EQ(config.bundle_folder_name, "Quorvantel");
  EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"quorvantel"});
  EXPECT_EQ(config.update_endpoints, std::vector<std::string>{"https://www.quorvantel.io/download/mac/latest.json"});
  EXPECT_EQ(config.update_pubkey, settings.plugin_settings.at("updater").at("pubkey").get<std::string>());
  // The bytes are compared with the whole compiled array; the size check below rules out a config
  // that merely starts with them.
  EXPECT_TRUE(std::equal(config.window_icon_rgba.begin(), config.window_icon_rgba.end(), WINDOW_ICON_RGBA,
                         WINDOW_ICON_RGBA + sizeof WINDOW_ICON_RGBA));
  EXPECT_EQ(config.window_icon_rgba.size(), 4096u);

  // The local origin serves the table under the record's policy, and the
  // handler keeps working in copies made after the record is gone.
  const auto serve = config.serve_local;
  const shell::local_origin::Response page = serve("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.media_type, "text/html");
  std::string policy;
  // If the header is missing, policy stays empty and the starts_with check fails.
  for (const auto& [name, value] : page.headers) {
    if (name == "Content-Security-Policy") policy = value;
  }
  // Unlike the record's local_csp, the served policy lists a sha256 source for scripts ahead of
  // the connect-src that ends it.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
  const std::string origin(compiled_settings::RECORD.app_origin);
  EXPECT_TRUE(policy.ends_with("connect-src 'self' ipc: ipc://qvbridge.local " + origin))
      << policy;
  EXPECT_EQ(serve("/start.js").media_type, "text/javascript");
}

// What the update client compares releases with: the record's version.
// The services read their entries with checks: an entry that is missing or
// has another shape is an error value, not an exception on the way.
TEST(Settings, RunConfigRefusesServiceEntriesOfAnotherShape) {
  struct Case {
    const char* name;
    // Each case damages one part of a freshly built context's plugin map before run_config sees
    // it.
    std::function<void(std::map<std::string, nlohmann::json>&)> spoil;
  };
  const Case cases[] = {
      {"no deep-link entry", [](auto& p) { p.erase("deep-link"); }},
      {"deep-link not an object", [](auto& p) { p["deep-link"] = "quorvantel"; }},
      {"no schemes", [](auto& p) { p["deep-link"]["desktop"].erase("schemes"); }},
      {"schemes not a list", [](auto& p) { p["deep-link"]["desktop"]["schemes"] = "quorvantel"; }},
      {"a scheme not a text", [](auto& p) { p["deep-link"]["desktop"]["schemes"].push_back(7); }},
      {"no updater entry", [](auto& p) { p.erase("updater"); }},
      {"no endpoints", [](auto& p) { p["updater"].erase("endpoints"); }},
      {"an endpoint not a text", [](auto& p) { p["updater"]["endpoints"][0] = nullptr; }},
      {"no pubkey", [](auto& p) { p["updater"].erase("pubkey"); }},
      {"pubkey not a text", [](auto& p) { p["updater"]["pubkey"] = nlohmann::json::array({"key"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellContext context = built();
    c.spoil(context.settings.plugin_settings);
    auto made = run_config(std::move(context));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), SettingsError::ServiceSettingsInvalid);
  }
  // Control case: the same build without damage succeeds, so the failures above come from the
  // damage alone.
  ShellContext untouched = built();
  EXPECT_TRUE(run_config(std::move(untouched)).ok());
}

// A record whose version does not parse fails the build of the settings, so
// that the entry ends the process with status 101.
TEST(Settings, VersionThatDoesNotParseFailsTheRecord) {
  // The rejected forms are: only two parts, a leading letter, an empty pre-release after the dash,
  // and the empty string.
  for (std::string_view version : {"2026.46", "v2026.46.1", "2026.46.1-", ""}) {
    SCOPED_TRACE(version);
    compiled_settings::Record record = compiled_settings::RECORD;
    record.product_version = version;
    auto context = from_record(record, start_page_assets());
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.error(), SettingsError::VersionInvalid);
  }
  compiled_settings::Record record = compiled_settings::RECORD;
  record.product_version = "2026.46.1+7";
  auto context = from_record(record, start_page_assets());
  ASSERT_TRUE(context.ok());
  // Build metadata after + is accepted and lands in the last SemVer field as {"7"}.
  EXPECT_EQ(context->package.version, (shell::updater::SemVer{2026, 46, 1, {}, {"7"}}));
}

TEST(Version, ReleasesAreNewerThanTheRunningVersionByPrecedenceThenBuild) {
  const ShellContext c = built();
  const shell::updater::SemVer& running = c.package.version;
  // value() assumes each literal below parses; these are all well-formed versions.
  const auto v = [](std::string_view t) { return shell::updater::parse_semver(t).value(); };
  const auto cmp = [](const shell::updater::SemVer& a, const shell::updater::SemVer& b) {
    return shell::updater::compare(a, b);
  };
  EXPECT_EQ(cmp(v("2026.46.1"), running), 0);
  EXPECT_GT(cmp(v("2026.46.2"), running), 0);
  EXPECT_GT(cmp(v("2026.47.0"), running), 0);
  EXPECT_GT(cmp(v("2027.0.0"), running), 0);
  EXPECT_LT(cmp(v("2026.46.0"), running), 0);
  // A pre-release ranks below its release, yet a pre-release of a higher core version still ranks
  // above the running one.
  EXPECT_LT(cmp(v("2026.46.1-rc.1"), running), 0);
  EXPECT_GT(cmp(v("2026.47.0-beta.1"), running), 0);
  // A rebuild of the same version is newer: the build part breaks the tie.
  EXPECT_GT(cmp(v("2026.46.1+other"), running), 0);
  // The precedence example of the semantic-versioning rules, in order.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0"};
  // Testing i + 1 < size avoids unsigned wrap-around. Each adjacent pair is checked in both
  // directions so that compare is shown to be antisymmetric as well as ordered.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(cmp(v(ordered[i]), v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(cmp(v(ordered[i + 1]), v(ordered[i])), 0) << ordered[i + 1] << " > " << ordered[i];
  }
}

TEST(SettingsThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  const auto main_thread = std::this_thread::get_id();
  std::size_t stack_size = 0;
  std::thread::id builder_thread;
  // The probe records where it runs and its stack size, then delegates to the real builder so the
  // context is still built.
  const SettingsBuilder probe = [&](shell::StartPageAssets assets) {
    builder_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    // pthread_getattr_np is a GNU extension; if it fails, stack_size stays 0 and the check below
    // fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
    return inner(std::move(assets));
  };
  auto context = build_settings(start_page_assets(), probe);
  ASSERT_TRUE(context.ok());
  EXPECT_NE(builder_thread, main_thread);
  // 8 x 1024 x 1024 = 8388608 bytes.
  EXPECT_EQ(stack_size, 8u * 1024u * 1024u);
  EXPECT_EQ(context->settings.product_name, "Quorvantel");
}

TEST(SettingsThread, ThreadThatCannotStartIsReportedWithItsError) {
  bool builder_ran = false;
  const SettingsBuilder builder = [&](shell::StartPageAssets assets) {
    builder_ran = true;
    return inner(std::move(assets));
  };
  // A starter with pthread_create's signature that reports EAGAIN without starting anything;
  // builder_ran staying false shows the builder is not run in its place.
  const ThreadStarter refuse = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  auto context = build_settings(start_page_assets(), builder, refuse);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().kind, SettingsThreadFailure::Kind::ThreadNotStarted);
  EXPECT_EQ(context.error().error_number, EAGAIN);
  EXPECT_FALSE(builder_ran);
}

TEST(SettingsThread, BuilderErrorsAndExceptionsAreReportedAsValues) {
  const SettingsBuilder failing = [](shell::StartPageAssets) -> shell::Result<ShellContext, SettingsError> {
    return shell::err(SettingsError::VersionInvalid);
  };
  auto failed = build_settings(start_page_assets(), failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, SettingsThreadFailure::Kind::BuilderFailed);
  // A builder's error value is carried as its describe text.
  EXPECT_EQ(failed.error().message, describe(SettingsError::VersionInvalid));

  const SettingsBuilder throwing = [](shell::StartPageAssets) -> shell::Result<ShellContext, SettingsError> {
    throw std::runtime_error("boom\nsecond line");
  };
  auto thrown = build_settings(start_page_assets(), throwing);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().kind, SettingsThreadFailure::Kind::BuilderFailed);
  // An exception's message is reported verbatim, newline included; the one-line form belongs to
  // the exit path.
  EXPECT_EQ(thrown.error().message, "boom\nsecond line");
}

class SettingsThreadDeathTest : public ::testing::Test {
 protected:
  // gtest's threadsafe style runs each death test in a freshly started copy of the test binary,
  // which matters because build_settings starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What the entry does with the settings thread's outcome.
[[noreturn]] void build_or_exit(const SettingsBuilder& builder, const ThreadStarter& start_thread = pthread_create) {
  auto r = build_settings(start_page_assets(), builder, start_thread);
  if (!r.ok()) exit_for(r.error());
  std::exit(0);
}

shell::Result<ShellContext, SettingsError> throwing_builder(shell::StartPageAssets) {
  throw std::runtime_error("boom\nsecond line");
}

shell::Result<ShellContext, SettingsError> failing_builder(shell::StartPageAssets) {
  return shell::err(SettingsError::VersionInvalid);
}

shell::Result<ShellContext, SettingsError> unparsable_version_builder(shell::StartPageAssets assets) {
  compiled_settings::Record record = compiled_settings::RECORD;
  record.product_version = "2026.46";
  return from_record(record, std::move(assets));
}

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(SettingsThreadDeathTest, FailedBuilderWritesOneLineAndExits101) {
  // The whole of standard error must be that one line.
  EXPECT_EXIT(build_or_exit(throwing_builder), ::testing::ExitedWithCode(101),
              "^failed to create the generated settings: boom second line\n$");
  // [^\n]+ accepts any non-empty single line, so the exact describe text is not pinned here.
  EXPECT_EXIT(build_or_exit(failing_builder), ::testing::ExitedWithCode(101),
              "^failed to create the generated settings: [^\n]+\n$");
  EXPECT_EXIT(build_or_exit(unparsable_version_builder), ::testing::ExitedWithCode(101),
              "^failed to create the generated settings: the product version is not a semantic version\n$");
}

TEST_F(SettingsThreadDeathTest, ThreadNotStartedAbortsWithTheSystemError) {
  const std::string expected = std::string("unable to create thread with 8MiB stack: ") + std::strerror(EAGAIN);
  // A thread that cannot start ends with SIGABRT rather than status 101, and the output contains
  // the system's text for EAGAIN.
  EXPECT_EXIT(build_or_exit(inner, refuse_thread), ::testing::KilledBySignal(SIGABRT), expected);
}

TEST_F(SettingsThreadDeathTest, ShippedSettingsBuildWithoutExiting) {
  // Exit code 7 only when the shipped name came through; "^$" requires standard error to stay
  // empty.
  EXPECT_EXIT(
      {
        ShellContext c = settings_or_exit(start_page_assets());
        std::exit(c.settings.product_name == "Quorvantel" ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace main_
