// The downloaded archive in an unnamed temporary file, and its digest.
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "prehash.h"
#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

// A file with no name: O_TMPFILE where the file system has it, else a named
// file unlinked at once (then the name exists for that moment only, in a
// folder of the updating user).
int unnamed_file(const fs::path& folder) {
  // O_TMPFILE takes the folder as the path and makes a file with no directory entry, and mode 0600
  // keeps it to the owner.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A success returns as is, and so does any failure other than the three errno values that mean
  // O_TMPFILE is not supported there; only those fall back to a named file.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string templ = (folder / ".quorvantel-archive-XXXXXX").string();
  // mkostemp overwrites the six X's in place, which is why the buffer must be writable.
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  // A failed unlink still hands back the open descriptor.
  if (fd >= 0) (void)::unlink(templ.c_str());
  return fd;
}

fs::path system_temp_folder() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the result falls back to /tmp.
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

}  // namespace

struct Archive::File {
  UniqueFd fd;
  // The hasher is present while bytes are appended; finish() empties it, and after that append()
  // refuses with Storage.
  std::optional<ArchiveHasher> hasher;
};

Archive::Archive(std::unique_ptr<File> file) : file_(std::move(file)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

int Archive::fd() const { return file_ ? file_->fd.get() : -1; }

// Folders are tried in order and the first that yields a descriptor wins. With {"", a, b} and a
// failing, b is used; if none works the result is Storage.
Result<Archive, UpdateError> Archive::create(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    UniqueFd fd(unnamed_file(folder));
    if (!fd) continue;
    auto file = std::make_unique<File>();
    file->fd = std::move(fd);
    file->hasher.emplace();
    return Archive(std::move(file));
  }
  return err(UpdateError::Storage);
}

Result<Archive, UpdateError> Archive::from_bytes(std::string_view bytes, const fs::path& folder) {
  auto archive = create({folder.empty() ? system_temp_folder() : folder});
  if (!archive) return archive;
  if (auto written = archive->append(bytes); !written) return err(written.error());
  // Finishing fixes the digest, so this archive takes no more bytes.
  archive->finish();
  return archive;
}

Result<void, UpdateError> Archive::append(std::string_view piece) {
  if (!file_ || !file_->hasher) return err(UpdateError::Storage);
  file_->hasher->update(piece);
  while (!piece.empty()) {
    const ssize_t n = ::write(file_->fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin. size_ counts only the
    // bytes actually written.
    if (n <= 0) return err(UpdateError::Storage);
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

void Archive::finish() {
  if (!file_ || !file_->hasher) return;
  digest_ = file_->hasher->finish();
  file_->hasher.reset();
}

Result<std::string, UpdateError> Archive::read_all() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread reads at explicit offsets, so the file position left at the end by the writes does not
    // matter. A file shorter than size_ ends in a zero-byte read and a Storage error.
    const ssize_t n = ::pread(fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(UpdateError::Storage);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::string to_hex(const Blake2b512& digest) {
  // The buffer holds two hex digits per byte plus the NUL that sodium_bin2hex writes.
  std::string out(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), digest.data(), digest.size());
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<Blake2b512> from_hex(std::string_view text) {
  Blake2b512 digest{};
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignore set is given, so any separator stops parsing. Exactly digest.size() bytes must be
  // decoded and the whole text consumed, so an odd digit or a trailing character gives nullopt.
  if (sodium_hex2bin(digest.data(), digest.size(), text.data(), text.size(), nullptr, &length, &end) != 0 ||
      length != digest.size() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace shell::updater
