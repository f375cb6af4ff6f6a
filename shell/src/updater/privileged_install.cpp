// The administrator step's root side: what quorvantel-install-update does,
// run as root by the command of privileged_replace_command.
//
// Root trusts nothing that the updating user can change. It takes from the
// user only the bundle's path, the verified archive's digest and size, and
// the archive's bytes on standard input; every folder it works in is opened
// by descriptor and checked, and it stages in a folder of its own.
//
// What a kill (power loss, a killed pkexec) leaves at each step:
// - before the swap: the bundle untouched, and root's staging folder beside
//   it, which the next attempt removes;
// - the swap is one atomic exchange: the bundle name holds either version in
//   full;
// - only where the file system cannot exchange, between the two moves: the
//   bundle name empty and the old version whole in root's staging folder;
// - after the swap: the new version in place, the old one in root's staging
//   folder, which the next attempt removes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"
#include "swap.h"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BLOCK = 1 << 20;
// mkdtemp's six characters after the prefix.
constexpr std::size_t UNIQUE_PART = 6;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A folder that nobody but root (or whoever runs the installer in root's
// place) can change: owned by them, and not writable by group or others
// unless sticky (as /tmp), where others cannot move or remove what is not
// theirs.
bool trusted_folder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

int open_folder_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens `folder` one component at a time from the root, each without
// following a symbolic link and checked on its descriptor, so that what is
// checked is what is used.
UniqueFd open_trusted_folder(const fs::path& folder) {
  UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!at || ::fstat(at.get(), &st) != 0 || !trusted_folder(st)) return {};
  for (const fs::path& part : folder.relative_path()) {
    UniqueFd next(open_folder_at(at.get(), part.c_str()));
    if (!next || ::fstat(next.get(), &st) != 0 || !trusted_folder(st)) return {};
    at = std::move(next);
  }
  return at;
}

