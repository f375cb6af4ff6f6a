// Replacing the application folder: the swap, the move fallback, the
// administrator way, recovery of the old version, unsafe archives, and what a
// crash at each step leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "shell/internal/updater.h"
#include "support/updater_support.h"

namespace su = shell::updater;
namespace fs = std::filesystem;
using updater_test::ArchiveEntry;
using updater_test::snapshot;
using Tree = std::map<std::string, std::string>;

namespace {

// Stands in for the GUI main thread: runs posted tasks in order on a thread
// of its own.
class FakeMainThread {
 public:
  FakeMainThread() : thread_([this] { loop(); }) {}
  ~FakeMainThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  su::MainThreadPoster poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      cv_.notify_all();
      return true;
    };
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs the command as /bin/sh would under pkexec (the tests already have the
// rights that pkexec would grant).
int run_sh(const std::string& command, int input) { return updater_test::run({"/bin/sh", "-c", command}, nullptr, input); }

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

TEST_F(BundleTest, MissingPermissionUsesTheAdministratorWayOnTheMainThread) {
  // A folder name that needs quoting in the shell command.
  apps = dir.path() / "it's \"my\" $apps";
  bundle = apps / "Quorvantel";
  fs::create_directories(apps);
  updater_test::write_bundle(bundle, "old");
  FakeMainThread main_thread;
  for (const std::string_view refused : {"exchange", "move-old-away"}) {
    steps.clear();
    std::thread::id ran_on;
    std::string command;
    auto o = options();
    o.post_to_main = main_thread.poster();
    o.fs_fault_for_testing = [refused](std::string_view s) {
      if (s == refused) return EACCES;
      return s == "exchange" ? EINVAL : 0;
    };
    o.privileged_runner = [&](const std::string& cmd, int input) {
      ran_on = std::this_thread::get_id();
      command = cmd;
      return run_sh(cmd, input);
    };
    ASSERT_TRUE(install(o, archive).ok()) << refused;
    EXPECT_EQ(ran_on, main_thread.id());
    EXPECT_NE(command.find(su::shell_quote(bundle.string())), std::string::npos);
    EXPECT_EQ(snapshot(bundle), new_tree);
    EXPECT_TRUE(has("privileged-replaced"));
    EXPECT_TRUE(extra_entries(tmp).empty());
    EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
    updater_test::write_bundle(dir.path() / "again", "old");
    fs::remove_all(bundle);
    fs::rename(dir.path() / "again", bundle);
  }
}

// What the updating user leaves in the staging folder is theirs, and they
// may still hold one of its files open for writing: the program that every
// user runs must be a tree that root owns and that only root can change.
TEST_F(BundleTest, AdministratorWayInstallsARootOwnedTreeTheUserCannotChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for pkexec and to give the staged tree to a user";
  constexpr uid_t NOBODY = 65534;
  int kept_open = -1;
  auto o = options();
  o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EACCES : 0; };
  o.privileged_runner = run_sh;
  o.step_hook_for_testing = [&](std::string_view s) {
    steps.emplace_back(s);
    if (s != "unpacked") return;
    fs::path staged;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().find("-update-new-") != std::string::npos) staged = e.path();
    }
    ASSERT_FALSE(staged.empty());
    ASSERT_EQ(::lchown(staged.c_str(), NOBODY, NOBODY), 0);
    for (const auto& e : fs::recursive_directory_iterator(staged)) {
      ASSERT_EQ(::lchown(e.path().c_str(), NOBODY, NOBODY), 0) << e.path();
    }
    // Modes the user is free to set on their own files.
    ASSERT_EQ(::chmod((staged / "quorvantel").c_str(), 06777), 0);
    ASSERT_EQ(::chmod((staged / "share").c_str(), 02770), 0);
    ASSERT_EQ(::chmod((staged / "share/version.txt").c_str(), 0660), 0);
    kept_open = ::open((staged / "quorvantel").c_str(), O_WRONLY | O_CLOEXEC);
  };
  ASSERT_TRUE(install(o, archive).ok());
  ASSERT_TRUE(has("privileged-replaced"));
  ASSERT_GE(kept_open, 0);
  // Owner, group and others' rights as an install by root gives them.
  EXPECT_EQ(snapshot(bundle), new_tree);
  std::vector<fs::path> all = {bundle};
  for (const auto& e : fs::recursive_directory_iterator(bundle)) all.push_back(e.path());
  for (const fs::path& p : all) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 0u) << p;
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << p;
    }
  }
  // A write through the file the user kept open reaches their copy only.
  EXPECT_EQ(::write(kept_open, "evil", 4), 4);
  ::close(kept_open);
  EXPECT_EQ(snapshot(bundle), new_tree);
  EXPECT_TRUE(extra_entries(tmp).empty());
  EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
}

