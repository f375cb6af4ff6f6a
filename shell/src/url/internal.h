// Pieces of the URL Standard that the parser, the host parser and the
// form-urlencoded parser share. Private to shell_url.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/url.h"

namespace shell::url::detail {

// https://url.spec.whatwg.org/#percent-encoded-bytes
enum class EncodeSet {
  C0Control,     // https://url.spec.whatwg.org/#c0-control-percent-encode-set
  Fragment,      // https://url.spec.whatwg.org/#fragment-percent-encode-set
  Query,         // https://url.spec.whatwg.org/#query-percent-encode-set
  SpecialQuery,  // https://url.spec.whatwg.org/#special-query-percent-encode-set
  Path,          // https://url.spec.whatwg.org/#path-percent-encode-set
  Userinfo,      // https://url.spec.whatwg.org/#userinfo-percent-encode-set
  Component,     // https://url.spec.whatwg.org/#component-percent-encode-set
  FormUrlencoded,  // https://url.spec.whatwg.org/#application-x-www-form-urlencoded-percent-encode-set
};

[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `input` (UTF-8) to `out`, percent-encoding every byte that the set
// holds. Every non-ASCII code point is in every set, so working on bytes is
// the same as encoding each code point's UTF-8 bytes.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

// Replaces each ill-formed UTF-8 sequence with U+FFFD, as the Encoding
// Standard's "UTF-8 decode without BOM" does (maximal subparts), and returns
// the result as UTF-8. Valid input comes back unchanged.
[[nodiscard]] std::string utf8_scrub(std::string_view input);

[[nodiscard]] inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
[[nodiscard]] inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_ascii_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
[[nodiscard]] inline bool is_ascii_alphanumeric(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
using url::ascii_lower;
[[nodiscard]] std::string ascii_lowercase(std::string_view s);

// Punycode (https://www.rfc-editor.org/rfc/rfc3492) without the "xn--"
// prefix. Decoding fails on bad digits, overflow and non-scalar results.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view input);
[[nodiscard]] std::optional<std::string> punycode_encode(const std::u32string& input);

// Ill-formed input decodes with U+FFFD, as utf8_scrub does.
[[nodiscard]] std::u32string utf8_to_code_points(std::string_view utf8);
[[nodiscard]] std::string code_points_to_utf8(const std::u32string& code_points);

// A host as the host parser returns it, before serialization.
struct ParsedHost {
  HostKind kind = HostKind::Domain;
  std::string text;                   // domain, opaque host or "" (empty host)
  std::uint32_t ipv4 = 0;             // kind == Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // kind == Ipv6
};

// https://url.spec.whatwg.org/#concept-host-parser
[[nodiscard]] std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque);

// https://url.spec.whatwg.org/#concept-host-serializer
[[nodiscard]] std::string serialize_host(const ParsedHost& host);

}  // namespace shell::url::detail
