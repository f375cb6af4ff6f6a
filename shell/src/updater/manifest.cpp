// The release manifest that the update endpoint serves. Every rule here is
// part of the contract with the update server: a manifest that breaks one is
// refused as a whole, including entries for other platforms, so a server
// mistake shows up on every platform at once.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "shell/internal/updater.h"
#include "shell/url.h"

namespace shell::updater {
namespace {

using nlohmann::json;

// Whatever url::Url::parse accepts counts; used for the top-level url and for each platform
// entry's url.
bool is_absolute_url(const std::string& text) { return url::Url::parse(text).ok(); }

// A key's value when it must be a string or null: true when acceptable, with
// `out` set for a string.
bool optional_string(const json& object, const char* key, std::optional<std::string>& out) {
  // An absent key and a null value are both accepted and leave `out` untouched, so omitting a
  // field and setting it to null give the same result.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Both url and signature must be present strings and the url must pass is_absolute_url; on false
// `out` may be partly filled, but parse_manifest then refuses the whole manifest.
bool platform_entry(const json& value, PlatformEntry& out) {
  if (!value.is_object()) return false;
  const auto url = value.find("url");
  const auto signature = value.find("signature");
  if (url == value.end() || !url->is_string() || signature == value.end() || !signature->is_string()) return false;
  out.url = url->get<std::string>();
  out.signature = signature->get<std::string>();
  return is_absolute_url(out.url);
}

// Reads exactly `n` decimal digits from `pos`, e.g. "07" gives 7; false when they would run past
// the end or one is not a digit. Callers ask for at most four, so `v` cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  // full-date "T" partial-time time-offset; ABNF literals are case-blind.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // digits checks its own bounds, so reading the year first is in range; the length of at least 20
  // guarantees that s[19] exists for the fraction or offset check below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // A second of 60 is let through for a leap second; digits never yields a negative, so only upper
  // bounds are needed.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return false;
  static constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not, so a 29th day of February passes for the
  // first and fails for the second.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = DAYS_IN_MONTH[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return false;
  std::size_t pos = 19;
  // An optional fraction needs at least one digit and may have any number of them.
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int off_hour = 0, off_minute = 0;
  // The offset must be exactly sign, two digits, colon, two digits and then the end, e.g.
  // "+05:30"; testing pos + 3 before reading s[pos + 3] keeps the read in range.
  if (!digits(s, pos + 1, 2, off_hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
      !digits(s, pos + 4, 2, off_minute) || pos + 6 != s.size()) {
    return false;
  }
  return off_hour <= 23 && off_minute <= 59;
}

Result<Manifest, ManifestError> parse_manifest(std::string_view body) {
  // nlohmann keeps the last occurrence of a repeated key, which is the rule.
  const json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return err(ManifestError::NotJson);
  if (!doc.is_object()) return err(ManifestError::Invalid);

  Manifest m;
  const auto version = doc.find("version");
  const auto name = doc.find("name");
  // Exactly one of version and name is required: both present or both absent make the two
  // comparisons equal and fail.
  if ((version == doc.end()) == (name == doc.end())) return err(ManifestError::Invalid);
  const json& version_value = version != doc.end() ? *version : *name;
  if (!version_value.is_string()) return err(ManifestError::Invalid);
  auto parsed = parse_semver(strip_leading_v(version_value.get_ref<const std::string&>()));
  if (!parsed) return err(ManifestError::Invalid);
  m.version = std::move(parsed).value();

  // Each of these is a string or absent or null; a pub_date must also be an RFC 3339 date-time and
  // a url must parse.
  if (!optional_string(doc, "notes", m.notes)) return err(ManifestError::Invalid);
  if (!optional_string(doc, "pub_date", m.pub_date)) return err(ManifestError::Invalid);
  if (m.pub_date && !is_rfc3339_date_time(*m.pub_date)) return err(ManifestError::Invalid);
  if (!optional_string(doc, "url", m.url)) return err(ManifestError::Invalid);
  if (m.url && !is_absolute_url(*m.url)) return err(ManifestError::Invalid);
  if (!optional_string(doc, "signature", m.signature)) return err(ManifestError::Invalid);

  const auto platforms = doc.find("platforms");
  // A null platforms counts as absent. An empty object is accepted and leaves an empty list, for
  // which entry_for finds nothing.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return err(ManifestError::Invalid);
    m.platforms.emplace();
    // Entries keep the order in which nlohmann::json iterates an object, which is sorted by key.
    for (const auto& [key, value] : platforms->items()) {
      PlatformEntry entry;
      if (!platform_entry(value, entry)) return err(ManifestError::Invalid);
      m.platforms->emplace_back(key, std::move(entry));
    }
  } else if (!m.url || !m.signature) {
    return err(ManifestError::Invalid);
  }
  return m;
}

// Keys are tried in order and the first match wins. Without platforms the top-level pair answers
// the first key; an empty `keys` gives nullopt either way.
std::optional<PlatformEntry> Manifest::entry_for(const std::vector<std::string>& keys) const {
  for (const std::string& key : keys) {
    if (!platforms) {
      if (url && signature) return PlatformEntry{*url, *signature};
      continue;
    }
    for (const auto& [k, entry] : *platforms) {
      if (k == key) return entry;
    }
  }
  return std::nullopt;
}

std::vector<std::string> platform_keys() {
#if defined(__APPLE__)
  const std::string os = "darwin";
#elif defined(__linux__)
  const std::string os = "linux";
#elif defined(_WIN32)
  const std::string os = "windows";
#else
#error "unknown target operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const std::string cpu = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const std::string cpu = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  const std::string cpu = "i686";
#elif defined(__arm__)
  const std::string cpu = "armv7";
#else
#error "unknown target processor"
#endif
  // Most specific first, e.g. on 64-bit ARM Linux {"linux-aarch64-app", "linux-aarch64"}, for
  // entry_for to try in that order.
  return {os + "-" + cpu + "-app", os + "-" + cpu};
}

}  // namespace shell::updater
