// Semantic Versioning 2.0.0 (https://semver.org/spec/v2.0.0.html): syntax,
// precedence, and the build part as the last tie-break so that a rebuild of
// the same version (2026.46.1+1) counts as newer than the plain one.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/semver.h"

namespace shell::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A numeric core part: digits, no leading zero, fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would carry v * 10 + d past UINT64_MAX. With v = 1844674407370955161, d
    // = 5 reaches exactly UINT64_MAX and passes, while d = 6 fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Appends each dot-separated identifier to `out`. An empty string, a leading or trailing dot, or
// two dots in a row gives an empty identifier and fails. The leading-zero rule touches only
// all-digit identifiers, so "0a" passes and "01" fails when forbidden.
bool split_identifiers(std::string_view s, bool forbid_leading_zero, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (forbid_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Digit strings of any length compared by value; equal values (possible in
// build identifiers with leading zeros) fall back to their text so that the
// order stays total and agrees with equality.
int compare_numeric(std::string_view a, std::string_view b) {
  // An all-zero string strips to empty, so "0" and "000" meet as equal values and are then told
  // apart by their text.
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  // With leading zeros gone, the longer digit string is the larger value: "10" against "9" gives 1
  // without any digit compare.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
  // Equal values with different text, such as "01" against "1", order by byte text, here -1.
  if (const int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a);
  const bool nb = is_digits(b);
  if (na && nb) return compare_numeric(a, b);
  // A numeric identifier ranks below any alphanumeric one, so "1" < "alpha".
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // When one list is a prefix of the other, the longer one ranks higher: "alpha" < "alpha.1".
  return a.size() < b.size() ? -1 : 1;
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void append_joined(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
}

}  // namespace

Result<SemVer, VersionError> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  std::string_view build;
  // The build part is cut at the first '+' before looking for '-', so a hyphen inside the build
  // never starts a pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!split_identifiers(build, false, v.build)) return err(VersionError::Invalid);
  }
  // The first '-' left starts the pre-release; any later hyphen stays inside its identifiers.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), true, v.pre)) return err(VersionError::Invalid);
    rest = rest.substr(0, dash);
  }
  const std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return err(VersionError::Invalid);
  const std::size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return err(VersionError::Invalid);
  if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch)) {
    return err(VersionError::Invalid);
  }
  return v;
}

// Drops every leading 'v', so "vv1.0.0" gives "1.0.0" and "vvv" gives an empty view.
std::string_view strip_leading_v(std::string_view text) {
  const std::size_t first = text.find_first_not_of('v');
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// Returns only -1, 0 or 1, and 0 only when every part matches, build included.
int compare(const SemVer& a, const SemVer& b) {
  if (const int c = compare_u64(a.major, b.major); c != 0) return c;
  if (const int c = compare_u64(a.minor, b.minor); c != 0) return c;
  if (const int c = compare_u64(a.patch, b.patch); c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_lists(a.pre, b.pre); c != 0) return c;
  // The build part breaks the tie the other way round: having one ranks higher.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_lists(a.build, b.build);
}

// Numbers print without leading zeros and identifiers as stored, so the text of any version
// parse_semver accepts comes back unchanged.
std::string canonical_text(const SemVer& v) {
  std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
  if (!v.pre.empty()) {
    out += '-';
    append_joined(out, v.pre);
  }
  if (!v.build.empty()) {
    out += '+';
    append_joined(out, v.build);
  }
  return out;
}

}  // namespace shell::updater
