// Unpacking an update archive into a scratch folder. Whatever the input, no
// file may appear beside the unpack folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/internal/updater.h"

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
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)shell::updater::unpack_archive(bytes, folder);
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path() != folder) __builtin_trap();
  }
  fs::remove_all(folder, ec);
  // The same input read from a file, block by block, as a downloaded archive
  // is: the reader must not change what is written.
  fs::create_directories(folder, ec);
  if (auto archive = shell::updater::Archive::from_bytes(bytes, root)) {
    (void)shell::updater::unpack_archive_file(archive->fd(), folder);
  }
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path() != folder) __builtin_trap();
  }
  fs::remove_all(folder, ec);
  return 0;
}
