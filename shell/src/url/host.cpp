// Host parsing and serialization: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal.h"
#include "shell/url.h"

namespace shell::url {
namespace detail {
namespace {

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Numbers past any IPv4 limit are kept at this value: every check that
// follows only asks whether a number exceeds 255 or 2^32 - 1.
constexpr std::uint64_t IPV4_NUMBER_CEILING = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser (the validation-error flag
// is not needed: validation errors are not reported).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > IPV4_NUMBER_CEILING) value = IPV4_NUMBER_CEILING;
  }
  return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  // The code point at `p`, or 0 standing for EOF: the input holds no NUL that
  // could be confused with it because NUL fails every branch below anyway.
  auto at = [&](std::size_t p) -> unsigned char {
    return p < n ? static_cast<unsigned char>(input[p]) : 0;
  };
  auto eof = [&] { return pointer >= n; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(at(pointer))) {
      const unsigned char c = at(pointer);
      value = value * 0x10 + (is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      ++pointer;
      ++length;
    }
    if (!eof() && at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_ascii_digit(at(pointer))) return std::nullopt;
        while (!eof() && is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && at(pointer) == ':') {
      ++pointer;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<ParsedHost> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  ParsedHost host;
  percent_encode_append(host.text, input, EncodeSet::C0Control);
  host.kind = host.text.empty() ? HostKind::Empty : HostKind::Opaque;
  return host;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-host-parser
std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    ParsedHost host;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);

  const std::string domain = utf8_scrub(percent_decode(input));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  for (char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    ParsedHost host;
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  ParsedHost host;
  host.kind = HostKind::Domain;
  host.text = std::move(ascii_domain).value();
  return host;
}

// https://url.spec.whatwg.org/#concept-host-serializer
std::string serialize_host(const ParsedHost& host) {
  switch (host.kind) {
    // https://url.spec.whatwg.org/#concept-ipv4-serializer
    case HostKind::Ipv4: {
      std::string out;
      for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((host.ipv4 >> shift) & 0xFF);
        if (shift > 0) out.push_back('.');
      }
      return out;
    }
    // https://url.spec.whatwg.org/#concept-ipv6-serializer
    case HostKind::Ipv6: {
      // The first longest run of two or more zero pieces is compressed.
      std::optional<std::size_t> compress;
      std::size_t best_length = 1;
      for (std::size_t i = 0; i < 8;) {
        if (host.ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && host.ipv6[j] == 0) ++j;
        if (j - i > best_length) {
          best_length = j - i;
          compress = i;
        }
        i = j;
      }
      static constexpr char HEX[] = "0123456789abcdef";
      std::string out = "[";
      bool ignore0 = false;
      for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && host.ipv6[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
          out += (i == 0) ? "::" : ":";
          ignore0 = true;
          continue;
        }
        const std::uint16_t piece = host.ipv6[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
          const unsigned digit = (piece >> shift) & 0xF;
          if (digit != 0 || started || shift == 0) {
            out.push_back(HEX[digit]);
            started = true;
          }
        }
        if (i != 7) out.push_back(':');
      }
      out.push_back(']');
      return out;
    }
    case HostKind::Domain:
    case HostKind::Opaque:
    case HostKind::Empty:
      break;
  }
  return host.text;
}

}  // namespace detail

namespace {

struct Idn2Free {
  void operator()(std::uint8_t* p) const { idn2_free(p); }
};

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && detail::ascii_lowercase(label.substr(0, 4)) == "xn--";
}

// The code points that UTS #46 maps to U+002E FULL STOP before it splits a
// domain into labels: U+3002, U+FF0E and U+FF61 (in UTF-8).
std::size_t label_separator_length(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  if (i + 2 < s.size()) {
    const std::string_view three = s.substr(i, 3);
    if (three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1") return 3;
  }
  return 0;
}

struct Idn2Outcome {
  int rc = IDN2_OK;
  std::string output;
};

Idn2Outcome idn2_lookup(std::string_view label, int flags) {
  const std::string input(label);
  std::uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw, flags);
  const std::unique_ptr<std::uint8_t, Idn2Free> output(raw);
  if (rc != IDN2_OK || !output) return {rc == IDN2_OK ? IDN2_MALLOC : rc, {}};
  return {IDN2_OK, std::string(reinterpret_cast<const char*>(output.get()))};
}

// The four code points that transitional and non-transitional processing
// treat differently (UTS #46 section 4, "deviations").
bool has_deviation(const std::u32string& label) {
  for (char32_t c : label) {
    if (c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D) return true;
  }
  return false;
}

// Whether a label may hold right-to-left code points (bidi classes R, AL and
// AN live in these blocks; U+2135..U+2138 map to Hebrew letters).
bool may_be_right_to_left(const std::u32string& label) {
  for (char32_t c : label) {
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0x2135 && c <= 0x2138) || (c >= 0xFB1D && c <= 0xFDFF) ||
        (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF)) {
      return true;
    }
  }
  return false;
}

// The Unicode text of a label: an A-label is decoded first.
std::optional<std::u32string> label_code_points(std::string_view label) {
  if (starts_with_ace_prefix(label)) return detail::punycode_decode(label.substr(4));
  return detail::utf8_to_code_points(label);
}

