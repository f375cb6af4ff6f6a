// Replacing the application folder: the swap, the move fallback, the
// administrator way, recovery of the old version, unsafe archives, and what a
// crash at each step leaves on disk.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "shell/internal/unique_fd.h"
#include "shell/internal/updater.h"
#include "support/updater_support.h"

namespace su = shell::updater;
namespace fs = std::filesystem;
using updater_test::ArchiveEntry;
using updater_test::snapshot;
using Tree = std::map<std::string, std::string>;

namespace {

// Runs the command as /bin/sh would under pkexec (the tests already have the
// rights that pkexec would grant).
int run_sh(const std::string& command, int input) { return updater_test::run({"/bin/sh", "-c", command}, nullptr, input); }

// The command with `assignment` (NAME=VALUE) in its environment, as a test
// hands the test installer its hooks.
std::string with_env(const std::string& command, const std::string& assignment) {
  return "export " + assignment + "\n" + command;
}

constexpr uid_t NOBODY = 65534;

// Stands in for pkexec for a client that runs as the user: runs the command
// with root's rights, which that process keeps as its saved user id, in a
// small environment of its own as pkexec gives one.
int run_sh_as_root(const std::string& command, int input) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0) ::_exit(125);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(input, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const char* const env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    ::execle("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether this process may make a mount namespace (root, and a container
// that allows it).
bool mount_namespaces_allowed() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a client that ran as the user reports back.
struct UserRun {
  bool started = false;               // false: no mount namespace could be made
  std::optional<su::UpdateError> error;  // none: installed
  int root_runs = 0;                  // times the stand-in for pkexec ran
  long long root_read = -1;           // how far root read its standard input
};

// Runs `client` in a child process with the rights of an unprivileged user
// (nobody), as the program runs for a user who updates a root-owned install.
// The child has a mount namespace of its own, in which python3 cannot run
// and, when `tmpfs` is given, that folder is a tmpfs of its own (another
// volume than the install's); the namespace and its mounts end with the
// child. The child keeps root as its saved user id, for run_sh_as_root only.
UserRun run_as_user(const std::function<UserRun()>& client, const fs::path& tmpfs = {}) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
    struct stat st {};
    if (::stat("/usr/bin/python3", &st) == 0 && ::mount("/dev/null", "/usr/bin/python3", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(1);
    }
    if (!tmpfs.empty() && (::mount("qv-user-tmp", tmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
                           ::chown(tmpfs.c_str(), NOBODY, NOBODY) != 0)) {
      ::_exit(1);
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, 0) != 0 || ::setresuid(NOBODY, NOBODY, 0) != 0) {
      ::_exit(1);
    }
    const UserRun r = client();
    const std::string report = std::to_string(r.error ? static_cast<int>(*r.error) : -1) + " " +
                               std::to_string(r.root_runs) + " " + std::to_string(r.root_read);
    (void)!::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  UserRun r;
  int error = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(report.c_str(), "%d %d %lld", &error, &r.root_runs, &r.root_read) != 3) {
    return r;
  }
  r.started = true;
  if (error >= 0) r.error = static_cast<su::UpdateError>(error);
  return r;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = dir.path() / "apps";
    bundle = apps / "Quorvantel";
    tmp = dir.path() / "tmp";
    home = dir.path() / "home";
    for (const auto& p : {apps, tmp, home}) fs::create_directories(p);
    updater_test::write_bundle(bundle, "old");
    updater_test::write_bundle(dir.path() / "ref-old", "old");
    updater_test::write_bundle(dir.path() / "ref-new", "new");
    old_tree = snapshot(dir.path() / "ref-old");
    new_tree = snapshot(dir.path() / "ref-new");
    archive = updater_test::make_tar(updater_test::bundle_entries("new"));
  }

  su::ClientOptions options() {
    su::ClientOptions o;
    o.endpoints = {"https://127.0.0.1/latest.json"};
    o.current_version = su::SemVer{2026, 46, 1};
    o.executable_path = bundle / "quorvantel";
    o.temp_folder = tmp;
    o.home_folder = home;
    o.step_hook_for_testing = [this](std::string_view s) { steps.emplace_back(s); };
    o.install_helper = QV_INSTALL_HELPER;
    o.privileged_runner = [](const std::string&, int) -> int {
      ADD_FAILURE() << "the administrator way was not expected";
      return 1;
    };
    return o;
  }

  shell::Result<void, su::UpdateError> install(su::ClientOptions o, const std::string& bytes) {
    auto client = su::HttpsUpdateClient::create(std::move(o));
    EXPECT_TRUE(client.ok());
    return client->install_bundle(su::Release{"2026.47.0", "https://x.example/a", ""}, bytes);
  }

  // What an update does with the archive: verifies its signature (made with
  // the real minisign) against the update key, then installs it.
  shell::Result<void, su::UpdateError> install_signed(const std::string& bytes) {
    const auto& keys = updater_test::test_keys();
    auto o = options();
    o.pubkey = keys.signer.pubkey_setting();
    auto client = su::HttpsUpdateClient::create(std::move(o));
    EXPECT_TRUE(client.ok());
    const su::Release release{"2026.47.0", "https://x.example/a", keys.signer.signature_value(bytes)};
    if (auto verified = client->verify_archive(release, bytes); !verified) {
      ADD_FAILURE() << "the signed archive does not verify";
      return verified;
    }
    return client->install_bundle(release, bytes);
  }

  // Whatever is in `folder` besides the names given.
  std::vector<std::string> extra_entries(const fs::path& folder, std::set<std::string> expected = {}) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    }
    return out;
  }

  bool has(std::string_view step) const { return std::find(steps.begin(), steps.end(), step) != steps.end(); }

  updater_test::TempDir dir;
  fs::path apps, bundle, tmp, home;
  Tree old_tree, new_tree;
  std::string archive;
  std::vector<std::string> steps;
};

