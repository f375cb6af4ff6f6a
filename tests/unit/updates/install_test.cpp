// Whole checks with the shell's own update client against the loopback HTTPS
// update server: the install folder "Quorvantel" of a throwaway install holds
// a copy of an executable, and a newer signed release replaces it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"
#include "shell/update_service.h"
#include "support/updater_support.h"
#include "updates_fixture.h"

namespace updates_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using updater_test::test_keys;

// A loopback port on which nothing listens.
int closed_port() {
  // The address is zeroed, so bind gets a free loopback port from the kernel and getsockname reads
  // it back; the socket never listens and UniqueFd closes it on return, so connecting to that port
  // should be refused.
  const shell::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

class RealClientTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary install folder holding a copy of /bin/true as the executable;
  // before is the snapshot that failed checks must leave unchanged.
  void SetUp() override {
    fs::create_directories(install());
    fs::copy_file("/bin/true", install() / "quorvantel-desktop");
    before = updater_test::snapshot(install());
  }

  fs::path install() const { return dir.path() / "apps" / "Quorvantel"; }

  // Uses the second World constructor, so the shell's real client is built from this config: the
  // endpoint, the test public key and the CA file the loopback server's certificate needs. The
  // executable path decides which folder gets replaced.
  std::unique_ptr<World> world(const std::string& endpoint) {
    shell::RunConfig config = shell::testing::test_config();
    config.update_endpoints = {endpoint};
    config.update_pubkey = test_keys().signer.pubkey_setting();
    config.tls_trust_file_for_testing = test_keys().ca_file.string();
    auto w = std::make_unique<World>(std::move(config), /*main_window=*/true);
    w->app.executable_ = install() / "quorvantel-desktop";
    return w;
  }

  // The manifest of `version` whose archive is `archive` signed by `signer`.
  void publish(const std::string& version, const std::string& archive, const updater_test::Minisign& signer,
               const std::string& archive_path = "/q.tar.gz") {
    const json manifest = {
        {"version", version},
        {"pub_date", "2026-01-15T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64-app",
           {{"url", server.https_url(archive_path)},
            {"signature", signer.signature_value(archive, "version:" + version)}}}}}};
    server.set_routes({{"/latest.json", {{"body", manifest.dump()}}}, {"/q.tar.gz", server.file_route(archive)}});
  }

  updater_test::UpdateServer server;
  updater_test::TempDir dir;
  std::map<std::string, std::string> before;
};

TEST_F(RealClientTest, ANewerSignedReleaseIsDownloadedInstalledAndOffered) {
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  publish("v2026.47.0", archive, test_keys().signer);
  // The endpoint is the manifest URL on the server's HTTPS side.
  auto w = world(server.https_url("/latest.json"));
  updates::keep_current(w->app);
  // Pumps until every counted update thread has ended, allowing 60 s for the real download and
  // install.
  ASSERT_TRUE(pump_until(w->app, [&] { return w->running_threads() == 0; }, std::chrono::seconds(60)));

  // The manifest says "v2026.47.0" but every label, the stage and the offer show "2026.47.0", so
  // the leading "v" is dropped.
  EXPECT_EQ(w->labels(), (std::vector<std::string>{checking_text(), downloading_text("2026.47.0"),
                                                   ready_text("2026.47.0")}));
  EXPECT_EQ(w->checks().stage, Stage(Stage::Ready{"2026.47.0"}));
  EXPECT_EQ(w->dialogs(), std::vector<DialogSeen>{offer("2026.47.0")});
  // The install folder now holds the new version, which runs.
  EXPECT_FALSE(fs::exists(install() / "quorvantel-desktop"));
  EXPECT_EQ(updater_test::read_file(install() / "share/version.txt"), "new");
  std::string out;
  EXPECT_EQ(updater_test::run({(install() / "quorvantel").string()}, &out), 0);
  EXPECT_EQ(out, "new\n");
  // Nothing of the attempt is left beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(install().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(RealClientTest, InstallUpdateReportsTheInstalledVersion) {
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  publish("2026.46.1+2", archive, test_keys().signer);
  auto w = world(server.https_url("/latest.json"));
  w->set_checks(Stage::Checking{}, false);
  std::optional<updates::Outcome> outcome;
  std::atomic<bool> done{false};
  // install_update runs on its own thread because its label reaches the menu through the main
  // queue, which this thread pumps meanwhile.
  std::thread update_thread([&] {
    outcome.emplace(updates::install_update(w->app, *w->updates));
    done = true;
  });
  const bool ended = pump_until(w->app, [&] { return done.load(); }, std::chrono::seconds(60));
  update_thread.join();
  ASSERT_TRUE(ended && outcome);
  ASSERT_TRUE(outcome->ok()) << shell::updater::to_string(outcome->error());
  // The attempt leaves the stage at Downloading; moving on is the check's.
  EXPECT_EQ(w->checks().stage, Stage(Stage::Downloading{"2026.46.1+2"}));
  // The version with build metadata, "2026.46.1+2", comes back and is shown unchanged.
  EXPECT_EQ(**outcome, std::optional<std::string>("2026.46.1+2"));
  EXPECT_EQ(w->labels(), std::vector<std::string>{downloading_text("2026.46.1+2")});
  EXPECT_EQ(updater_test::read_file(install() / "share/version.txt"), "new");
}

