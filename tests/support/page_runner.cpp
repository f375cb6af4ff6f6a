/*
 * Writes a Node.js script that runs each page program in its own vm context, with emit() as its
 * only global, and prints all emitted values as one JSON array, which is then read back through a
 * pipe. The page texts enter the script as a JSON array literal, the same encoding js_string gives
 * a single text.
 */
#include "support/page_runner.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv_test {

namespace {

// A file of its own under the test's temporary folder, removed afterwards.
class TempScript {
 public:
  TempScript() {
    std::string pattern = ::testing::TempDir() + "qv-pages-XXXXXX.js";
    // mkstemps replaces the six X's but leaves the last 3 characters, ".js", in place.
    const int fd = mkstemps(pattern.data(), 3);
    if (fd < 0) {
      ADD_FAILURE() << "mkstemps failed";
      return;
    }
    // Only the unique name is needed; the script is written later through a stream, so the
    // descriptor is closed at once.
    close(fd);
    path_ = pattern;
  }
  ~TempScript() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  TempScript(const TempScript&) = delete;
  TempScript& operator=(const TempScript&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<nlohmann::json> run_pages(const std::vector<std::string>& pages) {
  // command -v exits nonzero when node is not on PATH; the caller then gets nothing, not a
  // failure.
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  TempScript file;
  if (file.path().empty()) return std::nullopt;
  std::ofstream(file.path()) << "const vm = require('vm');\n"
                                "const pages = " << nlohmann::json(pages).dump() << ";\n"
                                "console.log(JSON.stringify(pages.map((page) => {\n"
                                "  let out = null;\n"
                                "  vm.runInNewContext(page, { emit(v) { out = v; } });\n"
                                "  return out; })));\n";
  // The path is quoted for the shell, and 2>&1 puts Node's errors into the captured output so a
  // failure report shows them.
  const std::string command = "node '" + file.path().string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  auto results = nlohmann::json::parse(out, nullptr, false);
  // Output that is not JSON parses to a discarded value, which is not an array; the size check
  // demands one result per page.
  if (!results.is_array() || results.size() != pages.size()) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  return results;
}

std::string js_string(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace qv_test