TEST_F(BundleTest, SwapPutsTheNewVersionInPlace) {
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(install(options(), archive).ok());
  EXPECT_EQ(snapshot(bundle), new_tree);
  EXPECT_TRUE(has("swapped"));
  EXPECT_FALSE(has("old-moved-away"));
  // Times from the archive are kept; the folder itself is marked as changed.
  struct stat st {};
  ASSERT_EQ(::stat((bundle / "share/version.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(extra_entries(tmp).empty());
  EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
}

TEST_F(BundleTest, SwapRefusedFallsBackToMoving) {
  auto o = options();
  o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EINVAL : 0; };
  ASSERT_TRUE(install(o, archive).ok());
  EXPECT_EQ(snapshot(bundle), new_tree);
  EXPECT_TRUE(has("old-moved-away") && has("new-moved-in"));
  EXPECT_TRUE(extra_entries(tmp).empty());
  EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
}

TEST_F(BundleTest, FailedSecondMovePutsTheOldVersionBack) {
  auto o = options();
  o.fs_fault_for_testing = [](std::string_view s) { return (s == "exchange" || s == "move-new-in") ? EXDEV : 0; };
  const auto r = install(o, archive);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), su::UpdateError::Replace);
  EXPECT_EQ(snapshot(bundle), old_tree);
  EXPECT_TRUE(extra_entries(tmp).empty());
  EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
}

// The old version was moved away and could not be put back.
TEST_F(BundleTest, StrandedOldVersionIsKeptUnderItsPreviousVersionName) {
  auto o = options();
  o.fs_fault_for_testing = [](std::string_view s) {
    return (s == "exchange" || s == "move-new-in" || s == "move-back") ? EIO : 0;
  };
  ASSERT_FALSE(install(o, archive).ok());
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(snapshot(apps / "Quorvantel (previous version)"), old_tree);
  EXPECT_TRUE(extra_entries(tmp).empty());

  // Taken next to the bundle: the home folder.
  updater_test::write_bundle(bundle, "old");
  ASSERT_FALSE(install(o, archive).ok());
  EXPECT_EQ(snapshot(home / "Quorvantel (previous version)"), old_tree);
  EXPECT_TRUE(extra_entries(tmp).empty());

  // Taken in both: it stays in the backup folder.
  updater_test::write_bundle(bundle, "old");
  ASSERT_FALSE(install(o, archive).ok());
  const auto left = extra_entries(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(snapshot(tmp / left[0] / "Quorvantel"), old_tree);
}

TEST_F(BundleTest, MacStyleBundleKeepsItsExtensionWhenRecovered) {
  const fs::path app = apps / "Quorvantel.app";
  fs::create_directories(app / "Contents/MacOS");
  updater_test::write_file(app / "Contents/MacOS/quorvantel", "old");
  auto o = options();
  o.bundle_folder_name = "Quorvantel.app";
  o.executable_path = app / "Contents/MacOS/quorvantel";
  o.fs_fault_for_testing = [](std::string_view s) {
    return (s == "exchange" || s == "move-new-in" || s == "move-back") ? EIO : 0;
  };
  ASSERT_FALSE(install(o, updater_test::make_tar(updater_test::bundle_entries("new", "Quorvantel.app"))).ok());
  EXPECT_EQ(updater_test::read_file(apps / "Quorvantel (previous version).app/Contents/MacOS/quorvantel"), "old");
}

TEST_F(BundleTest, BundlePathRule) {
  EXPECT_EQ(su::bundle_path_for("/opt/Quorvantel/quorvantel"), fs::path("/opt/Quorvantel"));
  EXPECT_EQ(su::bundle_path_for("/Applications/Quorvantel.app/Contents/MacOS/quorvantel"),
            fs::path("/Applications/Quorvantel.app"));
  EXPECT_EQ(su::bundle_path_for("/usr/bin/quorvantel"), fs::path("/usr/bin"));
}

TEST_F(BundleTest, RefusesBeforeChangingAnything) {
  auto o = options();
  o.executable_path = dir.path() / "usr/bin/quorvantel";
  fs::create_directories(dir.path() / "usr/bin");
  auto r = install(o, archive);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), su::UpdateError::NotOwnBundle);

  o = options();
  o.executable_path = dir.path() / "gone/Quorvantel/quorvantel";
  r = install(o, archive);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), su::UpdateError::BundleMissing);
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(extra_entries(tmp).empty());
  EXPECT_EQ(snapshot(bundle), old_tree);
}

