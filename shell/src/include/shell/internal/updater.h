// The update client's parts, shared by the shell's own modules (the client,
// the administrator step's installer) and their tests and fuzz targets: the
// release manifest, the Minisign check, unpacking and the folder swap's
// helpers. The program reaches them only through UpdateClient
// (shell/updater.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "shell/result.h"
#include "shell/semver.h"
#include "shell/updater.h"

namespace shell::updater {

// An endpoint the client takes: a URL whose scheme is exactly "https".
[[nodiscard]] Result<void, UpdateError> check_endpoint(std::string_view endpoint);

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
// The installer and the folder swap

// The installer's exit status (and the administrator command's) when its copy
// of the archive is not the verified one; 1 for any other failure.
inline constexpr int ARCHIVE_CHANGED_STATUS = 3;

// The folder install_bundle replaces for an executable path: its folder, or
// two levels above when that folder's path contains "Contents/MacOS".
[[nodiscard]] std::filesystem::path bundle_path_for(const std::filesystem::path& executable);
// The administrator command: root checks that the installer `helper` and
// every folder on the way to it belong to root (or to whoever runs the
// command in root's place) and that nobody else may write to them, then runs
// it with the bundle's path and the verified archive's digest and size; the
// archive comes on the command's standard input (exposed for tests). The
// paths must hold no control character (see holds_control_character).
[[nodiscard]] std::string privileged_replace_command(const std::filesystem::path& helper,
                                                     const Blake2b512& digest, std::uint64_t size,
                                                     const std::filesystem::path& bundle);
// True for a text with a byte below 0x20 or 0x7f. Root is never handed a
// path holding one: the shell's command substitution drops trailing
// newlines, so a check could look at another folder than the one used.
[[nodiscard]] bool holds_control_character(std::string_view text);
// The name under which a stranded old version is kept beside the bundle.
[[nodiscard]] std::string previous_version_name(const std::filesystem::path& bundle);
// Unpacks a gzip-compressed tar into `folder`, dropping each entry's first
// path component. Refuses absolute paths, "..", writing through symbolic
// links, entries that are no file, folder or link (devices, FIFOs, sockets)
// and a bundle-folder entry that is no folder; keeps modes (without set-id
// bits), times and symbolic links.
[[nodiscard]] Result<void, UpdateError> unpack_archive(std::string_view bytes, const std::filesystem::path& folder);
// The same, reading the archive from a file by position (the descriptor's
// offset is not used). `drop_bits` are cleared from every entry's mode.
[[nodiscard]] Result<void, UpdateError> unpack_archive_file(int fd, const std::filesystem::path& folder,
                                                            mode_t drop_bits = S_ISUID | S_ISGID);

// What the administrator step's installer is told: the folder to replace
// (an absolute, plain path), and the digest and size of the verified archive.
struct PrivilegedInstall {
  std::filesystem::path bundle;
  Blake2b512 digest{};
  std::uint64_t size = 0;
};
// The installer's arguments, BUNDLE DIGEST SIZE (argv[0] is the program);
// none when they are not exactly that, when BUNDLE is no plain absolute path
// or holds a control character, or SIZE is above ARCHIVE_MAX_BYTES.
[[nodiscard]] std::optional<PrivilegedInstall> parse_installer_arguments(int argc, const char* const* argv);
// What tests change in the installer: `step` hears each step reached, and
// `fault` may fail a rename-like step with an errno (see ClientOptions).
struct InstallerHooksForTesting {
  std::function<void(std::string_view step)> step;
  std::function<int(std::string_view step)> fault;
};
// The whole root step, run by the installer as root: opens and checks the
// bundle's folders by descriptor (no symbolic link, owned by root, not
// writable by others), removes what killed attempts left, copies exactly
// `size` bytes of `input` into a folder of its own beside the bundle, checks
// their digest, unpacks them (no write bit for group or others, no set-id
// bit), swaps the new folder in (or, where the file system cannot, makes the
// two moves with their recovery) and cleans up.
[[nodiscard]] Result<void, UpdateError> install_as_administrator(int input, const PrivilegedInstall& what,
                                                                 const InstallerHooksForTesting& hooks = {});
// The installer's whole program: its exit status is 0 on success,
// ARCHIVE_CHANGED_STATUS when the input is not the verified archive, and 1
// on any other failure.
[[nodiscard]] int installer_main(int argc, const char* const* argv, const InstallerHooksForTesting& hooks);

[[nodiscard]] std::string to_hex(const Blake2b512& digest);
[[nodiscard]] std::optional<Blake2b512> from_hex(std::string_view text);
// '<text>' for /bin/sh, each ' written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// ---------------------------------------------------------------------------
// The HTTPS client

// What UpdateClient::create builds. Its tests build it directly for what only
// it has: verifying bytes, installing bytes from memory and its bundle path.
class HttpsUpdateClient final : public UpdateClient {
 public:
  // Every endpoint must be https; the executable path must be absolute.
  [[nodiscard]] static Result<HttpsUpdateClient, UpdateError> create(ClientOptions options);

  [[nodiscard]] Result<std::optional<Release>, UpdateError> check_release() override;
  [[nodiscard]] Result<Archive, UpdateError> download_archive(
      const Release& release,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_complete) override;
  [[nodiscard]] Result<void, UpdateError> verify_archive(const Release& release, std::string_view bytes) const;
  [[nodiscard]] Result<void, UpdateError> install_bundle(const Release& release, const Archive& archive) override;
  // The same for bytes in memory, which are first written to a file.
  [[nodiscard]] Result<void, UpdateError> install_bundle(const Release& release, std::string_view bytes);

  // The folder that install_bundle replaces.
  [[nodiscard]] const std::filesystem::path& bundle_path() const { return bundle_path_; }

 private:
  explicit HttpsUpdateClient(ClientOptions options, std::filesystem::path bundle);
  ClientOptions options_;
  std::filesystem::path bundle_path_;
};

}  // namespace shell::updater
