// The update client against a scripted HTTPS server on loopback.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"
#include "support/updater_support.h"

namespace su = shell::updater;
namespace fs = std::filesystem;
using nlohmann::json;
using updater_test::test_keys;

namespace {

// Builds a manifest body in which only version and platforms vary; notes and a valid pub_date stay
// fixed, so any rejection a case expects comes from the version or the platform map.
std::string manifest(const std::string& version, const json& platforms) {
  return json{{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-15T10:00:00Z"}, {"platforms", platforms}}
      .dump();
}

// One platform entry as the platforms map holds it, a download url and its signature text; the
// default signature serves tests that only inspect what check_release returns.
json entry(const std::string& url, const std::string& sig = "c2ln") { return {{"url", url}, {"signature", sig}}; }

// What a downloaded archive's file holds.
std::string contents(const su::Archive& archive) { return archive.read_all().value_or(std::string("<unreadable>")); }

// Each test gets a fresh scripted server and a fresh temporary directory, and every client a test
// builds points its folders into that directory.
class UpdateClientTest : public ::testing::Test {
 protected:
  // Settings shared by every client here: an empty list means the server's https /latest.json, the
  // key and trust file come from the shared test keys so the loopback certificate and test
  // signatures are accepted, and 2026.46.1 is the version every newer-or-older case is measured
  // against.
  su::ClientOptions options(std::vector<std::string> endpoints = {}) {
    su::ClientOptions o;
    o.endpoints = endpoints.empty() ? std::vector<std::string>{server.https_url("/latest.json")} : endpoints;
    o.pubkey = test_keys().signer.pubkey_setting();
    o.current_version = su::SemVer{2026, 46, 1};
    // The executable sits inside bundle(); WholeAttemptReplacesTheApplicationFolder expects
    // bundle_path() to come back as that folder.
    o.executable_path = bundle() / "quorvantel";
    // Without this file the server's certificate is not trusted;
    // UntrustedCertificateAndStalledServerFail clears it and expects a network failure.
    o.tls_trust_file_for_testing = test_keys().ca_file.string();
    o.temp_folder = dir.path() / "tmp";
    o.home_folder = dir.path() / "home";
    // Both folders exist before the client is created, so each call makes them fresh under the
    // test's directory.
    fs::create_directories(o.temp_folder);
    fs::create_directories(o.home_folder);
    return o;
  }
  fs::path bundle() const { return dir.path() / "apps" / "Quorvantel"; }

  // Creates a client through the same factory the tests probe directly; a failed create is
  // reported against the calling test.
  su::HttpsUpdateClient client(std::vector<std::string> endpoints = {}) {
    auto c = su::HttpsUpdateClient::create(options(std::move(endpoints)));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  updater_test::UpdateServer server;
  updater_test::TempDir dir;
};

// Empty endpoints give NoEndpoint; any non-https endpoint gives InsecureEndpoint; a bare file name
// or an empty executable path gives ExecutableUnknown.
TEST_F(UpdateClientTest, CreateRefusesMissingOrInsecureEndpointsAndUnknownExecutables) {
  auto o = options();
  o.endpoints.clear();
  EXPECT_EQ(su::HttpsUpdateClient::create(o).error(), su::UpdateError::NoEndpoint);
  // The https endpoint comes first, so the test expects every entry in the list to be checked, not
  // just the first.
  o = options({server.https_url("/a"), server.http_url("/b")});
  EXPECT_EQ(su::HttpsUpdateClient::create(o).error(), su::UpdateError::InsecureEndpoint);
  o = options({"ftp://127.0.0.1/latest.json"});
  EXPECT_EQ(su::HttpsUpdateClient::create(o).error(), su::UpdateError::InsecureEndpoint);
  o = options();
  // A bare name with no folder, from which no bundle folder can be found.
  o.executable_path = "quorvantel";
  EXPECT_EQ(su::HttpsUpdateClient::create(o).error(), su::UpdateError::ExecutableUnknown);
  o.executable_path.clear();
  EXPECT_EQ(su::HttpsUpdateClient::create(o).error(), su::UpdateError::ExecutableUnknown);
}

// One client answers every case; each case swaps the route and calls check_release again, so the
// client is expected to keep no answer from an earlier check.
TEST_F(UpdateClientTest, JudgesTheEndpointsAnswer) {
  const json linux_only = {{"linux-x86_64", entry("https://dl.example/linux.tar.gz", "bGludXg=")}};
  const json darwin_only = {{"darwin-x86_64-app", entry("https://dl.example/mac.tar.gz")}};
  // An expected error means check_release must fail; otherwise it succeeds, and version says
  // whether a release is found and which version text it carries.
  struct Case {
    std::string name;
    json route;
    std::optional<su::UpdateError> error;
    std::optional<std::string> version;  // nullopt: none
  };
  // Against 2026.46.1: "2026.46.1-rc.1" counts as older and yields nothing, while "2026.46.1+1"
  // counts as newer and keeps its build suffix; a leading "v" is dropped; 204 means no release
  // without an error, an empty or HTML body is NotJson, and 404, 500 and 304 are NoReleaseFound. A
  // newer release lacking this platform fails, but an older one lacking it is simply no update.
  const std::vector<Case> cases = {
      {"204", {{"status", 204}}, {}, {}},
      {"200 empty", {{"status", 200}, {"body", ""}}, su::UpdateError::NotJson, {}},
      {"200 html", {{"status", 200}, {"body", "<html>"}}, su::UpdateError::NotJson, {}},
      {"404", {{"status", 404}}, su::UpdateError::NoReleaseFound, {}},
      {"500", {{"status", 500}, {"body", "{}"}}, su::UpdateError::NoReleaseFound, {}},
      {"304", {{"status", 304}}, su::UpdateError::NoReleaseFound, {}},
      {"same", {{"body", manifest("2026.46.1", linux_only)}}, {}, {}},
      {"older", {{"body", manifest("2026.45.9", linux_only)}}, {}, {}},
      {"rc of same", {{"body", manifest("2026.46.1-rc.1", linux_only)}}, {}, {}},
      {"build of same", {{"body", manifest("2026.46.1+1", linux_only)}}, {}, "2026.46.1+1"},
      {"beta of next", {{"body", manifest("2026.47.0-beta.1", linux_only)}}, {}, "2026.47.0-beta.1"},
      {"v prefix", {{"body", manifest("v2026.47.0", linux_only)}}, {}, "2026.47.0"},
      {"name key",
       {{"body", json{{"name", "2026.47.0"}, {"url", "https://dl.example/all"}, {"signature", "s"}}.dump()}},
       {},
       "2026.47.0"},
      {"name and version",
       {{"body", json{{"name", "2026.47.0"}, {"version", "2026.47.0"}, {"platforms", linux_only}}.dump()}},
       su::UpdateError::BadManifest,
       {}},
      {"bad pub_date",
       {{"body", json{{"version", "2026.47.0"}, {"pub_date", "yesterday"}, {"platforms", linux_only}}.dump()}},
       su::UpdateError::BadManifest,
       {}},
      {"newer without entry", {{"body", manifest("2026.47.0", darwin_only)}}, su::UpdateError::NoPlatformEntry, {}},
      {"older without entry", {{"body", manifest("2026.46.0", darwin_only)}}, {}, {}},
  };
  auto c = client();
  for (const Case& k : cases) {
    // set_routes replaces the whole route table, so only this case's answer is served.
    server.set_routes({{"/latest.json", k.route}});
    const auto r = c.check_release();
    if (k.error) {
      ASSERT_FALSE(r.ok()) << k.name;
      // to_string of the actual error is printed beside the case name to make a mismatch readable.
      EXPECT_EQ(r.error(), *k.error) << k.name << ": " << su::to_string(r.error());
    } else {
      ASSERT_TRUE(r.ok()) << k.name << ": " << su::to_string(r.error());
      // A successful result holds an optional release; an empty optional means the client is up to
      // date.
      EXPECT_EQ(r->has_value(), k.version.has_value()) << k.name;
      if (r->has_value() && k.version) {
        EXPECT_EQ((*r)->version, *k.version) << k.name;
      }
    }
  }
}

// With both linux-x86_64 and linux-x86_64-app present, the release must carry the -app entry's url
// and signature.
TEST_F(UpdateClientTest, FoundReleaseCarriesThePreferredEntry) {
  server.set_routes({{"/latest.json",
                      {{"body", manifest("2026.47.0", {{"linux-x86_64", entry("https://dl.example/plain", "cA==")},
                                                       {"linux-x86_64-app", entry("https://dl.example/app", "YQ==")},
                                                       {"darwin-x86_64-app", entry("https://dl.example/mac")}})}}}});
  const auto r = client().check_release();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->url, "https://dl.example/app");
  EXPECT_EQ((*r)->signature, "YQ==");
}

// The first answer is a redirect that also sets a cookie; the second request must not send it
// back, and both requests must carry the JSON Accept header and a user agent holding the current
// version.
TEST_F(UpdateClientTest, SendsItsHeadersFollowsRedirectsAndKeepsNoCookies) {
  server.set_routes({{"/latest.json",
                      {{"status", 302},
                       {"headers", {{"Location", "/moved.json"}, {"Set-Cookie", "session=abc; Path=/"}}}}},
                     {"/moved.json", {{"body", manifest("2026.47.0", {{"linux-x86_64", entry("https://x.example/a")}})}}}});
  const auto r = client().check_release();
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : su::to_string(r.error()));
  const auto requests = server.requests();
  // Exactly two requests: the redirected one and the one it led to.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/moved.json");
  for (const json& req : requests) {
    std::map<std::string, std::string> headers;
    // Headers are recorded as name and value pairs; names are lower-cased because HTTP header
    // names are case-insensitive and the client may send any case.
    for (const auto& h : req["headers"]) {
      std::string name = h[0];
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headers[name] = h[1];
    }
    EXPECT_EQ(headers["accept"], "application/json");
    EXPECT_EQ(headers["user-agent"], "quorvantel-desktop-updater/2026.46.1");
    EXPECT_EQ(headers.count("cookie"), 0u);
  }
}

// The chain /r0 to /r10 has ten 301 hops ending in a manifest; /r-1 adds one more hop in front,
// and /to-http leaves https for plain http.
TEST_F(UpdateClientTest, FollowsAtMostTenRedirectsAndNeverLeavesHttpsForTheManifest) {
  json routes = {{"/r10", {{"body", manifest("2026.47.0", {{"linux-x86_64", entry("https://x.example/a")}})}}}};
  for (int i = 0; i < 10; ++i) {
    routes["/r" + std::to_string(i)] = {{"status", 301}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}};
  }
  routes["/r-1"] = {{"status", 307}, {"headers", {{"Location", "/r0"}}}};
  routes["/to-http"] = {{"status", 302}, {"headers", {{"Location", server.http_url("/r10")}}}};
  server.set_routes(routes);
  auto ten = client({server.https_url("/r0")}).check_release();
  ASSERT_TRUE(ten.ok()) << su::to_string(ten.error());
  EXPECT_TRUE(ten->has_value());
  // Eleven hops, one past the limit, must fail as a network error rather than reach the manifest.
  auto eleven = client({server.https_url("/r-1")}).check_release();
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), su::UpdateError::Network);
  // Even a single hop from https to http ends the manifest check as a network error.
  auto downgrade = client({server.https_url("/to-http")}).check_release();
  ASSERT_FALSE(downgrade.ok());
  EXPECT_EQ(downgrade.error(), su::UpdateError::Network);
}