TEST_F(BundleTest, StagesBesideTheBundleWhenTheTemporaryFolderIsOnAnotherVolume) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume to stage on";
  }
  updater_test::TempDir other;  // under the system temp folder
  char templ[] = "/dev/shm/qv-updater-test-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path shm = templ;
  auto o = options();
  o.temp_folder = shm;
  std::vector<std::string> staged_in_apps;
  o.step_hook_for_testing = [&](std::string_view s) {
    if (s == "staging-created") staged_in_apps = extra_entries(apps, {"Quorvantel"});
  };
  const auto r = install(o, archive);
  const bool shm_empty = fs::is_empty(shm);
  fs::remove_all(shm);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(staged_in_apps.size(), 2u);
  EXPECT_TRUE(shm_empty);
  EXPECT_EQ(snapshot(bundle), new_tree);
  EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
}

// pkexec needs nothing of the main thread: the update thread runs it and
// waits, and the window's loop keeps running meanwhile.
TEST_F(BundleTest, MissingPermissionUsesTheAdministratorWayOnTheCallingThread) {
  // A folder name that needs quoting in the shell command.
  apps = dir.path() / "it's \"my\" $apps";
  bundle = apps / "Quorvantel";
  fs::create_directories(apps);
  updater_test::write_bundle(bundle, "old");
  for (const std::string_view refused : {"exchange", "move-old-away"}) {
    steps.clear();
    std::thread::id ran_on;
    std::string command;
    auto o = options();
    o.fs_fault_for_testing = [refused](std::string_view s) {
      if (s == refused) return EACCES;
      return s == "exchange" ? EINVAL : 0;
    };
    o.privileged_runner = [&](const std::string& cmd, int input) {
      ran_on = std::this_thread::get_id();
      command = cmd;
      return run_sh(cmd, input);
    };
    std::thread update_thread([&] { ASSERT_TRUE(install(o, archive).ok()) << refused; });
    const std::thread::id update_thread_id = update_thread.get_id();
    update_thread.join();
    EXPECT_EQ(ran_on, update_thread_id);
    EXPECT_NE(command.find(su::shell_quote(bundle.string())), std::string::npos);
    // The root step is the installer's: no script runtime, no shell moves.
    EXPECT_EQ(command.find("python"), std::string::npos);
    EXPECT_EQ(command.find("mv "), std::string::npos);
    EXPECT_EQ(snapshot(bundle), new_tree);
    EXPECT_TRUE(has("privileged-replaced"));
    EXPECT_TRUE(extra_entries(tmp).empty());
    EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
    updater_test::write_bundle(dir.path() / "again", "old");
    fs::remove_all(bundle);
    fs::rename(dir.path() / "again", bundle);
  }
}

