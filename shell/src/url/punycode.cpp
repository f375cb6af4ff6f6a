// Punycode (RFC 3492) and UTF-8 <-> code point conversion for the IDNA step
// of host parsing.
#include "internal.h"

namespace shell::url::detail {
namespace {

// https://www.rfc-editor.org/rfc/rfc3492#section-5
constexpr std::uint32_t BASE = 36;
constexpr std::uint32_t TMIN = 1;
constexpr std::uint32_t TMAX = 26;
constexpr std::uint32_t SKEW = 38;
constexpr std::uint32_t DAMP = 700;
constexpr std::uint32_t INITIAL_BIAS = 72;
constexpr std::uint32_t INITIAL_N = 128;
// Ceiling for every intermediate value in both directions; the working variables are 64-bit, so
// checks against this limit cannot wrap.
constexpr std::uint64_t MAX_INT = 0xFFFFFFFFu;

// https://www.rfc-editor.org/rfc/rfc3492#section-6.1
std::uint32_t adapt(std::uint64_t delta, std::uint64_t num_points, bool first_time) {
  // The first adaptation divides by DAMP (700), later ones by 2. Example: delta 1400, first_time,
  // num_points 1 gives 2, then 2 + 2/1 = 4; 4 is not above 455, so the result is 0 + (36 * 4) / (4
  // + 38) = 3.
  delta = first_time ? delta / DAMP : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  // The limit is (35 * 26) / 2 = 455. Each pass divides delta by 35 and raises k by 36.
  while (delta > ((BASE - TMIN) * TMAX) / 2) {
    delta /= BASE - TMIN;
    k += BASE;
  }
  return static_cast<std::uint32_t>(k + (((BASE - TMIN + 1) * delta) / (delta + SKEW)));
}

// Clamps k - bias into [TMIN, TMAX]. Example: k 36 with bias 72 gives 1; with bias 0 it gives 26;
// with bias 20 it gives 16.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return TMIN;
  if (k >= bias + TMAX) return TMAX;
  return k - bias;
}

// Letters map to 0..25 in either case and digits to 26..35. Any other byte returns -1, which the
// decoder treats as failure.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  const char lower = ascii_lower(c);
  if (lower >= 'a' && lower <= 'z') return lower - 'a';
  return -1;
}

// Inverse of digit_value, always lowercase; d must be below 36.
char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

// https://www.rfc-editor.org/rfc/rfc3492#section-6.2
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  // Only the last '-' splits the input. With no '-', every byte is an extended digit; a leading
  // '-' copies nothing and skips one byte.
  const std::size_t delimiter = input.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t j = 0; j < delimiter; ++j) {
      const auto c = static_cast<unsigned char>(input[j]);
      // Bytes before the delimiter must be ASCII; they are copied unchanged as code points.
      if (c >= 0x80) return std::nullopt;
      output.push_back(c);
    }
    in = delimiter + 1;
  }
  std::uint64_t n = INITIAL_N;
  std::uint64_t i = 0;
  std::uint32_t bias = INITIAL_BIAS;
  // Each pass decodes one variable-length integer into i, then inserts one code point. Empty input
  // or a lone "-" returns an empty string rather than failure.
  while (in < input.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = BASE;; k += BASE) {
      // Input that ends in the middle of an integer is malformed.
      if (in >= input.size()) return std::nullopt;
      const int digit = digit_value(input[in++]);
      if (digit < 0) return std::nullopt;
      // Ensures i + digit * w stays within MAX_INT before adding.
      if (static_cast<std::uint64_t>(digit) > (MAX_INT - i) / w) return std::nullopt;
      i += static_cast<std::uint64_t>(digit) * w;
      const std::uint32_t t = threshold(k, bias);
      // A digit below the threshold is the last digit of this integer.
      if (static_cast<std::uint32_t>(digit) < t) break;
      if (w > MAX_INT / (BASE - t)) return std::nullopt;
      w *= BASE - t;
    }
    // The number of insertion slots once the new code point is placed.
    const std::uint64_t length = output.size() + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    // i / length advances the code point value n; the remainder is the insertion index.
    if (i / length > MAX_INT - n) return std::nullopt;
    n += i / length;
    i %= length;
    // Rejects values past U+10FFFF and surrogates, so the output holds only scalar values.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    // The next insertion is counted from just after the one made here.
    ++i;
  }
  return output;
}

// https://www.rfc-editor.org/rfc/rfc3492#section-6.3
std::optional<std::string> punycode_encode(const std::u32string& input) {
  std::string output;
  // Basic code points are emitted first, in their input order.
  for (char32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const std::uint64_t basic = output.size();
  std::uint64_t handled = basic;
  // The delimiter appears only when there is at least one basic code point; all-basic input still
  // ends with '-'.
  if (basic > 0) output.push_back('-');
  std::uint64_t n = INITIAL_N;
  std::uint64_t delta = 0;
  std::uint32_t bias = INITIAL_BIAS;
  // Each round handles the smallest code point m not yet handled. Every occurrence of m is encoded
  // in the same round, each with its own delta.
  while (handled < input.size()) {
    std::uint64_t m = MAX_INT;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Ensures delta + (m - n) * (handled + 1) stays within MAX_INT.
    if (m - n > (MAX_INT - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      // Every code point already handled (below n) advances delta by one.
      if (c < n && ++delta > MAX_INT) return std::nullopt;
      if (c == n) {
        std::uint64_t q = delta;
        for (std::uint32_t k = BASE;; k += BASE) {
          const std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          // Digit value t + (q - t) mod (36 - t), written as a lowercase letter or digit.
          output.push_back(digit_char(static_cast<std::uint32_t>(t + (q - t) % (BASE - t))));
          q = (q - t) / (BASE - t);
        }
        output.push_back(digit_char(static_cast<std::uint32_t>(q)));
        // The first non-basic code point uses the first-time damping.
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return output;
}

std::u32string utf8_to_code_points(std::string_view utf8) {
  // The decoder below reads continuation bytes without bounds checks, so it relies on this
  // scrubbed copy being well-formed UTF-8.
  const std::string valid = utf8_scrub(utf8);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    std::size_t length = 1;
    char32_t cp = lead;
    // The lead byte fixes the sequence length and keeps its payload bits. Example: "é" is C3 A9;
    // C3 & 0x1F is 3, then (3 << 6) | (A9 & 0x3F) = 0xE9.
    if (lead >= 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    }
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::string code_points_to_utf8(const std::u32string& code_points) {
  std::string out;
  for (char32_t cp : code_points) {
    // Length depends only on magnitude. Example: U+20AC gives E2 82 AC. Values from 0x10000 upward
    // always take four bytes.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace shell::url::detail
