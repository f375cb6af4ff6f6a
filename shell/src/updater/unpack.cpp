// Unpacking an update archive. Nothing is ever written outside the unpack
// folder: entry names that are absolute or hold ".." are refused here, and
// libarchive refuses to write through a symbolic link that an earlier entry
// made. Every entry's first component (the bundle folder) is dropped.
//
// A program folder is made of regular files, folders and symbolic links (and
// hard links between its files); an update never creates device nodes, FIFOs
// or sockets, which an unpack as root would otherwise make, and never a
// set-user-id or set-group-id file. The bundle folder's own entry must be a
// folder: as a symbolic link or a file it would take the unpack folder's
// place, and whatever later changes the unpack folder would change that.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "prehash.h"
#include "shell/internal/updater.h"

namespace shell::updater {
namespace {

constexpr std::size_t READ_BLOCK = 1 << 20;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path below the bundle folder ("" for the bundle folder itself),
// or nullopt when the name could leave the unpack folder.
std::optional<std::string> relative_part(const char* name) {
  if (name == nullptr) return std::nullopt;
  const std::string_view path(name);
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    if (!rest.empty()) rest += '/';
    rest += parts[i];
  }
  return rest;
}

// What may be written: regular files, folders, symbolic links, and hard
// links (to another file of the same archive, checked by the caller).
bool allowed_kind(archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr) return type == 0 || type == AE_IFREG;
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

bool copy_data(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) return false;
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return false;
  }
}

// Reads an archive file by position, block by block, so that neither the
// descriptor's offset nor the file's size decide how much memory is used.
struct FileSource {
  int fd;
  off_t offset = 0;
  std::unique_ptr<std::array<char, READ_BLOCK>> block = std::make_unique<std::array<char, READ_BLOCK>>();

  static la_ssize_t read(archive*, void* self, const void** out) {
    auto* source = static_cast<FileSource*>(self);
    while (true) {
      const ssize_t n = ::pread(source->fd, source->block->data(), source->block->size(), source->offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      source->offset += n;
      *out = source->block->data();
      return n;
    }
  }
};

bool starts_as_gzip(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
}

// Writes the entries that `in` (opened on an archive) reads into `folder`.
Result<void, UpdateError> unpack_from(archive* in, const std::filesystem::path& folder, mode_t drop_bits) {
  // libarchive checks every path component for symbolic links, so the
  // folder's own path must hold none (a temporary folder may sit behind one).
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real) == nullptr) return err(UpdateError::Unpack);
  const std::string root(real);

  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!out) return err(UpdateError::Unpack);
  // Absolute names are refused above; the names given to libarchive are
  // absolute by construction, so its own absolute-path check cannot be used.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return err(UpdateError::Unpack);
    if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) return err(UpdateError::Unpack);
    first = false;

    const auto rel = relative_part(archive_entry_pathname(entry));
    if (!rel || !allowed_kind(entry)) return err(UpdateError::Unpack);
    if (rel->empty()) {
      // The bundle folder itself: the unpack folder already stands for it,
      // and the caller sets its mode and time, so nothing is written.
      if (archive_entry_filetype(entry) != AE_IFDIR || archive_entry_hardlink(entry) != nullptr) {
        return err(UpdateError::Unpack);
      }
      continue;
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~drop_bits);
    archive_entry_set_pathname(entry, (root + "/" + *rel).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      const auto link_rel = relative_part(link);
      if (!link_rel || link_rel->empty()) return err(UpdateError::Unpack);
      archive_entry_set_hardlink(entry, (root + "/" + *link_rel).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return err(UpdateError::Unpack);
    if (archive_entry_size(entry) > 0 && !copy_data(in, out.get())) return err(UpdateError::Unpack);
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return err(UpdateError::Unpack);
  }
  // Folder modes and times are applied here, after their content.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return err(UpdateError::Unpack);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(UpdateError::Unpack);
  return {};
}

std::unique_ptr<archive, ReadDeleter> gzip_tar_reader() {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (in) {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  return in;
}

}  // namespace

Result<void, UpdateError> unpack_archive(std::string_view bytes, const std::filesystem::path& folder) {
  // The gzip magic first: libarchive would read a plain tar just as well.
  if (!starts_as_gzip(bytes)) return err(UpdateError::Unpack);
  auto in = gzip_tar_reader();
  if (!in || archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return err(UpdateError::Unpack);
  }
  return unpack_from(in.get(), folder, S_ISUID | S_ISGID);
}

Result<void, UpdateError> unpack_archive_file(int fd, const std::filesystem::path& folder, mode_t drop_bits) {
  std::array<char, 2> head{};
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      !starts_as_gzip({head.data(), head.size()})) {
    return err(UpdateError::Unpack);
  }
  FileSource source{fd};
  auto in = gzip_tar_reader();
  if (!in || archive_read_open(in.get(), &source, nullptr, &FileSource::read, nullptr) != ARCHIVE_OK) {
    return err(UpdateError::Unpack);
  }
  return unpack_from(in.get(), folder, drop_bits | S_ISUID | S_ISGID);
}

}  // namespace shell::updater