TEST_F(UpdateClientTest, SeveralEndpointsAreAskedInOrder) {
  const std::string good = manifest("2026.47.0", {{"linux-x86_64", entry("https://x.example/good")}});
  server.set_routes({{"/good", {{"body", good}}},
                     {"/invalid", {{"body", R"({"version":"nope"})"}}},
                     {"/notjson", {{"body", "nope"}}},
                     {"/none", {{"status", 204}}},
                     {"/missing", {{"status", 404}}}});
  // A connection to this address is refused, so it stands for an endpoint that cannot be reached
  // at all.
  const std::string refused = "https://127.0.0.1:1/latest.json";  // nothing listens on port 1
  struct Case {
    std::vector<std::string> paths;
    std::optional<su::UpdateError> error;
    bool found;
  };
  // A failure moves on to the next endpoint, as the first case shows by reaching /good past three
  // failures. A 204 or a good manifest ends the search, so /good after /none is never asked, and
  // NotJson ends it too. When every endpoint fails, these cases report Network ahead of
  // BadManifest, and BadManifest ahead of NoReleaseFound.
  const std::vector<Case> cases = {
      {{"!refused", "/invalid", "/missing", "/good"}, {}, true},
      {{"/invalid", "/missing"}, su::UpdateError::BadManifest, false},
      {{"/invalid", "!refused", "/missing"}, su::UpdateError::Network, false},
      {{"/missing", "/missing"}, su::UpdateError::NoReleaseFound, false},
      {{"/invalid", "/none", "/good"}, {}, false},
      {{"/notjson", "/good"}, su::UpdateError::NotJson, false},
      {{"/good", "/notjson"}, {}, true},
  };
  for (const Case& k : cases) {
    std::vector<std::string> urls;
    std::string label;
    for (const auto& p : k.paths) {
      // The "!refused" marker becomes the port-1 address; every other path is served by the
      // scripted server over https.
      urls.push_back(p == "!refused" ? refused : server.https_url(p));
      label += p + " ";
    }
    const auto r = client(urls).check_release();
    if (k.error) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), *k.error) << label;
    } else {
      ASSERT_TRUE(r.ok()) << label << su::to_string(r.error());
      EXPECT_EQ(r->has_value(), k.found) << label;
    }
  }
}

