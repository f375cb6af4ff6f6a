// Semantic versions (Semantic Versioning 2.0.0): the running program's
// version, parsed once from the compiled-in settings, and the versions that
// release manifests announce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build identifiers

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

enum class VersionError { Invalid };

// Strict SemVer 2.0.0 syntax; no leading "v" (see strip_leading_v).
[[nodiscard]] Result<SemVer, VersionError> parse_semver(std::string_view text);
// Removes every leading lowercase "v".
[[nodiscard]] std::string_view strip_leading_v(std::string_view text);
// Precedence, then the build part as the last tie-break: <0, 0, >0. A
// release is newer than the running program only when it compares above it.
[[nodiscard]] int compare(const SemVer& a, const SemVer& b);
// major.minor.patch[-pre][+build].
[[nodiscard]] std::string canonical_text(const SemVer& v);

}  // namespace shell::updater