// UTS #46 processing of one label by libidn2 (mapping, NFC, validity, the
// joiner and bidi rules, Punycode), https://www.unicode.org/reports/tr46/#Processing.
//
// libidn2's non-transitional mode also refuses the code points that UTS #46
// holds valid but IDNA2008 does not (symbols such as U+2603 or U+2020). Its
// transitional mode takes them, maps everything else the same way except the
// four deviation code points, but skips the bidi and joiner checks. So the
// transitional answer is used only for a label without deviations (joiners
// are deviations) and without right-to-left code points, where those checks
// have nothing to refuse.
Idn2Outcome idn2_label_to_ascii(std::string_view label) {
  Idn2Outcome outcome = idn2_lookup(label, IDN2_NONTRANSITIONAL);
  if (outcome.rc == IDN2_DISALLOWED) {
    const auto code_points = label_code_points(label);
    if (code_points && !has_deviation(*code_points) && !may_be_right_to_left(*code_points)) {
      outcome = idn2_lookup(label, IDN2_TRANSITIONAL);
    }
  }
  return outcome;
}

// A label that libidn2 refused only for rules that this algorithm turns off:
// its hyphens (leading, trailing, or in the third and fourth position) or its
// length. The label is cut in front of each ASCII code point, and a hyphen is
// a piece of its own. ASCII code points are only lowercased by UTS #46,
// never combine with what precedes them under NFC, and are non-joining for
// the joiner rules, so each piece maps, normalizes and validates alone just
// as it does inside the label; a piece that follows an ASCII letter keeps
// that letter, so combining marks stay with their base. The pieces come back
// from libidn2 as Punycode, are decoded, joined and encoded again.
// Right-to-left labels are left refused: the bidi rule looks at the label as
// a whole.
std::optional<std::string> piecewise_label_to_ascii(std::string_view label) {
  if (may_be_right_to_left(detail::utf8_to_code_points(label))) return std::nullopt;
  std::u32string joined;
  bool ascii = true;
  std::size_t i = 0;
  while (i < label.size()) {
    const std::size_t start = i;
    if (static_cast<unsigned char>(label[i]) < 0x80) {
      ++i;
      if (label[start] == '-') {
        joined.push_back(U'-');
        continue;
      }
    }
    while (i < label.size() && static_cast<unsigned char>(label[i]) >= 0x80) ++i;
    const std::string_view piece = label.substr(start, i - start);
    if (is_ascii(piece)) {
      for (char c : piece) joined.push_back(static_cast<char32_t>(detail::ascii_lower(c)));
      continue;
    }
    // A piece that starts with a non-ASCII code point after a hyphen is not
    // the start of the label, so it may begin with a combining mark; a digit
    // is put in front for libidn2 and taken off again. Digits compose with
    // nothing and are non-joining, as the hyphen is.
    const bool carried = start > 0;
    // Appended piece by piece: "0" + text goes through basic_string's
    // in-place insert, where GCC 12 warns of an overlap that cannot happen.
    std::string carrier_input;
    if (carried) carrier_input.push_back('0');
    carrier_input.append(piece);
    const Idn2Outcome converted = idn2_label_to_ascii(carrier_input);
    if (converted.rc != IDN2_OK || converted.output.find('.') != std::string::npos) return std::nullopt;
    std::u32string code_points;
    if (starts_with_ace_prefix(converted.output)) {
      auto decoded = detail::punycode_decode(std::string_view(converted.output).substr(4));
      if (!decoded) return std::nullopt;
      code_points = std::move(*decoded);
      ascii = false;
    } else {
      code_points = detail::utf8_to_code_points(converted.output);
    }
    if (carried) {
      if (code_points.empty() || code_points.front() != U'0') return std::nullopt;
      code_points.erase(0, 1);
    }
    joined += code_points;
  }
  if (ascii) return detail::code_points_to_utf8(joined);
  auto encoded = detail::punycode_encode(joined);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// UTS #46 ToASCII (https://www.unicode.org/reports/tr46/#ToASCII) of one
// label that is not plain ASCII.
std::optional<std::string> label_to_ascii(std::string_view label) {
  // libidn2 reads a NUL-terminated string. U+0000 survives mapping and ends
  // up a forbidden domain code point, so a label holding it fails either way.
  if (label.find('\0') != std::string_view::npos) return std::nullopt;
  Idn2Outcome outcome = idn2_label_to_ascii(label);
  if (outcome.rc == IDN2_OK) return std::move(outcome.output);
  const int rc = outcome.rc;
  const bool refused_for_hyphens_or_length = rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND ||
                                             rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN ||
                                             rc == IDN2_PUNYCODE_BIG_OUTPUT;
  if (refused_for_hyphens_or_length && !starts_with_ace_prefix(label)) return piecewise_label_to_ascii(label);
  return std::nullopt;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false:
// UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// false and CheckBidi, CheckJoiners and non-transitional processing on.
//
// libidn2 always applies the hyphen rules and the DNS length limits, which
// this algorithm turns off. So the domain is split into labels here and only
// the labels that need Unicode processing go to libidn2 (see
// piecewise_label_to_ascii for those it refuses for hyphens or length): an
// ASCII label that does not start with "xn--" is only lowercased by UTS #46,
// hyphens and length whatever they are. A domain that is ASCII throughout is
// lowercased as a whole, as the standard allows for beStrict false.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    result = detail::ascii_lowercase(domain);
  } else {
    std::size_t start = 0;
    std::size_t i = 0;
    auto finish_label = [&](std::size_t end) -> bool {
      const std::string_view label = domain.substr(start, end - start);
      if (is_ascii(label) && !starts_with_ace_prefix(label)) {
        result += detail::ascii_lowercase(label);
        return true;
      }
      auto converted = label_to_ascii(label);
      if (!converted) return false;
      result += *converted;
      return true;
    };
    while (i < domain.size()) {
      const std::size_t separator = label_separator_length(domain, i);
      if (separator == 0) {
        ++i;
        continue;
      }
      if (!finish_label(i)) return err(UrlError::Invalid);
      result.push_back('.');
      i += separator;
      start = i;
    }
    if (!finish_label(domain.size())) return err(UrlError::Invalid);
  }
  if (result.empty()) return err(UrlError::Invalid);
  return result;
}

}  // namespace shell::url
