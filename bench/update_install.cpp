// One whole update attempt with the update client: manifest, download,
// verification, unpacking and replacement. Prints wall seconds and peak
// resident memory; bench/update_install.sh drives it against a local server.
//
// usage: bench_update_install ENDPOINT PUBKEY CA_FILE EXECUTABLE
// With QV_BENCH_PHASES set, the phases' wall times go to standard error:
// manifest, download (body complete), verify, install (unpack + replace).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/updater.h"

namespace su = shell::updater;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ENDPOINT PUBKEY CA_FILE EXECUTABLE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  su::ClientOptions o;
  o.endpoints = {argv[1]};
  o.pubkey = argv[2];
  o.tls_trust_file_for_testing = argv[3];
  o.executable_path = argv[4];
  o.current_version = su::SemVer{2026, 46, 1};
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  // The replacement's own steps, timed from the start of the install.
  std::string steps;
  clock::time_point install_start;
  o.step_hook_for_testing = [&](std::string_view step) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.*s@%.3f", static_cast<int>(step.size()), step.data(), since(install_start));
    steps += buf;
  };
  auto client = su::UpdateClient::create(o);
  if (!client) return std::fprintf(stderr, "create: %s\n", su::to_string(client.error()).data()), 1;
  auto release = (*client)->check_release();
  if (!release || !release->has_value()) return std::fprintf(stderr, "check failed\n"), 1;
  const auto checked = clock::now();
  double download_s = 0;
  auto bytes = (*client)->download_archive(**release, {}, [&] { download_s = since(checked); });
  if (!bytes) return std::fprintf(stderr, "download: %s\n", su::to_string(bytes.error()).data()), 1;
  const double verify_s = since(checked) - download_s;
  const auto downloaded = clock::now();
  install_start = downloaded;
  auto installed = (*client)->install_bundle(**release, *bytes);
  if (!installed) return std::fprintf(stderr, "install: %s\n", su::to_string(installed.error()).data()), 1;
  const double install_s = since(downloaded);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (std::getenv("QV_BENCH_PHASES")) {
    std::fprintf(stderr, "phases: manifest %.3f download %.3f verify %.3f install %.3f (%zu archive bytes;%s)\n",
                 std::chrono::duration<double>(checked - start).count(), download_s, verify_s, install_s,
                 static_cast<std::size_t>(bytes->size()), steps.c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}