// A config with an HTTPS endpoint and a known executable yields the HTTPS client, whose bundle
// path is the folder holding the executable. Each row removes one of those and expects its own
// error.
TEST_F(RealClientTest, TheClientIsBuiltFromTheRunConfigOrNotAtAll) {
  shell::RunConfig config = shell::testing::test_config();
  config.update_endpoints = {server.https_url("/latest.json")};
  shell::testing::FakeApp app(config);
  app.executable_ = install() / "quorvantel-desktop";
  auto client = shell::update_client(app);
  ASSERT_TRUE(client.ok()) << shell::updater::to_string(client.error());
  // The program's client is the HTTPS one, replacing the folder that holds
  // the executable.
  const auto* https = dynamic_cast<const shell::updater::HttpsUpdateClient*>(client->get());
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->bundle_path(), install());

  const struct {
    const char* name;
    std::vector<std::string> endpoints;
    fs::path executable;
    shell::updater::UpdateError error;
  } rows[] = {
      {"no endpoint", {}, install() / "quorvantel-desktop", shell::updater::UpdateError::NoEndpoint},
      {"plain http", {server.http_url("/latest.json")}, install() / "quorvantel-desktop",
       shell::updater::UpdateError::InsecureEndpoint},
      {"executable unknown", {server.https_url("/latest.json")}, fs::path(), shell::updater::UpdateError::ExecutableUnknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same config is reused, so each row differs from the working one only in its endpoints
    // and executable.
    config.update_endpoints = row.endpoints;
    shell::testing::FakeApp failing(config);
    failing.executable_ = row.executable;
    const auto built = shell::update_client(failing);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), row.error);
  }
}

// Asked-for checks that leave the old program in place.
TEST_F(RealClientTest, FailedOrEmptyChecksLeaveTheInstallAlone) {
  // arrange runs inside the loop, so each row publishes to the shared server just before its own
  // World reads the endpoint.
  struct Row {
    const char* name;
    std::function<std::string()> arrange;  // gives the endpoint
    std::vector<std::string> labels;
    DialogSeen report;
  };
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  const std::vector<Row> rows = {
      {"nothing newer",
       [&] {
         // Publishing the version that the up-to-date report names as newest gives no release, so
         // no download label appears.
         publish("2026.46.1", archive, test_keys().signer);
         return server.https_url("/latest.json");
       },
       {checking_text(), idle_text()},
       up_to_date()},
      {"server down", [] { return "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json"; },
       {checking_text(), idle_text()},
       check_failed()},
      {"signed with another key",
       [&] {
         // The manifest is accepted and the download begins, but the signature does not match the
         // configured key, so the label falls back to idle and a failure is reported.
         publish("2026.47.0", archive, test_keys().other_signer);
         return server.https_url("/latest.json");
       },
       {checking_text(), downloading_text("2026.47.0"), idle_text()},
       check_failed()},
      {"archive missing",
       [&] {
         // The manifest points at a path the server has no route for, so the download fails after
         // the downloading label appears.
         publish("2026.47.0", archive, test_keys().signer, "/gone.tar.gz");
         return server.https_url("/latest.json");
       },
       {checking_text(), downloading_text("2026.47.0"), idle_text()},
       check_failed()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = world(row.arrange());
    // Choosing the item makes the check an asked one, which is why every row ends with exactly one
    // report dialog.
    w->choose_item();
    ASSERT_TRUE(pump_until(w->app, [&] { return w->running_threads() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(w->labels(), row.labels);
    EXPECT_EQ(w->dialogs(), std::vector<DialogSeen>{row.report});
    EXPECT_EQ(w->checks().stage, Stage(Stage::Idle{}));
    // Every failure leaves the install byte-for-byte as before and the stage back at Idle.
    EXPECT_EQ(updater_test::snapshot(install()), before);
  }
}

}  // namespace
}  // namespace updates_test
