// Putting a new application folder in place of the running one.
//
// What survives a crash (power loss, kill) at each step:
// - before the swap or the first move: the bundle path is untouched; the
//   staging folders are left behind in the staging location;
// - the swap is one atomic rename: the bundle path holds either version in
//   full, never a mix;
// - between the two moves of the fallback: the bundle path is empty and the
//   old version is whole in the backup folder (the only window in which a
//   user has to look for it there);
// - after the second move: the new version is in place; only the staging
//   folders, now holding the old version, are left over.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "replace.h"
#include "shell/awaited_task.h"
#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"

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

bool is_permission_error(int e) { return e == EACCES || e == EPERM; }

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

std::optional<fs::path> make_folder(const fs::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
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

// Runs the administrator command on the main thread and waits for it; none
// when the poster refused the task or dropped it unrun.
std::optional<int> run_on_main(const MainThreadPoster& post, const PrivilegedRunner& runner,
                               const std::string& command, int input) {
  if (!post) return runner(command, input);
  return post_and_wait<int>(post, [runner, command, input] { return runner(command, input); });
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
    if (!backup_folder) return err(UpdateError::Staging);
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

    int e = exchange();
    if (e == 0) {
      step("swapped");
      return succeed();
    }
    UpdateError failure = UpdateError::Replace;
    if (!is_permission_error(e)) {
      e = move();
      if (e == 0) return succeed();
    }
    if (is_permission_error(e)) {
      // Root never takes what the user's staging folder holds, which any
      // process of the user may change: it gets the archive on its standard
      // input, through a descriptor of its own, and the digest of the
      // verified bytes in the command, which nothing else can change.
      const fs::path helper = o_.install_helper.empty() ? bundle_ / INSTALL_HELPER_NAME : o_.install_helper;
      const std::string command = privileged_replace_command(helper, archive.digest(), bundle_);
      const std::string own = "/proc/self/fd/" + std::to_string(archive.fd());
      const UniqueFd input(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
      std::optional<int> status;
      if (input) {
        status = run_on_main(o_.post_to_main,
                             o_.privileged_runner ? o_.privileged_runner : default_pkexec_runner, command,
                             input.get());
      }
      if (status && *status == 0) {
        step("privileged-replaced");
        return succeed();
      }
      if (status && (*status == 126 || *status == 127)) failure = UpdateError::Cancelled;
      if (status && *status == ARCHIVE_CHANGED_STATUS) failure = UpdateError::ArchiveChanged;
    }
    recover();
    return err(failure);
  }

 private:
  void step(std::string_view name) const {
    if (o_.step_hook_for_testing) o_.step_hook_for_testing(name);
  }

  int injected(std::string_view name) const { return o_.fs_fault_for_testing ? o_.fs_fault_for_testing(name) : 0; }

  int exchange() const {
    if (const int e = injected("exchange")) return e;
    return ::renameat2(AT_FDCWD, unpack_.c_str(), AT_FDCWD, bundle_.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  }

  int move() const {
    int e = injected("move-old-away");
    if (e == 0 && ::rename(bundle_.c_str(), backup_.c_str()) != 0) e = errno;
    if (e != 0) return e;
    step("old-moved-away");
    e = injected("move-new-in");
    if (e == 0 && ::rename(unpack_.c_str(), bundle_.c_str()) != 0) e = errno;
    if (e != 0) {
      if (injected("move-back") == 0) (void)::rename(backup_.c_str(), bundle_.c_str());
      step("moved-back");
      return e;
    }
    step("new-moved-in");
    return 0;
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

std::string privileged_replace_command(const fs::path& helper, const Blake2b512& digest, const fs::path& bundle) {
  // A script runtime calling renameat2 stands in for a swap command, which
  // the system's tools lack; without python3 the swap counts as failed and
  // the two moves are made instead.
  static constexpr std::string_view SWAP_SCRIPT =
      "import ctypes,os,sys\n"
      "try:\n"
      " f=ctypes.CDLL(None,use_errno=True).renameat2\n"
      " f.argtypes=[ctypes.c_int,ctypes.c_char_p,ctypes.c_int,ctypes.c_char_p,ctypes.c_uint]\n"
      " r=f(-100,os.fsencode(sys.argv[1]),-100,os.fsencode(sys.argv[2]),2)\n"
      "except Exception:\n"
      " r=-1\n"
      "print(\"swapped\" if r==0 else \"failed\")\n";
  // Root runs only what no process of the updating user can change: the
  // installer, and the folders on the way to it and to the bundle's folder,
  // must belong to root (or to whoever runs this command in root's place)
  // with no write bit for group or others, a folder with the sticky bit (as
  // /tmp) aside, and no symbolic link on the way. Then root makes a folder of
  // its own beside the bundle (mode 0700, same volume for the renames); the
  // installer copies the archive from standard input into it, checks the
  // copy against the verified digest and unpacks it there, owned by root,
  // with no write bit for group or others and no set-id bit. The old version
  // moves into that folder too, never into one the user can write.
  // Modes in hexadecimal as stat prints them: 0x12 the group and others'
  // write bits, 0x4000 a folder, 0x200 the sticky bit.
  static constexpr std::string_view TRUSTED_FUNCTION = R"sh(trusted() {
  p=$1; u=$(id -u)
  case $p in /*) ;; *) return 1 ;; esac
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
  const std::string name = bundle.filename().string();
  const std::string h = shell_quote(helper.string());
  const std::string b = shell_quote(bundle.string());
  const std::string t = shell_quote((bundle.parent_path() / ("." + name + "-update-XXXXXX")).string());
  const std::string p = shell_quote((bundle.parent_path() / previous_version_name(bundle)).string());
  std::string cmd;
  cmd += TRUSTED_FUNCTION;
  cmd += "trusted " + h + " && trusted " + shell_quote(bundle.parent_path().string()) + " || exit 1\n";
  cmd += "d=$(mktemp -d " + t + ") || exit 1\n";
  cmd += h + " \"$d/new\" " + to_hex(digest) + " || { s=$?; rm -rf \"$d\"; exit $s; }\n";
  // Isolated mode: run as root, python must not import modules from the
  // working folder or honour the user's PYTHON* variables.
  cmd += "if [ -x /usr/bin/python3 ]; then r=$(/usr/bin/python3 -I -c " + shell_quote(SWAP_SCRIPT) + " \"$d/new\" " + b +
         " 2>/dev/null); else r=failed; fi\n";
  cmd += "case \"$r\" in\n";
  // The update's own touch runs as the user, who may not change a folder
  // that root owns; the time is set here as well.
  cmd += "swapped) touch -c " + b + " 2>/dev/null; rm -rf \"$d\" || true ;;\n";
  // A failed second move puts the old version back; when even that fails it
  // is kept under its previous-version name, else it stays in root's folder.
  cmd += "failed) mv -f " + b + " \"$d/old\" || { rm -rf \"$d\"; exit 1; }\n";
  cmd += "  mv -f \"$d/new\" " + b + " || { mv -f \"$d/old\" " + b + " || { [ -e " + p + " ] || mv -f \"$d/old\" " + p +
         "; }; [ -e \"$d/old\" ] || rm -rf \"$d\"; exit 1; }\n";
  cmd += "  touch -c " + b + " 2>/dev/null; rm -rf \"$d\" || true ;;\n";
  cmd += "*) rm -rf \"$d\"; exit 1 ;;\n";
  cmd += "esac\n";
  return cmd;
}

Result<void, UpdateError> install_bundle_at(const ClientOptions& options, const fs::path& bundle,
                                            const Archive& archive) {
  return Replacement(options, bundle).run(archive);
}

}  // namespace shell::updater
