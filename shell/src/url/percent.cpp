// Percent-encoding, percent-decoding, UTF-8 repair and the
// application/x-www-form-urlencoded parser.
#include <cstring>

#include "internal.h"
#include "shell/url.h"

namespace shell::url {
namespace detail {

namespace {

// Appended by utf8_scrub in place of each ill-formed sequence or stray byte.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Returns the digit's value 0..15, or -1 for a non-hex byte. OR-ing 0x20 folds 'A'..'F' onto
// 'a'..'f' (for example 'B' becomes 'b', giving 11), and no other byte lands in that range.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// https://url.spec.whatwg.org/#percent-encoded-bytes: each set below is the
// one before it plus the listed code points, exactly as the standard builds
// them up.
bool in_encode_set(unsigned char c, EncodeSet set) {
  // https://url.spec.whatwg.org/#c0-control-percent-encode-set
  if (c < 0x20 || c > 0x7E) return true;
  // The check above has already put controls, DEL and every byte of 0x80 or more into all sets.
  // Only the sets not built on the path set are settled in this switch.
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    // https://url.spec.whatwg.org/#fragment-percent-encode-set
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // https://url.spec.whatwg.org/#special-query-percent-encode-set
    case EncodeSet::SpecialQuery:
      // The special-query set is the query set plus the apostrophe, so it falls through to the
      // query list.
      if (c == '\'') return true;
      [[fallthrough]];
    // https://url.spec.whatwg.org/#query-percent-encode-set
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // Path, Userinfo, Component and FormUrlencoded are built up one on another below, each
    // returning at its own level.
    default:
      break;
  }
  // The path set and the sets built on it.
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  // https://url.spec.whatwg.org/#path-percent-encode-set
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  // https://url.spec.whatwg.org/#userinfo-percent-encode-set
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
  // For example, '/' is outside the path set but inside the userinfo set and every set after it.
  if (set == EncodeSet::Userinfo) return userinfo;
  // https://url.spec.whatwg.org/#component-percent-encode-set
  const bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
  if (set == EncodeSet::Component) return component;
  // https://url.spec.whatwg.org/#application-x-www-form-urlencoded-percent-encode-set
  return component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out.push_back('%');
      // The high nibble comes first, in uppercase hex, so byte 0xE9 becomes "%E9" and a space in
      // the fragment set becomes "%20".
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

// https://encoding.spec.whatwg.org/#utf-8-decoder, re-encoded as UTF-8: an
// ill-formed sequence becomes one U+FFFD per maximal subpart.
std::string utf8_scrub(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(input[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // `needed` counts the continuation bytes still to come. `lower`/`upper` narrow only the first
    // continuation byte, which shuts out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // Bytes 0x80..0xC1 and 0xF5..0xFF never start a sequence, so each one becomes its own
      // U+FFFD.
      out += REPLACEMENT_CHARACTER;
      ++i;
      continue;
    }
    std::size_t seen = 0;
    std::size_t j = i + 1;
    bool ok = true;
    while (seen < needed) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(input[j]);
      if (b < lower || b > upper) {
        ok = false;
        break;
      }
      // After the first continuation byte, the full 0x80..0xBF range applies again.
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (ok) {
      out.append(input.substr(i, j - i));
    } else {
      // The byte that broke the sequence is looked at again as a lead byte.
      out += REPLACEMENT_CHARACTER;
    }
    // On failure, `j` points at the byte that broke the sequence, which is not consumed. For
    // "\xE2\x82A", one U+FFFD is written, then 'A' is read as a new lead byte.
    i = j;
  }
  return out;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace detail

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    // The bound makes sure two bytes follow the '%'. "%41" decodes to 'A', while a lone "%4" or
    // "%zz" is copied unchanged.
    if (c == '%' && i + 2 < input.size()) {
      const int hi = detail::hex_value(static_cast<unsigned char>(input[i + 1]));
      const int lo = detail::hex_value(static_cast<unsigned char>(input[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> output;
  std::size_t start = 0;
  // The `<=` lets the piece after the last '&' be read, including an empty one. After the final
  // piece, `start` passes the end and the loop stops.
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view bytes = input.substr(start, end - start);
    start = end + 1;
    // Empty pieces are dropped, so "a=1&&b" yields ("a","1") and ("b","").
    if (bytes.empty()) continue;
    std::string_view name = bytes;
    std::string_view value;
    // Only the first '=' splits the piece. "a=b=c" gives the name "a" and the value "b=c".
    if (const auto eq = bytes.find('='); eq != std::string_view::npos) {
      name = bytes.substr(0, eq);
      value = bytes.substr(eq + 1);
    }
    auto decode = [](std::string_view piece) {
      std::string spaced(piece);
      for (char& c : spaced) {
        // '+' becomes a space before percent-decoding, so an encoded "%2B" still decodes to a
        // literal '+'.
        if (c == '+') c = ' ';
      }
      // Scrubbing comes after decoding, because decoded bytes can form ill-formed UTF-8.
      return detail::utf8_scrub(percent_decode(spaced));
    };
    output.emplace_back(decode(name), decode(value));
  }
  return output;
}

std::string utf8_lossy(std::string_view bytes) { return detail::utf8_scrub(bytes); }

}  // namespace shell::url
