// Helpers for the update client's tests: temporary folders, child
// processes, tar.gz archives, Minisign keys and signatures made with the real
// tool, a per-run test CA, and a scripted HTTPS server on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace updater_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempFolder;

// Runs argv (PATH lookup), stdin from `input` (else /dev/null); returns the
// exit status, or -1. Standard output goes into `out` when given, else is
// discarded.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, int input = -1);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view data);
std::string base64(std::string_view bytes);

struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
  std::string path;
  std::string data;    // file content
  std::string target;  // link target
  unsigned mode = 0644;
  long mtime = 1700000000;
};
// A tar archive (pax), gzip-compressed unless `gzip` is false.
std::string make_tar(const std::vector<ArchiveEntry>& entries, bool gzip = true);

// A bundle's files as "Quorvantel/..." entries: a folder, an executable, a
// data file with `marker`, a nested folder and a symbolic link.
std::vector<ArchiveEntry> bundle_entries(const std::string& marker, const std::string& top = "Quorvantel");

// A folder tree as path -> description (kind, mode, content or target), to
// compare whole trees.
std::map<std::string, std::string> snapshot(const fs::path& root);
// Writes the tree that bundle_entries(marker) describes into `folder`.
void write_bundle(const fs::path& folder, const std::string& marker);

class Minisign {
 public:
  // A fresh key pair without password in `dir`.
  static Minisign generate(const fs::path& dir);
  // The "pubkey" setting: Base64 of the public-key file.
  std::string pubkey_setting() const;
  // The signature file's text for `bytes`; an empty comment lets the tool
  // write its default one.
  std::string sign_file_text(std::string_view bytes, const std::string& trusted_comment = "",
                             bool legacy = false) const;
  // Base64 of sign_file_text.
  std::string signature_value(std::string_view bytes, const std::string& trusted_comment = "",
                              bool legacy = false) const;

 private:
  fs::path dir_;
  fs::path pub_;
  fs::path sec_;
};

// Made once per test process and shared: the CA, a leaf for 127.0.0.1 and
// localhost, and two Minisign key pairs.
struct TestKeys {
  fs::path ca_file;
  fs::path leaf_cert;
  fs::path leaf_key;
  Minisign signer;
  Minisign other_signer;
  fs::path dir;
};
const TestKeys& test_keys();

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string https_url(const std::string& path) const;
  std::string http_url(const std::string& path) const;
  // Replaces the route table (see updater_server.py).
  void set_routes(const nlohmann::json& routes);
  // Serves `bytes` from a file at `path`.
  nlohmann::json file_route(std::string_view bytes, int status = 200);
  // Every request so far: {"path", "headers": [[name, value], ...]}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
  int files_ = 0;
};

}  // namespace updater_test