// The administrator way as it runs for a user who updates a root-owned
// install: the client with the rights of an unprivileged user, root only in
// the command, and another process of that user changing what the user holds
// between the verification and the root step. Root installs exactly the
// verified archive, as a tree that only root can change, or nothing: never
// the user's staged folder, never through a link, never with an installer
// that the user could change, never more than the verified size, never for
// a path that could fool its checks; and a kill of the root step at any
// point leaves a whole old or new program, whose leftovers the next attempt
// removes. python3 cannot run in any of these cases.
TEST_F(BundleTest, AdministratorWayForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the client a user's rights and the command root's";
  if (!mount_namespaces_allowed()) GTEST_SKIP() << "needs a mount namespace of its own, which this container refuses";
  // The user reaches the temporary and home folders, and nothing else here.
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  updater_test::write_file(outside / "tool", "set-user-id tool");
  ASSERT_EQ(::chmod((outside / "tool").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0750), 0);
  const auto outside_state = [&] {
    struct stat st {};
    (void)::lstat(outside.c_str(), &st);
    auto tree = snapshot(outside);
    tree["<folder mode>"] = std::to_string(st.st_mode & 07777);
    return tree;
  };
  const Tree outside_before = outside_state();
  // A folder of `owner`'s holding a copy of the installer.
  const auto installer_in = [&](const fs::path& folder, uid_t owner) {
    fs::create_directories(folder);
    fs::copy_file(QV_INSTALL_HELPER, folder / su::INSTALL_HELPER_NAME);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    return folder / su::INSTALL_HELPER_NAME;
  };
  // An installer in a folder that the user may write to, as when the program
  // folder is the user's own.
  const fs::path users = dir.path() / "users-folder";
  const fs::path users_installer = installer_in(users, NOBODY);
  // A folder of the user's whose name is a root-owned folder's and a newline:
  // the shell's command substitution would take one for the other.
  (void)installer_in(dir.path() / "tools", 0);
  const fs::path newline_installer = installer_in(dir.path() / "tools\n", NOBODY);
  const fs::path apps_nl = dir.path() / "apps\n";
  // A root-owned folder below one of the user's, who could put another
  // folder in its place on the way to it.
  const fs::path users_apps = dir.path() / "users-apps";
  fs::create_directories(users_apps);
  ASSERT_EQ(::chown(users_apps.c_str(), NOBODY, NOBODY), 0);

  const auto staged_folder = [&] {
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().find("-update-new-") != std::string::npos) return e.path();
    }
    return fs::path();
  };
  const auto leftovers = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(".Quorvantel-update-", 0) == 0) out.push_back(e.path().filename());
    }
    return out;
  };

  // A file of the user's staged tree that the user's process holds open
  // (in that process only).
  int kept_open = -1;
  enum class Temp { SameVolume, OwnTmpfs };
  struct Case {
    std::string name;
    Temp temp = Temp::SameVolume;
    // As the user, right before root runs: the archive and root's input.
    std::function<void(const su::Archive&, int root_input)> meddle = [](const su::Archive&, int) {};
    fs::path helper = QV_INSTALL_HELPER;
    fs::path install;             // the folder holding the bundle; empty: `apps`
    std::string root_env;         // for the test installer
    std::optional<su::UpdateError> error;
    int root_runs = 1;
    bool again = false;           // a second attempt follows, which must install and clean up
    bool leaves_leftovers = false;
  };
  std::vector<Case> cases = {
      {"temporary folder on a tmpfs of its own: the administrator way at once", Temp::OwnTmpfs},
      {"staged folder swapped for a link to another folder", Temp::SameVolume,
       [&](const su::Archive&, int) {
         const fs::path staged = staged_folder();
         fs::rename(staged, tmp / "moved-away");
         fs::create_directory_symlink(outside, staged);
       }},
      {"staged tree changed, its files' modes opened, one kept open for writing", Temp::SameVolume,
       [&](const su::Archive&, int) {
         const fs::path staged = staged_folder();
         updater_test::write_file(staged / "share/version.txt", "evil");
         (void)::chmod((staged / "quorvantel").c_str(), 06777);
         (void)::chmod((staged / "share").c_str(), 02777);
         // Written through once the update is installed.
         kept_open = ::open((staged / "quorvantel").c_str(), O_WRONLY);
       }},
      {"archive changed after verification", Temp::SameVolume,
       [](const su::Archive& a, int) {
         const char evil = 'E';
         (void)::pwrite(a.fd(), &evil, 1, static_cast<off_t>(a.size() / 2));
       },
       QV_INSTALL_HELPER, {}, {}, su::UpdateError::ArchiveChanged},
      {"archive followed by endless bytes", Temp::OwnTmpfs,
       [](const su::Archive& a, int) {
         (void)::ftruncate(a.fd(), static_cast<off_t>(a.size() + (std::uint64_t{4} << 30)));
       },
       QV_INSTALL_HELPER, {}, {}, su::UpdateError::ArchiveChanged},
      {"archive cut short", Temp::OwnTmpfs,
       [](const su::Archive& a, int) { (void)::ftruncate(a.fd(), static_cast<off_t>(a.size() - 1)); },
       QV_INSTALL_HELPER, {}, {}, su::UpdateError::ArchiveChanged},
      {"installer the user could change", Temp::SameVolume, [](const su::Archive&, int) {},
       users_installer, {}, {}, su::UpdateError::Replace},
      {"installer in a folder whose name ends in a newline", Temp::SameVolume, [](const su::Archive&, int) {},
       newline_installer, {}, {}, su::UpdateError::UnsafePath, 0},
      {"program in a folder whose name ends in a newline", Temp::OwnTmpfs, [](const su::Archive&, int) {},
       QV_INSTALL_HELPER, apps_nl, {}, su::UpdateError::UnsafePath, 0},
      {"program in a root-owned folder below one of the user's", Temp::OwnTmpfs, [](const su::Archive&, int) {},
       QV_INSTALL_HELPER, users_apps / "apps", {}, su::UpdateError::Replace},
  };
  // A kill of the root step (a killed pkexec, a power loss) at each point.
  const std::vector<std::pair<std::string, bool>> kill_points = {
      {"checked", false}, {"leftovers-removed", false}, {"staged", false}, {"copied", false},
      {"unpacked", false}, {"swapped", true},           {"touched", true}, {"cleaned", true},
  };
  for (const auto& [point, installed] : kill_points) {
    Case c{"root step killed at " + point, Temp::OwnTmpfs};
    c.helper = QV_INSTALL_HELPER_FOR_TESTING;
    c.root_env = "QV_INSTALL_KILL_AT_FOR_TESTING=" + point;
    if (!installed) c.error = su::UpdateError::Replace;
    c.again = true;
    c.leaves_leftovers = point != "checked" && point != "leftovers-removed" && point != "cleaned";
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path install = c.install.empty() ? apps : c.install;
    fs::remove_all(tmp);
    fs::remove_all(install);
    fs::create_directories(tmp);
    ASSERT_EQ(::chown(tmp.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
    fs::create_directories(install);
    const fs::path program = install / "Quorvantel";
    updater_test::write_bundle(program, "old");
    const fs::path user_tmp = c.temp == Temp::OwnTmpfs ? tmp : fs::path();

    const auto attempt = [&](const std::function<void(const su::Archive&, int)>& meddle, const std::string& env) {
      return run_as_user(
          [&]() {
            UserRun r;
            auto o = options();
            o.executable_path = program / "quorvantel";
            o.install_helper = c.helper;
            o.step_hook_for_testing = {};
            auto verified = su::Archive::from_bytes(archive, tmp);
            if (!verified.ok()) return r;
            o.privileged_runner = [&](const std::string& command, int input) {
              ++r.root_runs;
              meddle(*verified, input);
              const int status = run_sh_as_root(env.empty() ? command : with_env(command, env), input);
              r.root_read = ::lseek(input, 0, SEEK_CUR);
              return status;
            };
            auto client = su::HttpsUpdateClient::create(std::move(o));
            if (!client.ok()) return r;
            const auto installed = client->install_bundle(su::Release{"2026.47.0", "https://x.example/a", ""}, *verified);
            if (!installed.ok()) r.error = installed.error();
            // What reaches the user's copy only.
            if (kept_open >= 0) (void)!::write(kept_open, "evil", 4);
            return r;
          },
          user_tmp);
    };

    const UserRun r = attempt(c.meddle, c.root_env);
    ASSERT_TRUE(r.started) << "the client could not be run as the user in a mount namespace of its own";
    EXPECT_EQ(r.error, c.error) << (r.error ? su::to_string(*r.error) : "installed");
    EXPECT_EQ(r.root_runs, c.root_runs);
    // Root reads the verified size and one byte more, never the rest.
    if (r.root_runs > 0) {
      EXPECT_LE(r.root_read, static_cast<long long>(archive.size()) + 1);
    }
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(program)));
    EXPECT_EQ(snapshot(program), c.error ? old_tree : new_tree);
    EXPECT_EQ(!leftovers(install).empty(), c.leaves_leftovers);
    if (c.again) {
      const UserRun next = attempt([](const su::Archive&, int) {}, "");
      ASSERT_TRUE(next.started);
      EXPECT_EQ(next.error, std::nullopt) << su::to_string(next.error.value_or(su::UpdateError::Internal));
      EXPECT_EQ(snapshot(program), new_tree);
      EXPECT_TRUE(leftovers(install).empty());
    }
    if (!c.error) {
      // Owner, group and others' rights as an install by root gives them.
      std::vector<fs::path> all = {program};
      for (const auto& e : fs::recursive_directory_iterator(program)) all.push_back(e.path());
      for (const fs::path& p : all) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_gid, 0u) << p;
        if (!S_ISLNK(st.st_mode)) {
          EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << p;
        }
      }
    }
    EXPECT_EQ(outside_state(), outside_before);
    EXPECT_TRUE(extra_entries(install, {"Quorvantel"}).empty());
    EXPECT_TRUE(extra_entries(tmp, {"moved-away"}).empty());
    EXPECT_EQ(extra_entries(users), std::vector<std::string>{std::string(su::INSTALL_HELPER_NAME)});
    fs::remove_all(install);
  }
}

