// Feeds what scripts/package produced through the update client exactly as an
// update would: the manifest is parsed and this build's entry picked, the
// archive is verified against the signature with the given public key, and
// installed over a stand-in "Quorvantel" folder holding an old executable.
//
// accept_package MANIFEST ARCHIVE PUBKEY_FILE APPS_DIR
// Exit 0 when every step succeeds; otherwise the failed step on stderr.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <sodium.h>

#include "shell/internal/updater.h"

namespace fs = std::filesystem;
namespace up = shell::updater;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

int fail(const std::string& step, std::string_view why) {
  std::cerr << "accept_package: " << step << ": " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage", "MANIFEST ARCHIVE PUBKEY_FILE APPS_DIR");
  if (sodium_init() < 0) return fail("sodium_init", "failed");
  const std::string body = read_file(argv[1]);
  const std::string archive = read_file(argv[2]);
  const std::string pubkey = base64(read_file(argv[3]));
  const fs::path apps = argv[4];

  auto manifest = up::parse_manifest(body);
  if (!manifest) return fail("parse_manifest", "refused");
  auto entry = manifest->entry_for(up::platform_keys());
  if (!entry) return fail("entry_for", "no entry for this build");

  up::ClientOptions options;
  options.endpoints = {"https://127.0.0.1:9/latest.json"};  // never asked
  options.pubkey = pubkey;
  options.current_version = shell::updater::SemVer{0, 0, 1};
  options.executable_path = apps / "Quorvantel" / "quorvantel-desktop";
  options.temp_folder = apps;
  options.home_folder = apps;
  options.privileged_runner = [](const std::string&, int) { return 126; };
  auto client = up::HttpsUpdateClient::create(options);
  if (!client) return fail("create", up::to_string(client.error()));

  const up::Release release{up::canonical_text(manifest->version), entry->url, entry->signature};
  if (auto r = client->verify_archive(release, archive); !r) return fail("verify_archive", up::to_string(r.error()));
  if (auto r = client->install_bundle(release, archive); !r) return fail("install_bundle", up::to_string(r.error()));
  std::cout << "installed " << release.version << " into " << client->bundle_path().string() << "\n";
  return 0;
}
