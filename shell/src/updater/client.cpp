#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "http.h"
#include "prehash.h"
#include "replace.h"
#include "shell/updater.h"
#include "shell/url.h"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view CLIENT_NAME = "quorvantel-desktop-updater";
// Above this an announced length is not taken as a capacity hint.
constexpr std::uint64_t LENGTH_HINT_MAX = std::uint64_t{1} << 30;

// Filling a large buffer page by page costs one fault per 4 KiB; on huge
// pages it costs one per 2 MiB. Only advice: the kernel may decline.
void advise_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t PAGE_BYTES = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t start = (begin + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
  const std::uintptr_t end = (begin + buffer.capacity()) & ~(PAGE_BYTES - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

std::string_view to_string(UpdateError error) {
  switch (error) {
    case UpdateError::NoEndpoint: return "no update endpoint is configured";
    case UpdateError::InvalidEndpoint: return "an update endpoint is not a URL";
    case UpdateError::InsecureEndpoint: return "an update endpoint does not use https";
    case UpdateError::ExecutableUnknown: return "the executable's path is unknown";
    case UpdateError::Network: return "the server could not be reached";
    case UpdateError::HttpStatus: return "the server answered with an error status";
    case UpdateError::NotJson: return "the release manifest is not JSON";
    case UpdateError::BadManifest: return "the release manifest is not valid";
    case UpdateError::NoPlatformEntry: return "the release has no archive for this platform";
    case UpdateError::NoReleaseFound: return "no release was found";
    case UpdateError::BadPublicKey: return "the update public key is not valid";
    case UpdateError::BadSignature: return "the signature is not valid";
    case UpdateError::KeyIdMismatch: return "the archive was signed with another key";
    case UpdateError::SignatureInvalid: return "the archive's signature does not verify";
    case UpdateError::GlobalSignatureInvalid: return "the trusted comment's signature does not verify";
    case UpdateError::SignedVersionMismatch: return "the signature is for another version";
    case UpdateError::BundleMissing: return "the application folder is missing";
    case UpdateError::NotOwnBundle: return "the program does not run from its own install folder";
    case UpdateError::NoStagingLocation: return "no staging folder on the application's volume";
    case UpdateError::Staging: return "a staging folder could not be created";
    case UpdateError::Unpack: return "the archive could not be unpacked";
    case UpdateError::Replace: return "the application folder could not be replaced";
    case UpdateError::Cancelled: return "the administrator request was cancelled";
  }
  return "unknown update error";
}

fs::path bundle_path_for(const fs::path& executable) {
  const fs::path folder = executable.lexically_normal().parent_path();
  if (folder.string().find("Contents/MacOS") != std::string::npos) return folder.parent_path().parent_path();
  return folder;
}

UpdateClient::UpdateClient(ClientOptions options, fs::path bundle)
    : options_(std::move(options)), bundle_path_(std::move(bundle)) {}

Result<UpdateClient, UpdateError> UpdateClient::create(ClientOptions options) {
  if (options.endpoints.empty()) return err(UpdateError::NoEndpoint);
  for (const std::string& endpoint : options.endpoints) {
    if (auto checked = check_endpoint(endpoint); !checked) return err(checked.error());
  }
  if (options.executable_path.empty() || !options.executable_path.is_absolute()) {
    return err(UpdateError::ExecutableUnknown);
  }
  fs::path bundle = bundle_path_for(options.executable_path);
  return UpdateClient(std::move(options), std::move(bundle));
}

Result<std::optional<Release>, UpdateError> UpdateClient::check_release() {
  std::optional<UpdateError> remembered;
  std::optional<Manifest> manifest;
  for (const std::string& endpoint : options_.endpoints) {
    std::string body;
    http::Request req;
    req.url = endpoint;
    req.accept = "application/json";
    req.user_agent = std::string(CLIENT_NAME) + "/" + canonical_text(options_.current_version);
    req.tls_trust_file_for_testing = options_.tls_trust_file_for_testing;
    // Redirects are followed, but never from https to http: the manifest is
    // not signed, and in the clear it could be swapped for one that names
    // another archive or hides a newer release. The archive request below
    // follows every redirect, as its signature protects it.
    req.https_redirects_only = true;
    req.connect_timeout = options_.connect_timeout;
    req.stall_timeout = options_.stall_timeout;
    req.on_body = [&body](std::string_view piece, std::optional<std::uint64_t>) {
      body.append(piece);
      return true;
    };
    const http::Response res = http::get(req);
    if (res.outcome == http::Outcome::NoAnswer) {
      remembered = UpdateError::Network;
      continue;
    }
    if (res.status == 204) return std::optional<Release>{};
    if (res.status < 200 || res.status > 299) continue;
    auto parsed = parse_manifest(body);
    if (!parsed) {
      if (parsed.error() == ManifestError::NotJson) return err(UpdateError::NotJson);
      remembered = UpdateError::BadManifest;
      continue;
    }
    manifest = std::move(parsed).value();
    break;
  }
  if (!manifest) return err(remembered.value_or(UpdateError::NoReleaseFound));

  // Downgrades and reinstalls are never made.
  if (compare(manifest->version, options_.current_version) <= 0) return std::optional<Release>{};
  const auto entry = manifest->entry_for(platform_keys());
  if (!entry) return err(UpdateError::NoPlatformEntry);
  return std::optional<Release>{Release{canonical_text(manifest->version), entry->url, entry->signature}};
}

Result<std::string, UpdateError> UpdateClient::download_archive(
    const Release& release, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_complete) {
  std::string bytes;
  // The digest that a prehashed signature signs is taken while the pieces
  // arrive, when the download waits on the network anyway.
  std::optional<ArchiveHasher> hasher;
  if (is_prehashed_signature(release.signature)) hasher.emplace();
  bool sized = false;
  http::Request req;
  req.url = release.url;
  req.accept = "application/octet-stream";
  req.user_agent = std::string(CLIENT_NAME) + "/" + canonical_text(options_.current_version);
  req.tls_trust_file_for_testing = options_.tls_trust_file_for_testing;
  req.connect_timeout = options_.connect_timeout;
  req.stall_timeout = options_.stall_timeout;
  req.on_body = [&](std::string_view piece, std::optional<std::uint64_t> total) {
    if (!sized) {
      sized = true;
      // The announced length only sizes the buffer up front, so that it is
      // not copied again at every doubling; the body may still be shorter or
      // longer. Above the cap only the cap is reserved, and a reservation that
      // fails leaves the buffer to grow as the pieces come.
      if (total) {
        try {
          bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total, LENGTH_HINT_MAX)));
          advise_huge_pages(bytes);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
      }
    }
    bytes.append(piece);
    if (hasher) hasher->update(piece);
    if (on_chunk) on_chunk(piece.size(), total);
    return true;
  };
  const http::Response res = http::get(req);
  if (res.outcome == http::Outcome::NoAnswer) return err(UpdateError::Network);
  if (res.status < 200 || res.status > 299) return err(UpdateError::HttpStatus);
  if (on_complete) on_complete();
  std::optional<Blake2b512> digest;
  if (hasher) digest = hasher->finish();
  if (auto v = verify_minisign_prehashed(options_.pubkey, release.signature, bytes, digest ? &*digest : nullptr,
                                         release.version);
      !v) {
    return err(v.error());
  }
  return bytes;
}

Result<void, UpdateError> UpdateClient::verify_archive(const Release& release, std::string_view bytes) const {
  return verify_minisign(options_.pubkey, release.signature, bytes, release.version);
}

Result<void, UpdateError> UpdateClient::install_bundle(const Release& /*release*/, std::string_view bytes) {
  return install_bundle_at(options_, bundle_path_, bytes);
}

}  // namespace shell::updater