// Between the verification and the administrator command, another process
// of the updating user changes what the user holds. Root installs the
// verified archive all the same, or nothing: never the staged folder, never
// through a link, and never with an installer that the user could change.
TEST_F(BundleTest, AdministratorWayInstallsOnlyTheVerifiedArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for pkexec";
  constexpr uid_t NOBODY = 65534;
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
  // An installer in a folder that the user may write to, as when the program
  // folder is the user's own.
  const fs::path users = dir.path() / "users-folder";
  fs::create_directories(users);
  fs::copy_file(QV_INSTALL_HELPER, users / su::INSTALL_HELPER_NAME);
  ASSERT_EQ(::chown(users.c_str(), NOBODY, NOBODY), 0);

  const auto staged_folder = [&] {
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().find("-update-new-") != std::string::npos) return e.path();
    }
    return fs::path();
  };
  struct Case {
    const char* name;
    std::function<void(const su::Archive&)> meddle;  // at the step "unpacked"
    fs::path helper;
    std::optional<su::UpdateError> error;
  };
  const std::vector<Case> cases = {
      {"staged folder swapped for a link to another folder",
       [&](const su::Archive&) {
         const fs::path staged = staged_folder();
         fs::rename(staged, dir.path() / "moved-away");
         fs::create_directory_symlink(outside, staged);
       },
       QV_INSTALL_HELPER, std::nullopt},
      {"staged file changed",
       [&](const su::Archive&) { updater_test::write_file(staged_folder() / "share/version.txt", "evil"); },
       QV_INSTALL_HELPER, std::nullopt},
      {"archive changed after verification",
       [&](const su::Archive& a) {
         const char evil = 'E';
         ASSERT_EQ(::pwrite(a.fd(), &evil, 1, static_cast<off_t>(a.size() / 2)), 1);
       },
       QV_INSTALL_HELPER, su::UpdateError::ArchiveChanged},
      {"installer the user could change", [](const su::Archive&) {}, users / su::INSTALL_HELPER_NAME,
       su::UpdateError::Replace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    fs::remove_all(dir.path() / "moved-away");
    updater_test::write_bundle(bundle, "old");
    auto verified = su::Archive::from_bytes(archive, tmp);
    ASSERT_TRUE(verified.ok());
    auto o = options();
    o.install_helper = c.helper;
    o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EACCES : 0; };
    o.privileged_runner = run_sh;
    o.step_hook_for_testing = [&](std::string_view s) {
      if (s == "unpacked") c.meddle(*verified);
    };
    auto client = su::HttpsUpdateClient::create(std::move(o));
    ASSERT_TRUE(client.ok());
    const auto r = client->install_bundle(su::Release{"2026.47.0", "https://x.example/a", ""}, *verified);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error) << su::to_string(r.error());
      EXPECT_EQ(snapshot(bundle), old_tree);
    } else {
      ASSERT_TRUE(r.ok()) << su::to_string(r.error());
      EXPECT_EQ(snapshot(bundle), new_tree);
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundle)));
    EXPECT_EQ(outside_state(), outside_before);
    EXPECT_TRUE(extra_entries(tmp).empty());
    EXPECT_TRUE(extra_entries(apps, {"Quorvantel"}).empty());
    EXPECT_EQ(extra_entries(users), std::vector<std::string>{std::string(su::INSTALL_HELPER_NAME)});
  }
}

