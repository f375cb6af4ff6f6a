// Release manifest parser, version syntax and order, and date-time check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/internal/updater.h"

namespace su = shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto manifest = su::parse_manifest(input);
  if (manifest.ok()) {
    const std::string text = su::canonical_text(manifest->version);
    // The canonical text reads back as the same version.
    const auto again = su::parse_semver(text);
    if (!again.ok() || !(*again == manifest->version)) __builtin_trap();
    (void)manifest->entry_for(su::platform_keys());
  }
  // The whole input is also tried as a bare version, with every leading lowercase "v" removed
  // first, so "vv1.2.3" is read as "1.2.3".
  const auto version = su::parse_semver(su::strip_leading_v(input));
  if (version.ok()) {
    // Static, so this fixed comparison partner is parsed once per process, not once per input.
    static const su::SemVer running = su::parse_semver("2026.46.1").value();
    const int c = su::compare(*version, running);
    // Swapping the operands must give exactly the negated result (1 one way needs -1 the other),
    // and any version must compare equal to itself.
    if (c != -su::compare(running, *version) || su::compare(*version, *version) != 0) __builtin_trap();
  }
  (void)su::is_rfc3339_date_time(input);
  return 0;
}
