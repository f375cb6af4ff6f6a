// Unpacking an update archive into a scratch folder. Whatever the input, no
// file may appear beside the unpack folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/updater.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder removed when the fuzzer exits.
struct Scratch {
  Scratch() {
    char templ[] = "/tmp/qv-archive-fuzz-XXXXXX";
    if (::mkdtemp(templ) == nullptr) __builtin_trap();
    root = templ;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const fs::path& root = scratch.root;
  const fs::path folder = root / "unpack";
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)shell::updater::unpack_archive(std::string_view(reinterpret_cast<const char*>(data), size), folder);
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path() != folder) __builtin_trap();
  }
  fs::remove_all(folder, ec);
  return 0;
}