TEST_F(BundleTest, AdministratorCommandMovesWhenItCannotSwap) {
  const fs::path fake = dir.path() / "no-swap";
  updater_test::write_file(fake, "#!/bin/sh\necho failed\n");
  fs::permissions(fake, static_cast<fs::perms>(0755));
  auto o = options();
  o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EPERM : 0; };
  o.privileged_runner = [&](std::string cmd, int input) {
    const std::string python = "/usr/bin/python3 -I -c";
    cmd.replace(cmd.find(python), python.size(), fake.string());
    return run_sh(cmd, input);
  };
  ASSERT_TRUE(install(o, archive).ok());
  EXPECT_EQ(snapshot(bundle), new_tree);
  EXPECT_TRUE(extra_entries(tmp).empty());
}

// The administrator command's own recovery when its second move fails: the
// old version goes back, or else is kept under its previous-version name,
// and root's staging folder goes away with nothing of value in it.
TEST_F(BundleTest, AdministratorCommandKeepsTheOldVersionWhenItsMoveFails) {
  const fs::path fake = dir.path() / "no-swap";
  updater_test::write_file(fake, "#!/bin/sh\necho failed\n");
  fs::permissions(fake, static_cast<fs::perms>(0755));
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    bool move_back_fails;
    fs::path old_version_at;
  };
  const Case cases[] = {{"moved back", false, bundle}, {"kept aside", true, apps / "Quorvantel (previous version)"}};
  for (const Case& c : cases) {
    fs::remove_all(bundle);
    fs::remove_all(apps / "Quorvantel (previous version)");
    updater_test::write_bundle(bundle, "old");
    auto o = options();
    o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EPERM : 0; };
    o.privileged_runner = [&](std::string cmd, int input) {
      cmd = replaced(cmd, "/usr/bin/python3 -I -c", fake.string());
      cmd = replaced(cmd, "mv -f \"$d/new\"", "false");
      if (c.move_back_fails) cmd = replaced(cmd, "mv -f \"$d/old\" " + su::shell_quote(bundle.string()), "false");
      return run_sh(cmd, input);
    };
    const auto r = install(o, archive);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), su::UpdateError::Replace) << c.name;
    EXPECT_EQ(snapshot(c.old_version_at), old_tree) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(bundle)), !c.move_back_fails) << c.name;
    std::set<std::string> expected = {c.old_version_at.filename().string()};
    EXPECT_TRUE(extra_entries(apps, expected).empty()) << c.name;
    EXPECT_TRUE(extra_entries(tmp).empty()) << c.name;
  }
}

TEST_F(BundleTest, CancelledOrUnpostableAdministratorRequestLeavesTheBundle) {
  struct Case {
    int status;
    bool postable;
    su::UpdateError error;
  };
  const Case cases[] = {
      {126, true, su::UpdateError::Cancelled},
      {127, true, su::UpdateError::Cancelled},
      {1, true, su::UpdateError::Replace},
      {0, false, su::UpdateError::Replace},
  };
  for (const Case& c : cases) {
    int runs = 0;
    auto o = options();
    o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EACCES : 0; };
    o.privileged_runner = [&](const std::string&, int) {
      ++runs;
      return c.status;
    };
    o.post_to_main = [&](std::function<void()> task) {
      if (!c.postable) return false;
      task();
      return true;
    };
    const auto r = install(o, archive);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << c.status;
    EXPECT_EQ(runs, c.postable ? 1 : 0);
    EXPECT_EQ(snapshot(bundle), old_tree);
    EXPECT_TRUE(extra_entries(tmp).empty());
  }
  // A poster that drops the task without running it does not hang the update.
  auto o = options();
  o.fs_fault_for_testing = [](std::string_view s) { return s == "exchange" ? EACCES : 0; };
  o.post_to_main = [](std::function<void()> task) {
    std::function<void()> dropped = std::move(task);
    return true;
  };
  ASSERT_FALSE(install(o, archive).ok());
  EXPECT_EQ(snapshot(bundle), old_tree);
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