// Both failures are expected to surface as Network, not as a manifest error.
TEST_F(UpdateClientTest, UntrustedCertificateAndStalledServerFail) {
  server.set_routes({{"/latest.json", {{"body", manifest("2026.47.0", {{"linux-x86_64", entry("https://x.example/a")}})}}},
                     {"/stall", {{"stall", true}}}});
  auto o = options();
  o.tls_trust_file_for_testing.clear();
  // With the trust file cleared, the server's certificate must be rejected.
  auto untrusted = su::HttpsUpdateClient::create(o).value().check_release();
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), su::UpdateError::Network);

  o = options({server.https_url("/stall")});
  // The stall route never answers, so this one-second limit is what ends the check.
  o.stall_timeout = std::chrono::seconds(1);
  auto stalled = su::HttpsUpdateClient::create(o).value().check_release();
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), su::UpdateError::Network);
}

// A listener that takes the connection and never speaks: the TLS handshake
// waits forever. The connect limit ends it; were only the (here very long)
// stall limit watching, the check would hang.
TEST_F(UpdateClientTest, AHandshakeThatNeverEndsFailsAtTheConnectLimit) {
  const shell::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  // The zeroed address leaves the port at 0, so bind takes any free port, and getsockname then
  // reads back the one chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The listener never calls accept; the kernel still completes the TCP connection from its
  // backlog, so the client connects and then waits in the TLS handshake.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto o = options({"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json"});
  o.connect_timeout = std::chrono::seconds(1);
  // A one-hour stall limit means only the one-second connect limit can end the check in time.
  o.stall_timeout = std::chrono::hours(1);
  const auto silent = su::HttpsUpdateClient::create(o).value().check_release();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), su::UpdateError::Network);
}

