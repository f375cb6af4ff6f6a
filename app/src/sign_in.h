// The desktop Google sign-in: the attempt in flight and the hand-over of its
// result to the web application.
//
// A Google sign-in does not run inside the main window. `start` makes a PKCE
// verifier and its S256 challenge (RFC 7636) and gives the web application's
// desktop sign-in page, which the caller opens in the default browser. The
// browser later opens a "quorvantel://sign-in?code=...&challenge=..." link;
// `finish` checks it against the attempt and, on a match, keeps a hand-over
// script and gives the finish page, which the caller loads in the main
// window. `hand_over` gives that script, once, when the finish page has
// loaded. The code and the verifier never appear in a URL that the
// application opens or loads, and nothing here is written to disk.
//
// Sign-in links arrive from other processes and are untrusted: every value
// that reaches the script is checked to be a token (letters, digits, "-" and
// "_"), which needs no escaping inside a JavaScript string literal.
//
// Threads: all callers run on the main thread, but the state is guarded all
// the same. Lock order: `in_flight`, then `pending_script`; only `finish`
// holds both. No lock is held while the random source is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/url.h"

namespace sign_in {

// A point on the monotonic clock (CLOCK_MONOTONIC, which steady_clock reads
// on Linux), which does not advance while the machine is suspended. Callers pass the current instant;
// nothing here reads a clock.
using Instant = std::chrono::steady_clock::time_point;

// Number of random bytes behind a verifier; in base64url they make the 43
// characters of a verifier.
inline constexpr std::size_t VERIFIER_BYTES = 32;

// Fills the buffer with secure random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<unsigned char, VERIFIER_BYTES>)>;

// One sign-in attempt.
struct Attempt {
  std::string verifier;   // 43 base64url characters of 32 random bytes
  std::string challenge;  // base64url of the SHA-256 of the verifier
  Instant started;        // the `now` passed to the start that made it
};

// True when `text` is `min_length` to `max_length` bytes long (both
// included) and every byte is an ASCII letter, an ASCII digit, "-" or "_".
[[nodiscard]] bool is_token(std::string_view text, std::size_t min_length, std::size_t max_length);

// The S256 challenge of a verifier: base64url, without padding, of the
// SHA-256 of its bytes.
[[nodiscard]] std::string challenge_of(std::string_view verifier);

// Application state of the desktop sign-in: one instance, registered at
// start-up, alive as long as the application.
class GoogleSignIn {
 public:
  // Draws verifiers from the system's secure random source.
  GoogleSignIn();

  // Draws verifiers from `source` instead, so that tests can fix them.
  [[nodiscard]] static std::shared_ptr<GoogleSignIn> with_random_source_for_testing(RandomSource source);

  GoogleSignIn(const GoogleSignIn&) = delete;
  GoogleSignIn& operator=(const GoogleSignIn&) = delete;

  // Makes a new attempt and returns the desktop sign-in page carrying its
  // challenge, or nothing when the attempt in flight started less than 3
  // seconds before `now` (that attempt then stays exactly as it was). A
  // failing random source ends the program.
  [[nodiscard]] std::optional<shell::url::Url> start(Instant now);

  // Checks a sign-in link against the attempt in flight. On a match the
  // attempt is consumed, the hand-over script is kept (replacing any that
  // was waiting) and the finish page is returned; otherwise nothing. A
  // well-formed link that finds the attempt older than 600 seconds discards
  // it.
  [[nodiscard]] std::optional<shell::url::Url> finish(const shell::url::Url& link, Instant now);

  // The waiting hand-over script, taken out, when `loaded` is the finish
  // page (scheme, host and path compared); otherwise nothing, and a waiting
  // script stays.
  [[nodiscard]] std::optional<std::string> hand_over(const shell::url::Url& loaded);

 private:
  explicit GoogleSignIn(RandomSource source);

  // Each value is read and written only under its own mutex; when both are
  // needed, `in_flight` is taken first.
  struct InFlight {
    std::mutex mutex;
    std::optional<Attempt> attempt;
  };
  struct PendingScript {
    std::mutex mutex;
    std::optional<std::string> script;
  };

  RandomSource random_;
  InFlight in_flight;
  PendingScript pending_script;
};

}  // namespace sign_in
