// The update client: asks the update endpoint for the release manifest,
// downloads and verifies a newer version's archive (Minisign), and puts the
// new application folder in place of the running one.
//
// Threads: every call blocks; the update thread calls them directly. Only the
// administrator way of `install_bundle` involves the main thread, through
// `ClientOptions::post_to_main`, and the calling thread waits for it.
// Ownership: an UpdateClient is a plain movable value owned by the update
// attempt that built it; it keeps nothing between attempts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.h"
#include "shell/semver.h"

namespace shell::updater {

enum class UpdateError {
  NoEndpoint,              // the "endpoints" list is empty
  InvalidEndpoint,         // an endpoint is not a URL
  InsecureEndpoint,        // an endpoint's scheme is not https
  ExecutableUnknown,       // no absolute executable path
  Network,                 // no answer: connection, TLS, too many redirects, time-out
  HttpStatus,              // an archive answer outside 200..299
  NotJson,                 // a manifest body that is not JSON
  BadManifest,             // JSON that breaks a rule of the release manifest
  NoPlatformEntry,         // a newer release has no archive for this build
  NoReleaseFound,          // every endpoint was passed over
  BadPublicKey,            // the key setting is not Base64/UTF-8/a Minisign key
  BadSignature,            // the signature value is not Base64/UTF-8/a Minisign signature
  KeyIdMismatch,           // signed with another key
  SignatureInvalid,        // the archive's signature does not verify
  GlobalSignatureInvalid,  // the trusted comment's signature does not verify
  SignedVersionMismatch,   // the trusted comment names another version
  BundleMissing,           // nothing at the bundle path
  NotOwnBundle,            // the executable does not sit in the application's own folder
  NoStagingLocation,       // no staging folder on the bundle's volume
  Staging,                 // a staging folder could not be created
  Unpack,                  // not gzip, not tar, an unsafe entry, or an entry not written
  Replace,                 // every way of replacing the bundle failed
  Cancelled,               // the administrator request was cancelled or refused
};

// Short fixed text naming the error, for logs of callers and test output.
[[nodiscard]] std::string_view to_string(UpdateError error);

// ---------------------------------------------------------------------------
// Release manifest

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present in the per-platform form (possibly empty); absent in the
  // single-archive form, where `url` and `signature` serve every platform.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  // The entry for the first key that finds one, in the order given.
  [[nodiscard]] std::optional<PlatformEntry> entry_for(const std::vector<std::string>& keys) const;
};

enum class ManifestError { NotJson, Invalid };

[[nodiscard]] Result<Manifest, ManifestError> parse_manifest(std::string_view body);
// RFC 3339 date-time (section 5.6), e.g. 2026-01-15T10:00:00Z.
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text);
// "<os>-<cpu>-app", "<os>-<cpu>" for the build target.
[[nodiscard]] std::vector<std::string> platform_keys();

// ---------------------------------------------------------------------------
// Minisign

struct PublicKey {
  std::array<unsigned char, 2> algorithm{};
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 2> algorithm{};  // "Ed" legacy, "ED" prehashed
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The "pubkey" setting: Base64 (padded) of the two-line public-key file.
[[nodiscard]] Result<PublicKey, UpdateError> parse_public_key(std::string_view setting);
// The signature value: Base64 (padded) of the four-line signature file.
[[nodiscard]] Result<Signature, UpdateError> parse_signature(std::string_view value);
// Full check in the reference verifier's order, then the signed-version rule
// against `version_text`.
[[nodiscard]] Result<void, UpdateError> verify_minisign(std::string_view pubkey_setting,
                                                        std::string_view signature_value,
                                                        std::string_view bytes,
                                                        std::string_view version_text);

// ---------------------------------------------------------------------------
// The client

struct Release {
  std::string version;    // canonical version text
  std::string url;        // archive URL
  std::string signature;  // signature value
};

// Runs `pkexec /bin/sh -c CMD` (or a stand-in); returns the exit status
// (126/127: the request was dismissed or not authorized; -1: not started).
using PrivilegedRunner = std::function<int(const std::string& shell_command)>;
// Posts a task to the main thread; false when it cannot.
using MainThreadPoster = std::function<bool(std::function<void()>)>;

struct ClientOptions {
  std::vector<std::string> endpoints;  // from the "updater" settings
  std::string pubkey;
  SemVer current_version;                 // the running program's, e.g. 2026.46.1
  std::filesystem::path executable_path;  // absolute, as taken at start-up
  std::string bundle_folder_name = "Quorvantel";
  std::string tls_trust_file_for_testing;   // test builds only: the trust anchors, in place of the system's
  PrivilegedRunner privileged_runner;  // default: pkexec
  MainThreadPoster post_to_main;       // empty: the administrator way runs on the calling thread
  std::function<void(std::string_view step)> step_hook_for_testing;