// Root takes its arguments from a command the user's process wrote: only a
// plain absolute program folder, a digest and a size within the archive cap.
TEST_F(BundleTest, InstallerArgumentsAreRefusedUnlessPlain) {
  const std::string digest(128, 'a');
  const std::string max = std::to_string(su::ARCHIVE_MAX_BYTES);
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  const Case cases[] = {
      {{"/opt/Quorvantel", digest, "1234"}, true},
      {{"/opt/Quorvantel", digest, max}, true},
      {{"/opt/Quorvantel", digest, std::to_string(su::ARCHIVE_MAX_BYTES + 1)}, false},
      {{"/opt\n/Quorvantel", digest, "1234"}, false},
      {{"/opt/Quorvantel\n", digest, "1234"}, false},
      {{"/opt/Quor\tvantel", digest, "1234"}, false},
      {{"/opt/Quor\x7fvantel", digest, "1234"}, false},
      {{"opt/Quorvantel", digest, "1234"}, false},
      {{"/opt/../etc/Quorvantel", digest, "1234"}, false},
      {{"/opt//Quorvantel", digest, "1234"}, false},
      {{"/opt/Quorvantel/", digest, "1234"}, false},
      {{"/", digest, "1234"}, false},
      {{"/opt/Quorvantel", digest.substr(1), "1234"}, false},
      {{"/opt/Quorvantel", digest, "12x"}, false},
      {{"/opt/Quorvantel", digest, "-1"}, false},
      {{"/opt/Quorvantel", digest, ""}, false},
      {{"/opt/Quorvantel", digest}, false},
      {{"/opt/Quorvantel", digest, "1", "extra"}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"quorvantel-install-update"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    const auto parsed = su::parse_installer_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.has_value(), c.accepted) << ::testing::PrintToString(c.args);
  }
  const char* argv[] = {"quorvantel-install-update", "/opt/Quorvantel", digest.c_str(), "1234"};
  const auto parsed = su::parse_installer_arguments(4, argv);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bundle, fs::path("/opt/Quorvantel"));
  EXPECT_EQ(parsed->size, 1234u);
  EXPECT_EQ(su::to_hex(parsed->digest), digest);
}

