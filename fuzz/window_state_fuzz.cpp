// Feeds arbitrary bytes to the window-state file reader. Beyond not crashing,
// whatever it accepts must survive a write and a second read unchanged, and
// the second write must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/internal/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::window_state;
  auto parsed = parse_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const std::string written = serialize(*parsed);
  auto reread = parse_file(written);
  if (!reread.ok() || *reread != *parsed) std::abort();
  if (serialize(*reread) != written) std::abort();
  return 0;
}