  // Where the system's temporary and home folders are; empty: TMPDIR (else
  // /tmp) and HOME (else the password database).
  std::filesystem::path temp_folder;
  std::filesystem::path home_folder;
  // Each rename-like step asks this first; a non-zero errno fails that step
  // as if the system had. Steps: "exchange", "move-old-away", "move-new-in",
  // "move-back".
  std::function<int(std::string_view step)> fs_fault_for_testing;

  std::chrono::seconds connect_timeout{30};
  // A transfer that moves no byte for this long fails.
  std::chrono::seconds stall_timeout{60};
};

// An endpoint the client takes: a URL whose scheme is exactly "https".
[[nodiscard]] Result<void, UpdateError> check_endpoint(std::string_view endpoint);

class UpdateClient {
 public:
  // Every endpoint must be https; the executable path must be absolute.
  [[nodiscard]] static Result<UpdateClient, UpdateError> create(ClientOptions options);

  // A newer release for this build, none, or a failure.
  [[nodiscard]] Result<std::optional<Release>, UpdateError> check_release();
  // The archive's bytes, already verified. `on_chunk` gets each piece's
  // length and the announced total; `on_complete` runs once the body is in.
  [[nodiscard]] Result<std::string, UpdateError> download_archive(
      const Release& release,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_complete);
  [[nodiscard]] Result<void, UpdateError> verify_archive(const Release& release, std::string_view bytes) const;
  // Blocks until the application folder is replaced or the attempt failed.
  [[nodiscard]] Result<void, UpdateError> install_bundle(const Release& release, std::string_view bytes);

  // The folder that install_bundle replaces.
  [[nodiscard]] const std::filesystem::path& bundle_path() const { return bundle_path_; }

 private:
  explicit UpdateClient(ClientOptions options, std::filesystem::path bundle);
  ClientOptions options_;
  std::filesystem::path bundle_path_;
};

// The folder install_bundle replaces for an executable path: its folder, or
// two levels above when that folder's path contains "Contents/MacOS".
[[nodiscard]] std::filesystem::path bundle_path_for(const std::filesystem::path& executable);
// The administrator command that puts a root-owned copy of `unpack` in
// place of `bundle` (exposed for tests).
[[nodiscard]] std::string privileged_replace_command(const std::filesystem::path& unpack,
                                                     const std::filesystem::path& bundle);
// The name under which a stranded old version is kept beside the bundle.
[[nodiscard]] std::string previous_version_name(const std::filesystem::path& bundle);
// Unpacks a gzip-compressed tar into `folder`, dropping each entry's first
// path component. Refuses absolute paths, "..", writing through symbolic
// links, entries that are no file, folder or link (devices, FIFOs, sockets)
// and a bundle-folder entry that is no folder; keeps modes (without set-id
// bits), times and symbolic links.
[[nodiscard]] Result<void, UpdateError> unpack_archive(std::string_view bytes, const std::filesystem::path& folder);
// '<text>' for /bin/sh, each ' written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

}  // namespace shell::updater
