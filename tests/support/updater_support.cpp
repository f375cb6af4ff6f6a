/*
 * Builds the fixtures the update client's tests share: child processes run with a scratch HOME,
 * file and Base64 helpers, tar archives written into memory with libarchive, Minisign keys and
 * signatures made by the minisign tool, and certificates made by openssl. test_keys makes the CA,
 * the server certificate and two key pairs on its first call, and UpdateServer hands the
 * certificate to a Python server it starts. That server is steered only through files in the
 * server's folder: the route table set_routes replaces, body files that routes name, and a
 * JSON-lines request log that requests() reads back.
 */
#include "support/updater_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The update client's TLS comes from GIO's GnuTLS module, which GIO opens at
// run time, so GnuTLS and p11-kit keep their thread-local data in dynamic TLS.
// The leak checker of this toolchain's ASan (GCC 12 on glibc 2.36) misreads
// those blocks and crashes while scanning at exit; without its __tls_get_addr
// hook it leaves them out and the scan runs. Only sanitizer builds read this.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace updater_test {

namespace {

// Child tools (openssl, minisign) get a throwaway HOME of their own.
const std::string& scratch_home() {
  // A function-local static: made on first use and removed at process exit, so every child of the
  // run shares one HOME.
  static TempDir home;
  static const std::string path = home.path().string();
  return path;
}

}  // namespace

