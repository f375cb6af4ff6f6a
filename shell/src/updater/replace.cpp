// Putting a new application folder in place of the running one, by the
// user's own rights where they suffice, else through the administrator step
// (privileged_install.cpp, run as root by the installer).
//
// What survives a crash (power loss, kill) at each step of the user's own
// replacement: before the swap or the first move, the bundle path is
// untouched and the staging folders are left behind in the staging
// location; the swap and the moves themselves are swap.cpp's; after them the
// new version is in place and only the staging folders, now holding the old
// version, are left over.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "replace.h"
#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"
#include "swap.h"

extern char** environ;

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<dev_t> device_of(const fs::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return st.st_dev;
}

void remove_tree(const fs::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  fs::remove_all(p, ec);
}

fs::path default_temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

fs::path default_home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// A new folder "<prefix>XXXXXX" in `parent`, or the errno of the failure.
Result<fs::path, int> make_folder(const fs::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return err(errno);
  return fs::path(templ);
}

// The first of the user's temporary folder and the bundle's own folder that
// lies on the bundle's volume, so that the new folder can be renamed into
// place; empty when neither does.
fs::path staging_location(const ClientOptions& o, const fs::path& bundle) {
  const auto bundle_dev = device_of(bundle, false);
  for (const fs::path& candidate : {o.temp_folder.empty() ? default_temp_folder() : o.temp_folder,
                                    bundle.parent_path()}) {
    if (bundle_dev && device_of(candidate, true) == bundle_dev) return candidate;
  }
  return {};
}

