// The update client: asks the update endpoint for the release manifest,
// downloads and verifies a newer version's archive (Minisign), and puts the
// new application folder in place of the running one.
//
// Threads: every call blocks; the update thread calls them directly. The
// administrator way of `install_bundle` runs pkexec on the calling thread
// too, which waits for it; the main thread is not involved, so the window
// keeps drawing while the password is asked for and root installs.
// Ownership: an UpdateClient is owned (by unique_ptr) by the update attempt
// that built it; it keeps nothing between attempts. The HTTPS client behind
// `UpdateClient::create` is the shipped one; tests implement the interface
// to script an attempt.
//
// This is what the program uses. The client's parts (the manifest parser, the
// signature check, unpacking and the administrator step) are the shell's own:
// shell/internal/updater.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  UnsafePath,              // a path that root would be handed holds a control character
  TooLarge,                // an answer larger than its cap (announced or sent)
  Storage,                 // the archive could not be written to or read from its temporary file
  ArchiveChanged,          // the archive's digest differs from that of the verified bytes
  Internal,                // the attempt stopped on a failure of its own (out of memory, for one)
};

// Short fixed text naming the error, for logs of callers and test output.
[[nodiscard]] std::string_view to_string(UpdateError error);

// ---------------------------------------------------------------------------
// Limits on what a server may make the client do

// A release manifest is a few hundred bytes; a larger answer is no manifest.
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = std::uint64_t{1} << 20;
// The program's folder is a few megabytes; far above that an archive is a
// server filling the disk.
inline constexpr std::uint64_t ARCHIVE_MAX_BYTES = std::uint64_t{2} << 30;
// The whole manifest request, redirects and body included.
inline constexpr std::chrono::seconds MANIFEST_DEADLINE{std::chrono::minutes(5)};

// A floor on the average rate of a download, taken over each window in turn
// from the start of the request, so that a server dripping a byte now and
// then (which keeps clear of the stall limit) cannot hold a download open.
struct RateFloor {
  std::uint64_t bytes_per_second = 0;
  std::chrono::seconds window{0};
};
inline constexpr RateFloor ARCHIVE_RATE_FLOOR{4 * 1024, std::chrono::minutes(10)};

// ---------------------------------------------------------------------------
// The archive on disk

using Blake2b512 = std::array<unsigned char, 64>;

// An update archive in an unnamed temporary file (nothing else can open it
// by a name, and it vanishes with its last descriptor), written piece by
// piece as it arrives so that memory does not grow with its size. It keeps
// the BLAKE2b-512 digest of exactly the bytes given to `append`: the digest
// that a prehashed Minisign signature signs, and the one the administrator
// step checks its own copy against.
// Ownership: a movable value; one thread at a time.
class Archive {
 public:
  // An empty archive file in the first of `folders` that takes one.
  [[nodiscard]] static Result<Archive, UpdateError> create(const std::vector<std::filesystem::path>& folders);
  // A finished archive holding `bytes`, in `folder` (empty: the system's
  // temporary folder).
  [[nodiscard]] static Result<Archive, UpdateError> from_bytes(std::string_view bytes,
                                                               const std::filesystem::path& folder = {});
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  [[nodiscard]] Result<void, UpdateError> append(std::string_view piece);
  // Ends the writing and fixes the digest.
  void finish();

  [[nodiscard]] int fd() const;
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The digest of everything appended; valid after `finish`.
  [[nodiscard]] const Blake2b512& digest() const { return digest_; }
  // Reads the whole file back (tests and small archives only).
  [[nodiscard]] Result<std::string, UpdateError> read_all() const;

 private:
  struct File;  // the descriptor, and the hasher until `finish`
  explicit Archive(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
  std::uint64_t size_ = 0;
  Blake2b512 digest_{};
};

// ---------------------------------------------------------------------------
// The client

struct Release {
  std::string version;    // canonical version text
  std::string url;        // archive URL
  std::string signature;  // signature value
};

// Runs `pkexec /bin/sh -c CMD` (or a stand-in) with `input` (a descriptor
// open for reading) as its standard input; returns the exit status (126/127:
// the request was dismissed or not authorized; -1: not started).
using PrivilegedRunner = std::function<int(const std::string& shell_command, int input)>;

struct ClientOptions {
  std::vector<std::string> endpoints;  // from the "updater" settings
  std::string pubkey;
  SemVer current_version;                 // the running program's, e.g. 2026.46.1
  std::filesystem::path executable_path;  // absolute, as taken at start-up
  std::string bundle_folder_name = "Quorvantel";
  std::string tls_trust_file_for_testing;   // test builds only: the trust anchors, in place of the system's
  PrivilegedRunner privileged_runner;  // default: pkexec, on the calling thread
  std::function<void(std::string_view step)> step_hook_for_testing;

  // Where the system's temporary and home folders are; empty: TMPDIR (else
  // /tmp) and HOME (else the password database).
  std::filesystem::path temp_folder;
  std::filesystem::path home_folder;
  // Each rename-like step asks this first; a non-zero errno fails that step
  // as if the system had. Steps: "exchange", "move-old-away", "move-new-in",
  // "move-back".
  std::function<int(std::string_view step)> fs_fault_for_testing;

  // The administrator step's installer; empty: INSTALL_HELPER_NAME in the
  // folder that the update replaces.
  std::filesystem::path install_helper;

  std::chrono::seconds connect_timeout{30};
  // A transfer that moves no byte for this long fails.
  std::chrono::seconds stall_timeout{60};
  // The limits of the section above; tests set smaller ones.
  std::chrono::seconds manifest_deadline = MANIFEST_DEADLINE;
  RateFloor archive_rate_floor = ARCHIVE_RATE_FLOOR;
  std::uint64_t archive_max_bytes = ARCHIVE_MAX_BYTES;
};

// The administrator step's installer, installed beside the program.
inline constexpr std::string_view INSTALL_HELPER_NAME = "quorvantel-install-update";

class UpdateClient {
 public:
  virtual ~UpdateClient() = default;

  // The HTTPS client. Every endpoint must be https; the executable path must
  // be absolute.
  [[nodiscard]] static Result<std::unique_ptr<UpdateClient>, UpdateError> create(ClientOptions options);

  // A newer release for this build, none, or a failure.
  [[nodiscard]] virtual Result<std::optional<Release>, UpdateError> check_release() = 0;
  // The archive, already verified. `on_chunk` gets each piece's length and
  // the announced total; `on_complete` runs once the body is in.
  [[nodiscard]] virtual Result<Archive, UpdateError> download_archive(
      const Release& release,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_complete) = 0;
  // Blocks until the application folder is replaced or the attempt failed.
  // `archive` must be finished; its digest is what the administrator step
  // holds its own copy to.
  [[nodiscard]] virtual Result<void, UpdateError> install_bundle(const Release& release, const Archive& archive) = 0;
};

}  // namespace shell::updater