// A later attempt removes what a killed one left: root's own staging
// folders beside the program, and only those no running attempt holds.
TEST_F(BundleTest, RootStepRemovesOnlyTheLeftoversOfKilledAttempts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own some folders and give others to a user";
  const auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    const fs::path p = apps / name;
    fs::create_directories(p / "old");
    updater_test::write_file(p / "old/file", "x");
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  make(".Quorvantel-update-Qq1234", 0700, 0);        // a killed attempt's: removed
  make(".Quorvantel-update-Rr5678", 0700, 0);        // a running attempt's, locked: kept
  make(".Quorvantel-update-Ss9012", 0700, NOBODY);   // the user's: kept
  make(".Quorvantel-update-Tt3456", 0755, 0);        // not root-only: kept
  make(".Quorvantel-update-new-Uu7890", 0700, 0);    // a client's own staging: kept
  make(".Other-update-Vv1234", 0700, 0);             // another program's: kept
  const shell::UniqueFd running(::open((apps / ".Quorvantel-update-Rr5678").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(running);
  ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);

  auto input = su::Archive::from_bytes(archive, tmp);
  ASSERT_TRUE(input.ok());
  const shell::UniqueFd reader(::open(("/proc/self/fd/" + std::to_string(input->fd())).c_str(), O_RDONLY));
  ASSERT_TRUE(reader);
  const su::PrivilegedInstall what{bundle, input->digest(), input->size()};
  ASSERT_TRUE(su::install_as_administrator(reader.get(), what).ok());
  EXPECT_EQ(snapshot(bundle), new_tree);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"Quorvantel", ".Quorvantel-update-Rr5678", ".Quorvantel-update-Ss9012",
                                         ".Quorvantel-update-Tt3456", ".Quorvantel-update-new-Uu7890",
                                         ".Other-update-Vv1234"}));
}

// Where the file system refuses the exchange, the installer makes the two
// moves; when the second fails, the old version goes back, or else is kept
// under its previous-version name, and root's staging folder goes away with
// nothing of value in it.
TEST_F(BundleTest, AdministratorStepMovesWhereItCannotSwapAndKeepsTheOldVersion) {
  struct Case {
    const char* name;
    std::string faults;
    std::optional<su::UpdateError> error;
    fs::path old_version_at;  // empty: the new version is in place
  };
  const Case cases[] = {
      {"moved", "exchange=" + std::to_string(EINVAL), std::nullopt, {}},
      {"second move failed, moved back", "exchange=" + std::to_string(EINVAL) + ",move-new-in=" + std::to_string(EIO),
       su::UpdateError::Replace, bundle},
      {"moving back failed too, kept aside",
       "exchange=" + std::to_string(EINVAL) + ",move-new-in=" + std::to_string(EIO) + ",move-back=" +
           std::to_string(EIO),
       su::UpdateError::Replace, apps / "Quorvantel (previous version)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    fs::remove_all(apps / "Quorvantel (previous version)");
    updater_test::write_bundle(bundle, "old");
    auto o = options();
    o.install_helper = QV_INSTALL_HELPER_FOR_TESTING;
    o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EPERM : 0; };
    o.privileged_runner = [&](const std::string& cmd, int input) {
      return run_sh(with_env(cmd, "QV_INSTALL_FAULTS_FOR_TESTING=" + c.faults), input);
    };
    const auto r = install(o, archive);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error()), c.error);
    if (c.old_version_at.empty()) {
      EXPECT_EQ(snapshot(bundle), new_tree);
    } else {
      EXPECT_EQ(snapshot(c.old_version_at), old_tree);
      EXPECT_EQ(fs::exists(fs::symlink_status(bundle)), c.old_version_at == bundle);
    }
    std::set<std::string> expected = {"Quorvantel"};
    if (!c.old_version_at.empty()) expected.insert(c.old_version_at.filename().string());
    EXPECT_TRUE(extra_entries(apps, expected).empty());
    EXPECT_TRUE(extra_entries(tmp).empty());
  }
}

