// One whole update attempt with the update client: manifest, download,
// verification, unpacking and replacement. Prints wall seconds and peak
// resident memory; bench/update_install.sh drives it against a local server.
//
// usage: bench_update_install ENDPOINT PUBKEY CA_FILE EXECUTABLE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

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
  o.ca_file_for_testing = argv[3];
  o.executable_path = argv[4];
  o.current_version = "2026.46.1";
  auto client = su::UpdateClient::create(o);
  if (!client) return std::fprintf(stderr, "create: %s\n", su::to_string(client.error()).data()), 1;
  auto release = client->check_release();
  if (!release || !release->has_value()) return std::fprintf(stderr, "check failed\n"), 1;
  auto bytes = client->download_archive(**release, {}, {});
  if (!bytes) return std::fprintf(stderr, "download: %s\n", su::to_string(bytes.error()).data()), 1;
  auto installed = client->install_bundle(**release, *bytes);
  if (!installed) return std::fprintf(stderr, "install: %s\n", su::to_string(installed.error()).data()), 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}