// Whatever a server sends, the client's memory stays put: a manifest larger
// than its cap fails whether its length is announced or not, and so does an
// archive, the announced length before any of the body is read.
TEST_F(UpdateClientTest, AnswersLargerThanTheirCapsFail) {
  // Two MiB of spaces is more than the manifest cap this test relies on; the file route serves it
  // with its length, the endless route without one.
  const std::string big_manifest(2 * 1024 * 1024, ' ');
  server.set_routes({{"/announced.json", server.file_route(big_manifest)},
                     {"/endless.json", {{"endless", true}}},
                     {"/huge", {{"announce", std::uint64_t{1} << 40}, {"body", std::string(4096, 'x')}}}});
  for (const char* path : {"/announced.json", "/endless.json"}) {
    const auto r = client({server.https_url(path)}).check_release();
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), su::UpdateError::TooLarge) << path;
  }

  // The server holds the connection after a few bytes: only a client that
  // refuses at the headers ends before the stall limit.
  auto o = options();
  o.stall_timeout = std::chrono::hours(1);
  auto c = su::HttpsUpdateClient::create(o).value();
  int pieces = 0;
  const auto huge = c.download_archive(su::Release{"2026.47.0", server.https_url("/huge"), "c2ln"},
                                       [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; }, {});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), su::UpdateError::TooLarge);
  // No progress call at all proves the refusal came from the announced length, before any body was
  // read.
  EXPECT_EQ(pieces, 0);
}