TEST_F(BundleTest, CancelledOrFailedAdministratorRequestLeavesTheBundle) {
  struct Case {
    int status;
    su::UpdateError error;
  };
  const Case cases[] = {
      {126, su::UpdateError::Cancelled},
      {127, su::UpdateError::Cancelled},
      {1, su::UpdateError::Replace},
      {su::ARCHIVE_CHANGED_STATUS, su::UpdateError::ArchiveChanged},
      {-1, su::UpdateError::Replace},
  };
  for (const Case& c : cases) {
    int runs = 0;
    auto o = options();
    o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EACCES : 0; };
    o.privileged_runner = [&](const std::string&, int) {
      ++runs;
      return c.status;
    };
    const auto r = install(o, archive);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << c.status;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(snapshot(bundle), old_tree);
    EXPECT_TRUE(extra_entries(tmp).empty());
  }
}

TEST_F(BundleTest, UnsafeOrBrokenArchivesLeaveEverythingUnchanged) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  updater_test::write_file(outside / "secret", "untouched");
  const Tree outside_tree = snapshot(outside);
  const auto good = updater_test::bundle_entries("new");
  const auto plus = [&](std::vector<ArchiveEntry> extra) {
    auto all = good;
    all.insert(all.end(), extra.begin(), extra.end());
    return updater_test::make_tar(all);
  };
  std::string truncated = archive.substr(0, archive.size() / 2);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"absolute", plus({{ArchiveEntry::File, (outside / "evil").string(), "x"}})},
      {"dot-dot", plus({{ArchiveEntry::File, "Quorvantel/../../outside/evil", "x"}})},
      {"dot-dot first", plus({{ArchiveEntry::File, "../outside/evil", "x"}})},
      {"through absolute symlink",
       plus({{ArchiveEntry::Symlink, "Quorvantel/out", "", outside.string()},
             {ArchiveEntry::File, "Quorvantel/out/evil", "x"}})},
      {"through relative symlink",
       plus({{ArchiveEntry::Symlink, "Quorvantel/up", "", "../../outside"},
             {ArchiveEntry::File, "Quorvantel/up/evil", "x"}})},
      {"hard link out", plus({{ArchiveEntry::Hardlink, "Quorvantel/h", "", "Quorvantel/../../outside/secret"}})},
      {"hard link absolute", plus({{ArchiveEntry::Hardlink, "Quorvantel/h", "", (outside / "secret").string()}})},
      {"plain tar", updater_test::make_tar(good, false)},
      {"truncated", truncated},
      {"not an archive", std::string("\x1f\x8b not really gzip")},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    const auto r = install(options(), bytes);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), su::UpdateError::Unpack) << name;
    EXPECT_EQ(snapshot(bundle), old_tree) << name;
    EXPECT_EQ(snapshot(outside), outside_tree) << name;
    EXPECT_TRUE(extra_entries(tmp).empty()) << name;
  }
}

// The folder itself as the file system holds it: kind, inode, mode and
// modification time, read without following a link.
std::string identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

TEST_F(BundleTest, SignedArchivesThatAreNoProgramFolderAreRefused) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  updater_test::write_file(outside / "secret", "untouched");
  // A mode and a time that an unpack would visibly change.
  fs::permissions(outside, static_cast<fs::perms>(0700));
  const timespec old_times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), old_times, 0), 0);
  const Tree outside_tree = snapshot(outside);
  const std::string outside_id = identity(outside);
  const std::string bundle_id = identity(bundle);
  const auto plus = [](std::vector<ArchiveEntry> extra) {
    auto all = updater_test::bundle_entries("new");
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::vector<std::pair<std::string, std::vector<ArchiveEntry>>> cases = {
      {"root entry a symlink to an outside folder", {{ArchiveEntry::Symlink, "Quorvantel", "", outside.string()}}},
      {"root entry a symlink, then a file through it",
       {{ArchiveEntry::Symlink, "Quorvantel", "", outside.string()}, {ArchiveEntry::File, "Quorvantel/evil", "x"}}},
      {"root entry a regular file", {{ArchiveEntry::File, "Quorvantel", "#!/bin/sh\n", "", 0755}}},
      {"root entry a hard link", plus({{ArchiveEntry::Hardlink, "Quorvantel", "", "Quorvantel/quorvantel"}})},
      {"a device node", plus({{ArchiveEntry::CharDevice, "Quorvantel/null", "", "", 0666}})},
      {"a FIFO", plus({{ArchiveEntry::Fifo, "Quorvantel/pipe", "", "", 0644}})},
      {"a hard link through a symlinked folder",
       plus({{ArchiveEntry::Symlink, "Quorvantel/out", "", outside.string()},
             {ArchiveEntry::Hardlink, "Quorvantel/h", "", "Quorvantel/out/secret"}})},
  };
  for (const auto& [name, entries] : cases) {
    const auto r = install_signed(updater_test::make_tar(entries));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), su::UpdateError::Unpack) << name;
    EXPECT_EQ(identity(bundle), bundle_id) << name;
    EXPECT_EQ(snapshot(bundle), old_tree) << name;
    EXPECT_EQ(identity(outside), outside_id) << name;
    EXPECT_EQ(snapshot(outside), outside_tree) << name;
    EXPECT_TRUE(extra_entries(tmp).empty()) << name;
    EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty()) << name;
  }
}