// Removes `name` in `dir` and all it holds, never through a symbolic link:
// each folder is opened by descriptor without following one, so a link put
// in a folder's place is removed as the link it is.
void remove_tree_at(int dir, const std::string& name) {
  UniqueFd fd(open_folder_at(dir, name.c_str()));
  if (!fd) {
    (void)::unlinkat(dir, name.c_str(), 0);
    return;
  }
  const int listing = ::dup(fd.get());
  std::unique_ptr<DIR, DirCloser> d(listing >= 0 ? ::fdopendir(listing) : nullptr);
  if (!d && listing >= 0) ::close(listing);
  if (d) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const std::string& n : names) remove_tree_at(fd.get(), n);
  }
  (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

bool is_unique_part(std::string_view text) {
  if (text.size() != UNIQUE_PART) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes what attempts that were killed left beside the bundle: root's
// staging folders ("<prefix>XXXXXX", root's own, mode 0700) that no running
// installer holds locked. The user's own staging folders have longer names
// and other owners and are never touched.
void remove_leftovers(int parent, const std::string& prefix) {
  const int listing = ::dup(parent);
  std::unique_ptr<DIR, DirCloser> d(listing >= 0 ? ::fdopendir(listing) : nullptr);
  if (!d) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n(e->d_name);
    if (n.substr(0, prefix.size()) == prefix && is_unique_part(n.substr(prefix.size()))) names.emplace_back(n);
  }
  for (const std::string& n : names) {
    const UniqueFd fd(open_folder_at(parent, n.c_str()));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_tree_at(parent, n);
  }
}

// Copies exactly `size` bytes of `input` into an unnamed file in `folder`
// and takes their digest. An input that ends early or goes on past `size` is
// not the archive that was verified; one byte more is read to tell, never
// the rest, so a file that grows without end costs nothing.
Result<Archive, UpdateError> copy_exactly(int input, std::uint64_t size, const fs::path& folder) {
  auto copy = Archive::create({folder});
  if (!copy) return copy;
  auto block = std::make_unique<std::array<char, COPY_BLOCK>>();
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = left < block->size() ? static_cast<std::size_t>(left) : block->size();
    const ssize_t n = ::read(input, block->data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(UpdateError::Storage);
    if (n == 0) return err(UpdateError::ArchiveChanged);
    if (auto written = copy->append({block->data(), static_cast<std::size_t>(n)}); !written) return err(written.error());
    left -= static_cast<std::uint64_t>(n);
  }
  ssize_t more = 0;
  do {
    char byte = 0;
    more = ::read(input, &byte, 1);
  } while (more < 0 && errno == EINTR);
  if (more != 0) return err(more > 0 ? UpdateError::ArchiveChanged : UpdateError::Storage);
  copy->finish();
  return copy;
}

bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

class RootStep {
 public:
  RootStep(const PrivilegedInstall& what, const InstallerHooksForTesting& hooks) : what_(what), hooks_(hooks) {}

  Result<void, UpdateError> run(int input) {
    const fs::path folder = what_.bundle.parent_path();
    const std::string name = what_.bundle.filename().string();
    parent_ = open_trusted_folder(folder);
    if (!parent_) return err(UpdateError::Replace);
    // The bundle itself must be a folder there, not a link to one.
    if (UniqueFd bundle(open_folder_at(parent_.get(), name.c_str())); !bundle) return err(UpdateError::BundleMissing);
    step("checked");

    const std::string prefix = "." + name + "-update-";
    remove_leftovers(parent_.get(), prefix);
    step("leftovers-removed");

    // Root's own staging folder, on the bundle's volume for the renames. It
    // stays locked while this attempt runs, so that another attempt's
    // clean-up passes it over.
    std::string templ = (folder / (prefix + std::string(UNIQUE_PART, 'X'))).string();
    if (::mkdtemp(templ.data()) == nullptr) return err(UpdateError::Staging);
    stage_name_ = fs::path(templ).filename().string();
    stage_ = UniqueFd(open_folder_at(parent_.get(), stage_name_.c_str()));
    if (!stage_ || ::flock(stage_.get(), LOCK_EX | LOCK_NB) != 0) return fail(UpdateError::Staging);
    step("staged");

    {
      auto copy = copy_exactly(input, what_.size, folder / stage_name_);
      if (!copy) return fail(copy.error());
      if (copy->digest() != what_.digest) return fail(UpdateError::ArchiveChanged);
      step("copied");
      if (::mkdirat(stage_.get(), "new", 0700) != 0) return fail(UpdateError::Staging);
      // Root installs the program that every user runs: nobody else may
      // write to any of it.
      auto unpacked = unpack_archive_file(copy->fd(), folder / stage_name_ / "new", S_IWGRP | S_IWOTH);
      if (!unpacked) return fail(unpacked.error());
      if (::fchmodat(stage_.get(), "new", 0755, 0) != 0) return fail(UpdateError::Unpack);
    }
    step("unpacked");

    const SwapPlaces places{parent_.get(), stage_name_ + "/new", name, stage_name_ + "/old"};
    const SwapHooks swap_hooks{hooks_.step, hooks_.fault};
    if (swap_in(places, swap_hooks) != 0) {
      keep_old_version(name, stage_name_ + "/old");
      return err(UpdateError::Replace);
    }
    // Marks the folder as changed, as `touch` would.
    (void)::utimensat(parent_.get(), name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    step("touched");
    remove_tree_at(parent_.get(), stage_name_);
    step("cleaned");
    return {};
  }

 private:
  void step(std::string_view name) const {
    if (hooks_.step) hooks_.step(name);
  }

  Result<void, UpdateError> fail(UpdateError error) {
    remove_tree_at(parent_.get(), stage_name_);
    return err(error);
  }

  // After a failed move: the old version went back, or is put under its
  // previous-version name beside the bundle when that name is free; else it
  // stays in root's staging folder, which is then kept.
  void keep_old_version(const std::string& bundle, const std::string& old) {
    if (!exists_at(parent_.get(), bundle) && exists_at(parent_.get(), old)) {
      const std::string kept = previous_version_name(what_.bundle);
      if (exists_at(parent_.get(), kept) || ::renameat(parent_.get(), old.c_str(), parent_.get(), kept.c_str()) != 0) {
        return;
      }
    }
    remove_tree_at(parent_.get(), stage_name_);
  }

  const PrivilegedInstall& what_;
  const InstallerHooksForTesting& hooks_;
  UniqueFd parent_;
  UniqueFd stage_;
  std::string stage_name_;
};

}  // namespace

bool holds_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::optional<PrivilegedInstall> parse_installer_arguments(int argc, const char* const* argv) {
  if (argc != 4) return std::nullopt;
  PrivilegedInstall what;
  const std::string_view bundle = argv[1];
  what.bundle = fs::path(bundle);
  // Only a plain absolute path names what root replaces: no control
  // character, no "." or ".." and no empty component to walk.
  if (holds_control_character(bundle) || !what.bundle.is_absolute() ||
      what.bundle.lexically_normal().string() != bundle || !what.bundle.has_filename() ||
      what.bundle.parent_path().empty()) {
    return std::nullopt;
  }
  const auto digest = from_hex(argv[2]);
  if (!digest) return std::nullopt;
  what.digest = *digest;
  const std::string_view size = argv[3];
  const auto parsed = std::from_chars(size.data(), size.data() + size.size(), what.size);
  if (size.empty() || parsed.ec != std::errc() || parsed.ptr != size.data() + size.size() ||
      what.size > ARCHIVE_MAX_BYTES) {
    return std::nullopt;
  }
  return what;
}

Result<void, UpdateError> install_as_administrator(int input, const PrivilegedInstall& what,
                                                   const InstallerHooksForTesting& hooks) {
  return RootStep(what, hooks).run(input);
}

int installer_main(int argc, const char* const* argv, const InstallerHooksForTesting& hooks) {
  const auto what = parse_installer_arguments(argc, argv);
  if (!what) {
    std::fprintf(stderr, "usage: %s BUNDLE DIGEST SIZE < ARCHIVE\n", argc > 0 ? argv[0] : "quorvantel-install-update");
    return 1;
  }
  try {
    const auto installed = install_as_administrator(STDIN_FILENO, *what, hooks);
    if (installed) return 0;
    std::fprintf(stderr, "quorvantel-install-update: %s\n", to_string(installed.error()).data());
    return installed.error() == UpdateError::ArchiveChanged ? ARCHIVE_CHANGED_STATUS : 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace shell::updater