int default_pkexec_runner(const std::string& command, int input) {
  const char* argv[] = {"/usr/bin/pkexec", "/bin/sh", "-c", command.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t pid = 0;
  const bool started = ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0 &&
                       ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  if (!started) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder at a path as the file system holds it (device and inode),
// read without following a link; none when nothing is there.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

class Replacement {
 public:
  Replacement(const ClientOptions& options, fs::path bundle) : o_(options), bundle_(std::move(bundle)) {}

  Result<void, UpdateError> run(const Archive& archive) {
    if (!exists_no_follow(bundle_)) return err(UpdateError::BundleMissing);
    // Only the application's own folder is ever replaced, never a shared
    // system folder or a build tree that happens to hold the executable.
    if (bundle_.filename() != o_.bundle_folder_name) return err(UpdateError::NotOwnBundle);

    const fs::path staging = staging_location(o_, bundle_);
    if (staging.empty()) return err(UpdateError::NoStagingLocation);

    const std::string prefix = "." + o_.bundle_folder_name + "-update-";
    auto backup_folder = make_folder(staging, prefix + "backup-");
    if (!backup_folder) {
      // The user's own staging serves only the user's own install: when the
      // user may not make a folder beside the bundle, the bundle is root's,
      // and root stages on its own.
      if (is_permission_error(backup_folder.error()) && staging == bundle_.parent_path()) {
        return as_administrator(archive);
      }
      return err(UpdateError::Staging);
    }
    backup_folder_ = *backup_folder;
    auto unpack = make_folder(staging, prefix + "new-");
    if (!unpack) {
      remove_tree(backup_folder_);
      return err(UpdateError::Staging);
    }
    unpack_ = *unpack;
    backup_ = backup_folder_ / bundle_.filename();
    step("staging-created");

    auto unpacked = unpack_archive_file(archive.fd(), unpack_);
    // Only ever the folder itself, never what a link in its place names.
    if (unpacked &&
        (!is_folder_no_follow(unpack_) || ::fchmodat(AT_FDCWD, unpack_.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0)) {
      unpacked = err(UpdateError::Unpack);
    }
    if (!unpacked) {
      remove_tree(unpack_);
      remove_tree(backup_folder_);
      return unpacked;
    }
    step("unpacked");

    const SwapPlaces places{AT_FDCWD, unpack_.string(), bundle_.string(), backup_.string()};
    const int e = swap_in(places, SwapHooks{o_.step_hook_for_testing, o_.fs_fault_for_testing});
    if (e == 0) return succeed();
    UpdateError failure = UpdateError::Replace;
    if (is_permission_error(e)) {
      auto replaced = as_administrator(archive);
      if (replaced) return succeed();
      failure = replaced.error();
    }
    recover();
    return err(failure);
  }

 private:
  void step(std::string_view name) const {
    if (o_.step_hook_for_testing) o_.step_hook_for_testing(name);
  }

  // The administrator way, on the calling thread (the update thread), which
  // waits for it: pkexec needs nothing of the main thread, whose loop keeps
  // running meanwhile. Root never takes what the user's staging folder
  // holds, which any process of the user may change: it gets the archive on
  // its standard input, through a descriptor of its own, and the digest and
  // size of the verified bytes in the command, which nothing else can change.
  Result<void, UpdateError> as_administrator(const Archive& archive) {
    const fs::path helper = o_.install_helper.empty() ? bundle_ / INSTALL_HELPER_NAME : o_.install_helper;
    if (holds_control_character(helper.string()) || holds_control_character(bundle_.string())) {
      return err(UpdateError::UnsafePath);
    }
    const std::string command = privileged_replace_command(helper, archive.digest(), archive.size(), bundle_);
    const std::string own = "/proc/self/fd/" + std::to_string(archive.fd());
    const UniqueFd input(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return err(UpdateError::Storage);
    const auto before = folder_identity(bundle_);
    const PrivilegedRunner& runner = o_.privileged_runner ? o_.privileged_runner : default_pkexec_runner;
    const int status = runner(command, input.get());
    // The outcome is what the bundle path holds: root puts a folder there
    // only once the new version is whole, so another folder than before is
    // the new version, whatever became of the command after that (a kill
    // after the swap).
    const auto after = folder_identity(bundle_);
    if (status == 0 || (after && after != before)) {
      step("privileged-replaced");
      return {};
    }
    if (status == 126 || status == 127) return err(UpdateError::Cancelled);
    if (status == ARCHIVE_CHANGED_STATUS) return err(UpdateError::ArchiveChanged);
    return err(UpdateError::Replace);
  }

  Result<void, UpdateError> succeed() {
    // Marks the folder as changed, as `touch` would.
    (void)::utimensat(AT_FDCWD, bundle_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    step("touched");
    remove_tree(backup_folder_);
    remove_tree(unpack_);
    step("cleaned");
    return {};
  }

  void recover() {
    remove_tree(unpack_);
    const bool bundle_there = exists_no_follow(bundle_);
    const bool backup_there = exists_no_follow(backup_);
    if (bundle_there || !backup_there) {
      remove_tree(backup_folder_);
      return;
    }
    // The old version is only in the backup folder: put it where the user
    // will find it.
    const std::string kept = previous_version_name(bundle_);
    const fs::path home = o_.home_folder.empty() ? default_home_folder() : o_.home_folder;
    for (const fs::path& folder : {bundle_.parent_path(), home}) {
      if (folder.empty()) continue;
      const fs::path target = folder / kept;
      if (exists_no_follow(target)) continue;
      if (::rename(backup_.c_str(), target.c_str()) == 0) {
        step("recovered");
        remove_tree(backup_folder_);
        return;
      }
    }
    step("left-in-backup");
  }

  const ClientOptions& o_;
  fs::path bundle_;
  fs::path backup_folder_;
  fs::path backup_;
  fs::path unpack_;
};

}  // namespace

// Where a downloaded archive is kept: the staging location, where its
// unpacked copy will go, else the user's temporary folder.
std::vector<fs::path> archive_folders(const ClientOptions& o, const fs::path& bundle) {
  return {staging_location(o, bundle), o.temp_folder.empty() ? default_temp_folder() : o.temp_folder};
}

// "Quorvantel (previous version)", "Quorvantel (previous version).app".
std::string previous_version_name(const fs::path& bundle) {
  const fs::path name = bundle.filename();
  return name.stem().string() + " (previous version)" + name.extension().string();
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string privileged_replace_command(const fs::path& helper, const Blake2b512& digest, std::uint64_t size,
                                       const fs::path& bundle) {
  // Root runs only what no process of the updating user can change: the
  // installer, and the folders on the way to it, must belong to root (or to
  // whoever runs this command in root's place) with no write bit for group
  // or others, a folder with the sticky bit (as /tmp) aside, and no symbolic
  // link on the way; a path with a control character is refused, since the
  // command substitution below drops trailing newlines. Everything else
  // (the checks of the bundle's folders, the copy of exactly the verified
  // size, the digest, the unpack, the swap and the clean-up) is the
  // installer's, which does it by descriptor.
  // Modes in hexadecimal as stat prints them: 0x12 the group and others'
  // write bits, 0x4000 a folder, 0x200 the sticky bit.
  static constexpr std::string_view TRUSTED_FUNCTION = R"sh(trusted() {
  p=$1; u=$(id -u)
  case $p in /*) ;; *) return 1 ;; esac
  case $p in *[[:cntrl:]]*) return 1 ;; esac
  while :; do
    [ -L "$p" ] && return 1
    s=$(stat -c '%u %f' -- "$p") || return 1
    set -- $s
    [ "$1" = 0 ] || [ "$1" = "$u" ] || return 1
    m=$((0x$2))
    if [ $((m & 0x12)) -ne 0 ] && { [ $((m & 0x4000)) -eq 0 ] || [ $((m & 0x200)) -eq 0 ]; }; then return 1; fi
    [ "$p" = / ] && return 0
    p=$(dirname -- "$p")
  done
}
)sh";
  const std::string h = shell_quote(helper.string());
  std::string cmd;
  cmd += TRUSTED_FUNCTION;
  cmd += "[ -f " + h + " ] && [ -x " + h + " ] && trusted " + h + " || exit 1\n";
  cmd += "exec " + h + " " + shell_quote(bundle.string()) + " " + to_hex(digest) + " " + std::to_string(size) + "\n";
  return cmd;
}

Result<void, UpdateError> install_bundle_at(const ClientOptions& options, const fs::path& bundle,
                                            const Archive& archive) {
  return Replacement(options, bundle).run(archive);
}

}  // namespace shell::updater