// The peak resident memory of this process (kB), from the point where the
// last reset_peak() left it.
std::optional<long> peak_resident_kb() {
  // VmHWM is the peak resident size in kB; substr(6) skips the "VmHWM:" label and stol skips the
  // spaces and stops at " kB". No file or no such line yields nullopt.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Returns whether the write to clear_refs succeeded; where it fails, the memory test is skipped
// instead of reading a peak that was never reset.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// An endless archive body ends at the cap, and the process's peak memory
// stays near where it was, far below what the body took.
TEST_F(UpdateClientTest, AnEndlessArchiveFailsAtItsCapWithoutGrowingMemory) {
  // 512 MiB, so a body held whole in memory would show clearly in the peak.
  constexpr std::uint64_t CAP = std::uint64_t{512} << 20;
  server.set_routes({{"/endless", {{"endless", true}}}});
  auto o = options();
  o.archive_max_bytes = CAP;
  auto c = su::HttpsUpdateClient::create(o).value();
  // A first, small attempt, so that the libraries' one-time allocations (TLS,
  // proxies, the session) are not counted below.
  {
    auto small = o;
    // A 1 MiB cap keeps the warm-up short; its result is discarded.
    small.archive_max_bytes = 1 << 20;
    (void)su::HttpsUpdateClient::create(small).value().download_archive(
        su::Release{"2026.47.0", server.http_url("/endless"), "c2ln"}, {}, {});
  }
  // The peak is reset only after the warm-up, so allocations made once per process are left out of
  // the measured growth.
  if (!reset_peak()) GTEST_SKIP() << "cannot reset the peak resident memory here";
  const auto before = peak_resident_kb();
  ASSERT_TRUE(before.has_value());
  std::uint64_t received = 0;
  const auto r = c.download_archive(su::Release{"2026.47.0", server.http_url("/endless"), "c2ln"},
                                    [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, {});
  const auto after = peak_resident_kb();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), su::UpdateError::TooLarge);
  // Together these bounds show the download ran to within 1 MiB of the cap and did not end early
  // for another reason.
  EXPECT_LE(received, CAP);
  EXPECT_GT(received, CAP - (1 << 20));
  ASSERT_TRUE(after.has_value());
  // 64 * 1024 kB is 64 MiB, an eighth of the 512 MiB received, so the body cannot have been held
  // in memory.
  EXPECT_LT(*after - *before, 64 * 1024) << "peak resident memory grew by " << (*after - *before) << " kB";
}

