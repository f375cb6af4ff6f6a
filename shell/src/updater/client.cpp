#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "http.h"
#include "prehash.h"
#include "replace.h"
#include "shell/internal/updater.h"
#include "shell/url.h"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view CLIENT_NAME = "quorvantel-desktop-updater";

// A read-only view of a whole file, for the legacy signature, which signs
// the archive's bytes themselves and so needs them in one piece. The pages
// are the file's own: the kernel drops them under pressure, and they are
// never copied into the process's heap.
class Mapping {
 public:
  explicit Mapping(const Archive& archive) : size_(static_cast<std::size_t>(archive.size())) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, archive.fd(), 0);
    if (p == MAP_FAILED) return;
    (void)::madvise(p, size_, MADV_SEQUENTIAL);
    data_ = p;
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  [[nodiscard]] bool ok() const { return data_ != nullptr || size_ == 0; }
  [[nodiscard]] std::string_view bytes() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  std::size_t size_;
  void* data_ = nullptr;
};

// What every request of the client carries: who asks, what it accepts, the
// trust anchors and the connect and stall limits.
http::Request request_to(const ClientOptions& o, std::string url, std::string accept) {
  http::Request req;
  req.url = std::move(url);
  req.accept = std::move(accept);
  req.user_agent = std::string(CLIENT_NAME) + "/" + canonical_text(o.current_version);
  req.tls_trust_file_for_testing = o.tls_trust_file_for_testing;
  req.connect_timeout = o.connect_timeout;
  req.stall_timeout = o.stall_timeout;
  return req;
}

// The client's calls return their failures as values; an exception from
// inside (a failed allocation, most likely) ends the call with a failure of
// its own instead of leaving the module.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return err(UpdateError::Internal);
  }
}

}  // namespace

fs::path bundle_path_for(const fs::path& executable) {
  const fs::path folder = executable.lexically_normal().parent_path();
  if (folder.string().find("Contents/MacOS") != std::string::npos) return folder.parent_path().parent_path();
  return folder;
}

HttpsUpdateClient::HttpsUpdateClient(ClientOptions options, fs::path bundle)
    : options_(std::move(options)), bundle_path_(std::move(bundle)) {}

Result<HttpsUpdateClient, UpdateError> HttpsUpdateClient::create(ClientOptions options) {
  if (options.endpoints.empty()) return err(UpdateError::NoEndpoint);
  for (const std::string& endpoint : options.endpoints) {
    if (auto checked = check_endpoint(endpoint); !checked) return err(checked.error());
  }
  if (options.executable_path.empty() || !options.executable_path.is_absolute()) {
    return err(UpdateError::ExecutableUnknown);
  }
  fs::path bundle = bundle_path_for(options.executable_path);
  return HttpsUpdateClient(std::move(options), std::move(bundle));
}

Result<std::unique_ptr<UpdateClient>, UpdateError> UpdateClient::create(ClientOptions options) {
  auto client = HttpsUpdateClient::create(std::move(options));
  if (!client) return err(client.error());
  return std::unique_ptr<UpdateClient>(std::make_unique<HttpsUpdateClient>(std::move(client).value()));
}

Result<std::optional<Release>, UpdateError> HttpsUpdateClient::check_release() {
  return guarded([&]() -> Result<std::optional<Release>, UpdateError> {
    std::optional<UpdateError> remembered;
    std::optional<Manifest> manifest;
    for (const std::string& endpoint : options_.endpoints) {
      std::string body;
      http::Request req = request_to(options_, endpoint, "application/json");
      // Redirects are followed, but never from https to http: the manifest is
      // not signed, and in the clear it could be swapped for one that names
      // another archive or hides a newer release. The archive request below
      // follows every redirect, as its signature protects it.
      req.https_redirects_only = true;
      req.deadline = options_.manifest_deadline;
      req.max_body = MANIFEST_MAX_BYTES;
      req.on_body = [&body](std::string_view piece, std::optional<std::uint64_t>) {
        body.append(piece);
        return true;
      };
      const http::Response res = http::get(req);
      if (res.outcome != http::Outcome::Answered) {
        remembered = res.outcome == http::Outcome::TooLarge ? UpdateError::TooLarge : UpdateError::Network;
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
  });
}

Result<Archive, UpdateError> HttpsUpdateClient::download_archive(
    const Release& release, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_complete) {
  return guarded([&]() -> Result<Archive, UpdateError> {
    // The body goes to disk as it arrives, on the volume where it will be
    // unpacked when that volume takes it, and its digest is taken on the way:
    // memory stays the same whatever the server sends.
    auto archive = Archive::create(archive_folders(options_, bundle_path_));
    if (!archive) return archive;
    std::optional<UpdateError> failed;
    http::Request req = request_to(options_, release.url, "application/octet-stream");
    req.rate_floor = options_.archive_rate_floor;
    req.max_body = options_.archive_max_bytes;
    req.on_body = [&](std::string_view piece, std::optional<std::uint64_t> total) {
      if (auto written = archive->append(piece); !written) {
        failed = written.error();
        return false;
      }
      if (on_chunk) on_chunk(piece.size(), total);
      return true;
    };
    const http::Response res = http::get(req);
    if (failed) return err(*failed);
    if (res.outcome == http::Outcome::TooLarge) return err(UpdateError::TooLarge);
    if (res.outcome == http::Outcome::NoAnswer) return err(UpdateError::Network);
    if (res.status < 200 || res.status > 299) return err(UpdateError::HttpStatus);
    archive->finish();
    if (on_complete) on_complete();
    if (is_prehashed_signature(release.signature)) {
      // The digest taken on the way is the one the signature signs.
      const Blake2b512 digest = archive->digest();
      if (auto v = verify_minisign_prehashed(options_.pubkey, release.signature, {}, &digest, release.version); !v) {
        return err(v.error());
      }
    } else {
      const Mapping mapped(*archive);
      if (!mapped.ok()) return err(UpdateError::Storage);
      if (auto v = verify_minisign(options_.pubkey, release.signature, mapped.bytes(), release.version); !v) {
        return err(v.error());
      }
    }
    return archive;
  });
}

Result<void, UpdateError> HttpsUpdateClient::verify_archive(const Release& release, std::string_view bytes) const {
  return verify_minisign(options_.pubkey, release.signature, bytes, release.version);
}

Result<void, UpdateError> HttpsUpdateClient::install_bundle(const Release& /*release*/, const Archive& archive) {
  return guarded([&] { return install_bundle_at(options_, bundle_path_, archive); });
}

Result<void, UpdateError> HttpsUpdateClient::install_bundle(const Release& release, std::string_view bytes) {
  return guarded([&]() -> Result<void, UpdateError> {
    auto archive = Archive::create(archive_folders(options_, bundle_path_));
    if (!archive) return err(archive.error());
    if (auto written = archive->append(bytes); !written) return written;
    archive->finish();
    return install_bundle(release, *archive);
  });
}

}  // namespace shell::updater