int run(const std::vector<std::string>& argv, std::string* out, int input) {
  // Built before fork: putenv keeps a pointer to this string rather than a copy, and it lives on
  // in the child's copy of this frame until exec.
  const std::string home = "HOME=" + scratch_home();
  int pipefd[2] = {-1, -1};
  // The pipe exists only when output is wanted; otherwise the child's stdout goes to /dev/null.
  if (out && ::pipe(pipefd) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // stdin (unless given), stdout (unless captured) and stderr all go to /dev/null, keeping tool
    // chatter out of test output.
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(input >= 0 ? input : devnull, 0);
    ::dup2(out ? pipefd[1] : devnull, 1);
    ::dup2(devnull, 2);
    // After dup2, fd 1 is the child's only handle on the pipe.
    if (out) {
      ::close(pipefd[0]);
      ::close(pipefd[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::putenv(const_cast<char*>(home.c_str()));
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other error gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal also gives -1, the same as a failed fork or pipe.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string base64(std::string_view bytes) {
  // The encoded length counts the NUL that sodium_bin2base64 writes: 3 bytes give 4 characters
  // plus 1, later cut back to 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

// libarchive's write callback; returning n reports every byte taken.
la_ssize_t append_to_string(archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string make_tar(const std::vector<ArchiveEntry>& entries, bool gzip) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // Format, filter and block size must be set before the archive is opened; a last-block size of 1
  // leaves the output unpadded beyond what the format needs.
  archive_write_set_bytes_in_last_block(a, 1);
  // &out is the callback's user pointer; no open or close callbacks are needed for a string.
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      // A hard link has a regular type and a link target but no size, so no data follows its
      // header.
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case ArchiveEntry::CharDevice:
        // The same device as /dev/null.
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case ArchiveEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // The mode is applied after the type for every kind; the bundle's symbolic link carries 0777.
    archive_entry_set_perm(entry, e.mode);
    archive_write_header(a, entry);
    // An empty file gets its header only; other kinds never get data.
    if (e.kind == ArchiveEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer and end-of-archive blocks, so out is whole only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<ArchiveEntry> bundle_entries(const std::string& marker, const std::string& top) {
  // Paths, content and modes match what write_bundle writes, so a snapshot of an unpacked archive
  // compares equal to one of a written folder; only snapshot-invisible mtimes differ.
  return {
      {ArchiveEntry::Dir, top + "/", "", "", 0755},
      {ArchiveEntry::File, top + "/quorvantel", "#!/bin/sh\necho " + marker + "\n", "", 0755},
      {ArchiveEntry::Dir, top + "/share/", "", "", 0750},
      {ArchiveEntry::File, top + "/share/version.txt", marker, "", 0640, 1600000000},
      {ArchiveEntry::Symlink, top + "/current", "", "share/version.txt", 0777},
  };
}

void write_bundle(const fs::path& folder, const std::string& marker) {
  fs::create_directories(folder / "share");
  // Modes are set explicitly after creation, since the process umask shapes the modes files are
  // created with.
  fs::permissions(folder, static_cast<fs::perms>(0755));
  write_file(folder / "quorvantel", "#!/bin/sh\necho " + marker + "\n");
  fs::permissions(folder / "quorvantel", static_cast<fs::perms>(0755));
  fs::permissions(folder / "share", static_cast<fs::perms>(0750));
  write_file(folder / "share/version.txt", marker);
  fs::permissions(folder / "share/version.txt", static_cast<fs::perms>(0640));
  // The link is relative and stored as written, so snapshot reports "link:share/version.txt".
  fs::create_symlink("share/version.txt", folder / "current");
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // Iteration stops silently at the first error, leaving a partial map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    // lstat describes links themselves rather than following them.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    const std::string rel = fs::relative(p, root).string();
    // The permission bits in decimal: 0640 becomes "416", so a file of that mode holding "v1"
    // reads "file:416:v1".
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      // Links record only their target, not their own mode.
      tree[rel] = "link:" + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      tree[rel] = "dir:" + mode;
    } else {
      tree[rel] = "file:" + mode + ":" + read_file(p);
    }
  }
  return tree;
}

Minisign Minisign::generate(const fs::path& dir) {
  Minisign m;
  m.dir_ = dir;
  m.pub_ = dir / "minisign.pub";
  m.sec_ = dir / "minisign.key";
  fs::create_directories(dir);
  // -W makes a key with no password, so signing later needs no input; run gives the tool /dev/null
  // as stdin.
  if (run({"minisign", "-G", "-W", "-p", m.pub_.string(), "-s", m.sec_.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  return m;
}

std::string Minisign::pubkey_setting() const { return base64(read_file(pub_)); }

std::string Minisign::sign_file_text(std::string_view bytes, const std::string& trusted_comment, bool legacy) const {
  // Each call signs in a folder of its own, removed on return; only the returned text outlasts it.
  TempDir work;
  const fs::path file = work.path() / "archive.tar.gz";
  const fs::path sig = work.path() / "archive.tar.gz.minisig";
  write_file(file, bytes);
  std::vector<std::string> argv = {"minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-x", sig.string()};
  // -l asks minisign for its legacy, not prehashed, signature.
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::string Minisign::signature_value(std::string_view bytes, const std::string& trusted_comment, bool legacy) const {
  return base64(sign_file_text(bytes, trusted_comment, legacy));
}

namespace {

struct KeysHolder {
  // dir is declared before keys, so it exists before the constructor body writes into it.
  TempDir dir;
  TestKeys keys;
  KeysHolder() {
    const fs::path d = dir.path();
    keys.dir = d;
    keys.ca_file = d / "ca.pem";
    keys.leaf_cert = d / "leaf.pem";
    keys.leaf_key = d / "leaf.key";
    const std::string ca_key = (d / "ca.key").string();
    const std::string csr = (d / "leaf.csr").string();
    const std::string ext = (d / "leaf.ext").string();
    write_file(ext,
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    // Three steps chained by &&, each run only if the one before succeeded: a self-signed EC P-256
    // CA valid two days, a leaf key with its request, and the leaf signed by the CA.
    const bool ok =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key, "-out", keys.ca_file.string(), "-days", "2", "-subj", "/CN=Quorvantel updater test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) ==
            0 &&
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             keys.leaf_key.string(), "-out", csr, "-subj", "/CN=localhost"}) == 0 &&
        run({"openssl", "x509", "-req", "-in", csr, "-CA", keys.ca_file.string(), "-CAkey", ca_key,
             "-CAcreateserial", "-out", keys.leaf_cert.string(), "-days", "2", "-extfile", ext}) == 0;
    if (!ok) throw std::runtime_error("openssl failed to make the test certificates");
    // Two separate key pairs, signer and other_signer.
    keys.signer = Minisign::generate(d / "signer");
    keys.other_signer = Minisign::generate(d / "other");
  }
};

}  // namespace

const TestKeys& test_keys() {
  // Built on the first call, initialised once even if first calls race, shared by every test in
  // the process and removed at exit.
  static KeysHolder holder;
  return holder.keys;
}

UpdateServer::UpdateServer() {
  const TestKeys& keys = test_keys();
  // The route table and an empty log exist before the server starts, so it always finds a table
  // and requests() reads an empty list before any request.
  set_routes(nlohmann::json::object());
  write_file(dir_.path() / "log.jsonl", "");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // The script is found beside this source file through the path compiled in by __FILE__.
  const std::string script = (fs::path(__FILE__).parent_path() / "updater_server.py").string();
  const std::vector<std::string> argv = {"/usr/bin/python3",
                                         script,
                                         (dir_.path() / "routes.json").string(),
                                         (dir_.path() / "log.jsonl").string(),
                                         keys.leaf_cert.string(),
                                         keys.leaf_key.string()};
  pid_ = ::fork();
  // In the child, stdout becomes the pipe the server reports its ports on.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // Reads until the first newline; a 30-second poll timeout, an error or end of file ends the loop
  // early, and the parse below then throws.
  while (line.find('\n') == std::string::npos) {
    if (::poll(&pfd, 1, 30000) <= 0) break;
    char buf[128];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The line holds the HTTPS port, then the HTTP port, for example "43125 43126".
  std::istringstream ports(line);
  if (!(ports >> https_port_ >> http_port_)) throw std::runtime_error("the test update server did not start");
}

UpdateServer::~UpdateServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string UpdateServer::https_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string UpdateServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

void UpdateServer::set_routes(const nlohmann::json& routes) {
  // Written beside and renamed, so the server never reads half a table.
  const fs::path tmp = dir_.path() / "routes.json.tmp";
  write_file(tmp, routes.dump());
  fs::rename(tmp, dir_.path() / "routes.json");
}

nlohmann::json UpdateServer::file_route(std::string_view bytes, int status) {
  // files_ gives each body a new name, body-0, body-1 and so on, so routes made earlier keep their
  // files.
  const fs::path file = dir_.path() / ("body-" + std::to_string(files_++));
  write_file(file, bytes);
  // The route object is not installed here; callers place it in the table they pass to set_routes.
  return {{"status", status}, {"body_file", file.string()}};
}

std::vector<nlohmann::json> UpdateServer::requests() const {
  std::vector<nlohmann::json> out;
  // The whole log is reread on each call; blank lines are skipped and a malformed line makes parse
  // throw.
  std::istringstream in(read_file(dir_.path() / "log.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace updater_test