// A server that sends a byte well within the stall limit, again and again:
// the check ends at its deadline, the download at its rate floor, each as a
// network failure. Without them the answer would take days to arrive.
TEST_F(UpdateClientTest, ADrippingServerMeetsTheDeadlineAndTheRateFloor) {
  // Each answer announces 1 MiB and drips it out slowly; the stall limit set below is never
  // reached between bytes.
  server.set_routes({{"/latest.json", {{"drip", 0.2}, {"announce", 1 << 20}}},
                     {"/a.tar.gz", {{"drip", 0.2}, {"announce", 1 << 20}}}});
  auto o = options();
  o.stall_timeout = std::chrono::seconds(30);
  // Two seconds for the whole manifest check, against a 30-second stall limit, so only this
  // deadline can end the check.
  o.manifest_deadline = std::chrono::seconds(2);
  // The download is expected to end at this floor, long before the 30-second stall limit.
  o.archive_rate_floor = su::RateFloor{1024, std::chrono::seconds(2)};
  auto c = su::HttpsUpdateClient::create(o).value();
  const auto checked = c.check_release();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), su::UpdateError::Network);

  std::uint64_t received = 0;
  const auto downloaded = c.download_archive(su::Release{"2026.47.0", server.https_url("/a.tar.gz"), "c2ln"},
                                             [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, {});
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.error(), su::UpdateError::Network);
  EXPECT_GT(received, 0u);  // the drip did arrive: it is the floor that ended it
}

// Proxies come from the environment: a dead proxy fails the check, unless
// no_proxy sends the host direct.
TEST_F(UpdateClientTest, ProxiesAreTakenFromTheEnvironment) {
  struct Variable {
    const char* name;
    std::optional<std::string> saved;
  };
  std::vector<Variable> saved;
  // All six names are saved and unset first, so the host's own proxy settings cannot steer any
  // case; they are restored after the loop.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  server.set_routes({{"/latest.json", {{"body", manifest("2026.47.0", {{"linux-x86_64", entry("https://x.example/a")}})}}}});
  struct Case {
    const char* proxy;
    const char* no_proxy;
    bool reaches_server;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"http://127.0.0.1:1", nullptr, false},  // nothing listens on port 1
      {"127.0.0.1:1", nullptr, false},         // no scheme: an http proxy
      {"http://127.0.0.1:1", "example.org, 127.0.0.1", true},
      {"http://127.0.0.1:1", "*", true},
  };
  for (const Case& k : cases) {
    // Only the lower-case names are set; the upper-case ones stay unset for every case.
    if (k.proxy) ::setenv("https_proxy", k.proxy, 1); else ::unsetenv("https_proxy");
    if (k.no_proxy) ::setenv("no_proxy", k.no_proxy, 1); else ::unsetenv("no_proxy");
    const auto r = client().check_release();
    const std::string label = std::string(k.proxy ? k.proxy : "-") + " / " + (k.no_proxy ? k.no_proxy : "-");
    if (k.reaches_server) {
      EXPECT_TRUE(r.ok() && r->has_value()) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), su::UpdateError::Network) << label;
    }
  }
  // Each saved value is put back, or the variable unset again where there was none.
  for (const Variable& v : saved) {
    if (v.saved) ::setenv(v.name, v.saved->c_str(), 1); else ::unsetenv(v.name);
  }
}

// An archive is a gzip file; a server that labels it with a content encoding
// must not have it unpacked on the way, or the signature no longer matches.
TEST_F(UpdateClientTest, AnArchiveArrivesAsSentWhateverItsContentEncoding) {
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  json route = server.file_route(archive);
  // The gzip label is added to an otherwise plain file route.
  route["headers"] = {{"Content-Encoding", "gzip"}};
  server.set_routes({{"/a.tar.gz", route}});
  // The signature covers the exact bytes the server holds, so any unpacking on the way would also
  // fail verification.
  const su::Release release{"2026.47.0", server.https_url("/a.tar.gz"), test_keys().signer.signature_value(archive)};
  const auto bytes = client().download_archive(release, {}, {});
  ASSERT_TRUE(bytes.ok()) << su::to_string(bytes.error());
  // The file must hold the archive byte for byte, not a decoded form of it.
  EXPECT_EQ(contents(*bytes), archive);
}