TEST_F(BundleTest, SignedProgramFoldersInstallWithoutSetIdBits) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> extra;
    Tree expected_extra;
  };
  const std::vector<Case> cases = {
      {"plain", {}, {}},
      {"set-user-id file",
       {{ArchiveEntry::File, "Quorvantel/helper", "h", "", 04755}},
       {{"helper", "file:" + std::to_string(0755) + ":h"}}},
      {"set-group-id file and folder",
       {{ArchiveEntry::Dir, "Quorvantel/lib/", "", "", 02755}, {ArchiveEntry::File, "Quorvantel/lib/tool", "t", "", 06750}},
       {{"lib", "dir:" + std::to_string(0755)}, {"lib/tool", "file:" + std::to_string(0750) + ":t"}}},
      {"hard link to a file of the archive",
       {{ArchiveEntry::Hardlink, "Quorvantel/again", "", "Quorvantel/quorvantel"}},
       {{"again", new_tree.at("quorvantel")}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(bundle);
    updater_test::write_bundle(bundle, "old");
    auto entries = updater_test::bundle_entries("new");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(install_signed(updater_test::make_tar(entries)).ok()) << c.name;
    Tree expected = new_tree;
    expected.insert(c.expected_extra.begin(), c.expected_extra.end());
    EXPECT_EQ(snapshot(bundle), expected) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(bundle.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_TRUE(extra_entries(tmp).empty()) << c.name;
  }
}

TEST_F(BundleTest, ASymlinkEntryReplacedByAFileDoesNotWriteThroughIt) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  updater_test::write_file(outside / "secret", "untouched");
  auto entries = updater_test::bundle_entries("new");
  entries.push_back({ArchiveEntry::Symlink, "Quorvantel/s", "", (outside / "secret").string()});
  entries.push_back({ArchiveEntry::File, "Quorvantel/s", "overwritten"});
  const auto r = install(options(), updater_test::make_tar(entries));
  EXPECT_EQ(updater_test::read_file(outside / "secret"), "untouched");
  if (r.ok()) {
    EXPECT_EQ(updater_test::read_file(bundle / "s"), "overwritten");
  }
}

TEST_F(BundleTest, FirstPathComponentIsDropped) {
  const fs::path out = dir.path() / "unpacked";
  fs::create_directories(out);
  const std::vector<ArchiveEntry> entries = {
      {ArchiveEntry::File, "Quorvantel/a", "a"},
      {ArchiveEntry::File, "Contents/Info.plist", "i"},
      {ArchiveEntry::File, "./Quorvantel/nested", "n"},
      {ArchiveEntry::Hardlink, "Quorvantel/a-link", "", "Quorvantel/a"},
  };
  ASSERT_TRUE(su::unpack_archive(updater_test::make_tar(entries), out).ok());
  EXPECT_EQ(updater_test::read_file(out / "a"), "a");
  EXPECT_EQ(updater_test::read_file(out / "Info.plist"), "i");
  EXPECT_EQ(updater_test::read_file(out / "Quorvantel/nested"), "n");
  EXPECT_EQ(fs::hard_link_count(out / "a"), 2u);
}

// A crash at any step leaves the old or the new version whole at the bundle
// path, or the old one whole in the backup folder.
TEST_F(BundleTest, CrashAtAnyStepLeavesAWholeVersion) {
  struct Scenario {
    const char* name;
    int exchange_errno;
    std::vector<std::string> steps;
  };
  const Scenario scenarios[] = {
      {"swap", 0, {"staging-created", "unpacked", "swapped", "touched", "cleaned"}},
      {"move", EINVAL, {"unpacked", "old-moved-away", "new-moved-in", "touched"}},
  };
  for (const Scenario& sc : scenarios) {
    for (const std::string& crash_at : sc.steps) {
      const std::string label = std::string(sc.name) + " at " + crash_at;
      fs::remove_all(bundle);
      fs::remove_all(tmp);
      fs::create_directories(tmp);
      updater_test::write_bundle(bundle, "old");
      auto o = options();
      o.step_hook_for_testing = [crash_at](std::string_view s) {
        if (s == crash_at) ::_exit(42);
      };
      const int exchange_errno = sc.exchange_errno;
      o.fs_fault_for_testing = [exchange_errno](std::string_view s) { return s == "exchange" ? exchange_errno : 0; };
      auto client = su::HttpsUpdateClient::create(o);
      ASSERT_TRUE(client.ok());
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        shell::drop(client->install_bundle(su::Release{"2026.47.0", "", ""}, archive));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << label << ": the step was not reached";
      if (fs::exists(fs::symlink_status(bundle))) {
        const Tree now = snapshot(bundle);
        EXPECT_TRUE(now == old_tree || now == new_tree) << label;
      } else {
        bool found = false;
        for (const auto& e : fs::directory_iterator(tmp)) {
          found |= fs::exists(e.path() / "Quorvantel") && snapshot(e.path() / "Quorvantel") == old_tree;
        }
        EXPECT_TRUE(found) << label << ": the old version is lost";
      }
    }
  }
}

}  // namespace
