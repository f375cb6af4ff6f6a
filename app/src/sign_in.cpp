/*
 * Runs the desktop sign-in as one attempt at a time. `start` draws a random verifier, derives its
 * challenge and stores the attempt in `in_flight`. `finish` first reads and checks a link without
 * any lock, then matches its challenge against that attempt, consumes the attempt and parks a
 * script in `pending_script`. `hand_over` takes that script out once the finish page has loaded.
 */
#include "sign_in.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "compiled_settings.h"

namespace sign_in {

namespace {

using shell::url::Url;

constexpr std::string_view SIGN_IN_PATH = "/desktop-sign-in";
constexpr std::string_view FINISH_PATH = "/desktop-sign-in/finish";
constexpr std::string_view LINK_SCHEME = "quorvantel";
constexpr std::string_view LINK_HOST = "sign-in";
constexpr std::string_view CODE_KEY = "code";
constexpr std::string_view CHALLENGE_KEY = "challenge";

constexpr std::size_t CODE_MIN_LENGTH = 32;
constexpr std::size_t CODE_MAX_LENGTH = 128;
// A SHA-256 digest is 32 bytes, and 32 bytes in unpadded base64url take ceil(32 * 4 / 3) = 43
// characters, so this is exactly what challenge_of yields.
constexpr std::size_t CHALLENGE_LENGTH = 43;

// A start this soon after the attempt in flight was started is taken for a
// repeat of the same page load and ignored.
constexpr std::chrono::nanoseconds RESTART_SPAN = std::chrono::seconds(3);
// A link for an attempt older than this is too late; the attempt is dropped.
constexpr std::chrono::nanoseconds ATTEMPT_LIFETIME = std::chrono::seconds(600);

// The URL-safe alphabet without padding is letters, digits, "-" and "_", the same set is_token
// accepts, so every verifier and challenge made here passes it.
constexpr int BASE64URL = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

bool system_random(std::span<unsigned char, VERIFIER_BYTES> out) {
  // sodium_init is idempotent and thread-safe; it fails only when the
  // kernel's random source cannot be opened.
  if (sodium_init() < 0) {
    return false;
  }
  randombytes_buf(out.data(), out.size());
  return true;
}

std::string base64url(const unsigned char* bytes, std::size_t length) {
  std::string out(sodium_base64_ENCODED_LEN(length, BASE64URL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length, BASE64URL);
  // For 32 bytes, ENCODED_LEN is 44 because it counts the NUL; the result keeps 43 characters.
  out.resize(sodium_base64_ENCODED_LEN(length, BASE64URL) - 1);  // without the terminating NUL
  return out;
}

// The compiled-in pages parse by construction; a failure is a build fault.
Url app_page(const std::string& path_and_query) {
  auto url = Url::parse(std::string(compiled_settings::RECORD.app_origin) + path_and_query);
  if (!url.ok()) {
    fatal("a valid address");
  }
  return *std::move(url);
}

Url finish_page() { return app_page(std::string(FINISH_PATH)); }

// later - started, zero when negative, without overflowing for any pair of
// instants.
std::chrono::nanoseconds span_between(Instant started, Instant later) {
  const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  const auto to = std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  if (to <= from) {
    return std::chrono::nanoseconds(0);
  }
  // The subtraction is done in uint64 so that counts of opposite sign cannot overflow. For
  // example, from = INT64_MIN and to = INT64_MAX give 2^64 - 1, which is clamped to the maximum
  // span.
  const std::uint64_t difference = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  if (difference > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(difference));
}

std::string hand_over_script(std::string_view code, std::string_view verifier) {
  std::string script;
  // Only a capacity hint; the string still grows if the guess is short.
  script.reserve(112 + code.size() + verifier.size());
  // Nothing is escaped here. The code passed is_token in read_link, and the verifier is base64url
  // output, so neither can hold a quote or a backslash.
  script += "window.__quorvantelDesktopFinish={code:\"";
  script += code;
  script += "\",nonce:\"";
  script += verifier;
  script += "\"};window.dispatchEvent(new Event(\"quorvantel-desktop-finish\"))";
  return script;
}

// The link's code and challenge when the link has the sign-in link's form,
// before any attempt is looked at.
struct LinkValues {
  std::string code;
  std::string challenge;
};

std::optional<LinkValues> read_link(const Url& link) {
  if (link.scheme() != LINK_SCHEME) {
    return std::nullopt;
  }
  if (!link.host() || *link.host() != LINK_HOST) {
    return std::nullopt;
  }
  if (const std::string path = link.path(); !path.empty() && path != "/") {
    return std::nullopt;
  }
  std::optional<std::string> code;
  std::optional<std::string> challenge;
  if (link.query()) {
    for (auto& [name, value] : shell::url::parse_form_urlencoded(*link.query())) {
      std::optional<std::string>* slot = nullptr;
      if (name == CODE_KEY) {
        slot = &code;
      } else if (name == CHALLENGE_KEY) {
        slot = &challenge;
      } else {
        // An unknown key rejects the whole link, and so does a repeated key (below).
        return std::nullopt;
      }
      if (slot->has_value()) {
        return std::nullopt;
      }
      *slot = std::move(value);
    }
  }
  if (!code || !challenge) {
    return std::nullopt;
  }
  // The code must be 32 to 128 token characters. The challenge must be exactly the 43 that
  // challenge_of produces.
  if (!is_token(*code, CODE_MIN_LENGTH, CODE_MAX_LENGTH)) {
    return std::nullopt;
  }
  if (!is_token(*challenge, CHALLENGE_LENGTH, CHALLENGE_LENGTH)) {
    return std::nullopt;
  }
  return LinkValues{*std::move(code), *std::move(challenge)};
}

}  // namespace

bool is_token(std::string_view text, std::size_t min_length, std::size_t max_length) {
  if (text.size() < min_length || text.size() > max_length) {
    return false;
  }
  for (const char c : text) {
    const bool token_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_';
    if (!token_char) {
      return false;
    }
  }
  return true;
}

std::string challenge_of(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

// Delegates to the private constructor with the libsodium-backed source.
GoogleSignIn::GoogleSignIn() : GoogleSignIn(RandomSource(system_random)) {}

GoogleSignIn::GoogleSignIn(RandomSource source) : random_(std::move(source)) {}

std::shared_ptr<GoogleSignIn> GoogleSignIn::with_random_source_for_testing(RandomSource source) {
  // Uses `new` because make_shared cannot reach the private constructor.
  return std::shared_ptr<GoogleSignIn>(new GoogleSignIn(std::move(source)));
}

std::optional<Url> GoogleSignIn::start(Instant now) {
  // Drawn before the lock, and for an ignored start as well, so that no lock
  // is ever held while the random source is read.
  std::array<unsigned char, VERIFIER_BYTES> bytes{};
  if (!random_(bytes)) {
    fatal("the system's random source failed");
  }
  std::string verifier = base64url(bytes.data(), bytes.size());
  // The raw bytes are wiped once encoded; only the 43-character verifier is kept.
  sodium_memzero(bytes.data(), bytes.size());

  std::lock_guard lock(in_flight.mutex);
  // With an attempt started at t, a start at t+2s is ignored and one at t+3s replaces it. The
  // replaced attempt's challenge then no longer matches any link.
  if (in_flight.attempt && span_between(in_flight.attempt->started, now) < RESTART_SPAN) {
    return std::nullopt;
  }
  std::string challenge = challenge_of(verifier);
  // The challenge is made of token characters, so the query needs no percent-encoding.
  Url page = app_page(std::string(SIGN_IN_PATH) + "?" + std::string(CHALLENGE_KEY) + "=" + challenge);
  in_flight.attempt = Attempt{std::move(verifier), std::move(challenge), now};
  return page;
}

std::optional<Url> GoogleSignIn::finish(const Url& link, Instant now) {
  // A malformed link is rejected before the lock, so it can neither expire nor consume the
  // attempt.
  std::optional<LinkValues> values = read_link(link);
  if (!values) {
    return std::nullopt;
  }

  std::lock_guard attempt_lock(in_flight.mutex);
  if (!in_flight.attempt) {
    return std::nullopt;
  }
  // The strict comparison keeps an attempt alive at exactly 600 seconds. Once it is older, any
  // well-formed link discards it, even one whose challenge would not match.
  if (span_between(in_flight.attempt->started, now) > ATTEMPT_LIFETIME) {
    in_flight.attempt.reset();
    return std::nullopt;
  }
  // A mismatched challenge leaves the attempt in place, so a stray link does not cancel it.
  if (values->challenge != in_flight.attempt->challenge) {
    return std::nullopt;
  }
  Attempt attempt = *std::move(in_flight.attempt);
  // Moving out of an optional leaves it engaged, so the reset is what actually empties the slot.
  in_flight.attempt.reset();
  std::string script = hand_over_script(values->code, attempt.verifier);
  {
    // Taken while `in_flight` is still held, which keeps the declared lock order.
    std::lock_guard script_lock(pending_script.mutex);
    pending_script.script = std::move(script);
  }
  return finish_page();
}

std::optional<std::string> GoogleSignIn::hand_over(const Url& loaded) {
  const Url finish = finish_page();
  // Query and fragment are not compared, so the finish page loaded with any query still receives
  // the script.
  if (loaded.scheme() != finish.scheme() || loaded.host() != finish.host() || loaded.path() != finish.path()) {
    return std::nullopt;
  }
  std::lock_guard lock(pending_script.mutex);
  std::optional<std::string> script = std::move(pending_script.script);
  // Emptying the slot makes a second load of the finish page get nothing.
  pending_script.script.reset();
  return script;
}

}  // namespace sign_in