TEST_F(UpdateClientTest, DownloadReportsProgressAndVerifies) {
  // 3 MiB plus 17 bytes, so the progress callback is expected to be called more than once.
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // several pieces
  const auto& keys = test_keys();
  server.set_routes({{"/a.tar.gz", server.file_route(archive)},
                     {"/big", server.file_route(big)},
                     {"/gone", {{"status", 404}}},
                     {"/hop", {{"status", 302}, {"headers", {{"Location", "/big"}}}, {"body", "12345"}}}});
  auto c = client();

  // /hop reaches /big through a 302 that carries a five-byte body of its own; that body must count
  // neither in progress nor in the file.
  for (const std::string& path : {std::string("/big"), std::string("/hop")}) {
    const su::Release big_release{"2026.47.0", server.https_url(path), keys.signer.signature_value(big)};
    std::size_t received = 0;
    int chunks = 0;
    int completions = 0;
    std::optional<std::uint64_t> total;
    const auto bytes = c.download_archive(
        big_release,
        [&](std::size_t n, std::optional<std::uint64_t> t) {
          // Completion may run only after the last progress call, and exactly once.
          EXPECT_EQ(completions, 0);
          received += n;
          ++chunks;
          total = t;
        },
        [&] { ++completions; });
    ASSERT_TRUE(bytes.ok()) << su::to_string(bytes.error());
    EXPECT_EQ(contents(*bytes), big);
    EXPECT_EQ(received, big.size());
    EXPECT_GT(chunks, 1);
    // For /hop the total reported is the final answer's length, not the redirect's five bytes.
    EXPECT_EQ(total, big.size()) << path;
    EXPECT_EQ(completions, 1);
  }

  // The last request was the final fetch of /big through /hop; the archive request is expected to
  // ask for application/octet-stream, matched here with the header name exactly as sent.
  const auto accept = server.requests().back()["headers"];
  bool octet = false;
  for (const auto& h : accept) octet |= (h[0] == "Accept" && h[1] == "application/octet-stream");
  EXPECT_TRUE(octet);

  // A plain-http archive URL is fetched all the same: the signature protects it.
  const su::Release plain{"2026.47.0", server.http_url("/a.tar.gz"), keys.signer.signature_value(archive)};
  EXPECT_TRUE(c.download_archive(plain, {}, {}).ok());
  // Prehashed signatures are checked against a digest taken while the body
  // arrives, legacy ones against the body itself: both forms verify.
  const su::Release legacy{"2026.47.0", server.https_url("/big"), keys.signer.signature_value(big, "", true)};
  EXPECT_TRUE(c.download_archive(legacy, {}, {}).ok());

  struct Case {
    su::Release release;
    su::UpdateError error;
  };
  std::string tampered = archive;
  // Flipping one bit of the middle byte keeps the size but changes the content.
  tampered[tampered.size() / 2] ^= 0x40;
  server.set_routes({{"/a.tar.gz", server.file_route(archive)}, {"/tampered", server.file_route(tampered)}});
  // A 404 here is HttpStatus, unlike a manifest's NoReleaseFound; a tampered body fails in both
  // signature forms, a signature from another key is KeyIdMismatch, one whose signed text names
  // 2026.48.0 for a 2026.47.0 release is SignedVersionMismatch, and a refused connection is
  // Network.
  const Case cases[] = {
      {{"2026.47.0", server.https_url("/gone"), keys.signer.signature_value(archive)}, su::UpdateError::HttpStatus},
      {{"2026.47.0", server.https_url("/tampered"), keys.signer.signature_value(archive)},
       su::UpdateError::SignatureInvalid},
      {{"2026.47.0", server.https_url("/tampered"), keys.signer.signature_value(archive, "", true)},
       su::UpdateError::SignatureInvalid},
      {{"2026.47.0", server.https_url("/a.tar.gz"), keys.other_signer.signature_value(archive)},
       su::UpdateError::KeyIdMismatch},
      {{"2026.47.0", server.https_url("/a.tar.gz"), keys.signer.signature_value(archive, "version:2026.48.0")},
       su::UpdateError::SignedVersionMismatch},
      {{"2026.47.0", "https://127.0.0.1:1/a.tar.gz", keys.signer.signature_value(archive)}, su::UpdateError::Network},
  };
  for (const Case& k : cases) {
    const auto r = c.download_archive(k.release, {}, {});
    ASSERT_FALSE(r.ok()) << k.release.url;
    EXPECT_EQ(r.error(), k.error) << k.release.url << ": " << su::to_string(r.error());
  }
}

