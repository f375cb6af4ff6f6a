// The downloaded archive in an unnamed temporary file, and its digest.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "prehash.h"
#include "shell/internal/updater.h"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

// A file with no name: O_TMPFILE where the file system has it, else a named
// file unlinked at once (then the name exists for that moment only, in a
// folder of the updating user).
int unnamed_file(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string templ = (folder / ".quorvantel-archive-XXXXXX").string();
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd >= 0) (void)::unlink(templ.c_str());
  return fd;
}

fs::path system_temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

}  // namespace

struct Archive::Hashing {
  ArchiveHasher hasher;
};

Archive::Archive(int fd, std::unique_ptr<Hashing> hashing) : fd_(fd), hashing_(std::move(hashing)) {}

Archive::Archive(Archive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      hashing_(std::move(other.hashing_)),
      digest_(other.digest_) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    hashing_ = std::move(other.hashing_);
    digest_ = other.digest_;
  }
  return *this;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Archive, UpdateError> Archive::create(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    const int fd = unnamed_file(folder);
    if (fd >= 0) return Archive(fd, std::make_unique<Hashing>());
  }
  return err(UpdateError::Storage);
}

Result<Archive, UpdateError> Archive::from_bytes(std::string_view bytes, const fs::path& folder) {
  auto archive = create({folder.empty() ? system_temp_folder() : folder});
  if (!archive) return archive;
  if (auto written = archive->append(bytes); !written) return err(written.error());
  archive->finish();
  return archive;
}

Result<void, UpdateError> Archive::append(std::string_view piece) {
  if (!hashing_) return err(UpdateError::Storage);
  hashing_->hasher.update(piece);
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(UpdateError::Storage);
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

void Archive::finish() {
  if (!hashing_) return;
  digest_ = hashing_->hasher.finish();
  hashing_.reset();
}

Result<std::string, UpdateError> Archive::read_all() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(UpdateError::Storage);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::string to_hex(const Blake2b512& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
  }
  return out;
}

std::optional<Blake2b512> from_hex(std::string_view text) {
  Blake2b512 digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return digest;
}

}  // namespace shell::updater
