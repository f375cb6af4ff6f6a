// Helpers that unit tests of several areas share.
#pragma once

#include <filesystem>
#include <string>

#include "shell/url.h"

namespace test_support {

// A folder of its own under the system's temporary folder, removed with
// everything in it afterwards (read-only folders that a test left behind
// included). Its path is canonical.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The URL that `text` parses to; a text that does not parse fails the test
// and gives a placeholder URL, so the test goes on to report more.
[[nodiscard]] shell::url::Url parse(const std::string& text);

}  // namespace test_support