// Unlike the manifest, the archive may leave https on a redirect: its
// signature, not the connection, is what protects it.
TEST_F(UpdateClientTest, TheArchiveFollowsRedirectsAcrossSchemesUpToTen) {
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  // /r10, the last hop of the chain, also leaves https for http, so the chain tests the count and
  // the scheme change together.
  json routes = {{"/a.tar.gz", server.file_route(archive)},
                 {"/to-http", {{"status", 302}, {"headers", {{"Location", server.http_url("/a.tar.gz")}}}}},
                 {"/r10", {{"status", 302}, {"headers", {{"Location", server.http_url("/a.tar.gz")}}}}}};
  for (int i = 0; i < 10; ++i) {
    routes["/r" + std::to_string(i)] = {{"status", 301}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}};
  }
  server.set_routes(routes);
  const std::string signature = test_keys().signer.signature_value(archive);
  auto c = client();
  struct Case {
    std::string path;
    bool fetched;
  };
  // "/r1" is 10 redirects away from the archive, "/r0" 11.
  for (const Case& k : {Case{"/to-http", true}, Case{"/r1", true}, Case{"/r0", false}}) {
    // One client, and so one set of limits, serves all three paths.
    const auto bytes = c.download_archive(su::Release{"2026.47.0", server.https_url(k.path), signature}, {}, {});
    ASSERT_EQ(bytes.ok(), k.fetched) << k.path;
    if (k.fetched) {
      EXPECT_EQ(contents(*bytes), archive) << k.path;
    } else {
      EXPECT_EQ(bytes.error(), su::UpdateError::Network) << k.path;
    }
  }
}

// Runs the whole flow with one client: check, download, then install over an existing bundle whose
// version file reads "old".
TEST_F(UpdateClientTest, WholeAttemptReplacesTheApplicationFolder) {
  updater_test::write_bundle(bundle(), "old");
  const std::string archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  const auto& keys = test_keys();
  // The manifest and the signed text both carry the "v" prefix, while the release comes back
  // without it; the download must still pass the signed-version check.
  server.set_routes(
      {{"/latest.json",
        {{"body", manifest("v2026.47.0", {{"linux-x86_64-app",
                                            entry(server.https_url("/q.tar.gz"),
                                                  keys.signer.signature_value(archive, "version:v2026.47.0"))}})}}},
       {"/q.tar.gz", server.file_route(archive)}});
  auto c = client();
  // The bundle is the folder holding the executable set in options.
  EXPECT_EQ(c.bundle_path(), bundle());
  const auto release = c.check_release();
  ASSERT_TRUE(release.ok() && release->has_value());
  EXPECT_EQ((*release)->version, "2026.47.0");
  const auto bytes = c.download_archive(**release, {}, {});
  ASSERT_TRUE(bytes.ok()) << su::to_string(bytes.error());
  const auto installed = c.install_bundle(**release, *bytes);
  ASSERT_TRUE(installed.ok()) << su::to_string(installed.error());
  // The version file now reads "new", so the folder's contents were replaced by the downloaded
  // archive.
  EXPECT_EQ(updater_test::read_file(bundle() / "share/version.txt"), "new");
}

}  // namespace
