/*
 * Tests the sign-in flow in GoogleSignIn. start draws 32 random bytes as a verifier and returns a
 * page URL that carries only their challenge. finish checks an incoming app link's code and
 * challenge against the one attempt in flight and its lifetime, and returns the finish page URL.
 * hand_over then gives, once, a script with the code and verifier, but only to that page. The
 * state holds one attempt in flight and one waiting script, and the tests follow both through each
 * call order. CountingSource makes every attempt's verifier predictable, and at() turns offsets
 * into instants.
 */
#include "sign_in.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiled_settings.h"
#include "shell/url.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using shell::url::Url;
using sign_in::GoogleSignIn;
using sign_in::Instant;

// Fixed script text; the code goes between the start and the middle, and the verifier between the
// middle and the end.
constexpr std::string_view FINISH_SCRIPT_START = "window.__quorvantelDesktopFinish={code:\"";
constexpr std::string_view FINISH_SCRIPT_MIDDLE = "\",nonce:\"";
constexpr std::string_view FINISH_SCRIPT_END = "\"};window.dispatchEvent(new Event(\"quorvantel-desktop-finish\"))";

// RFC 7636, appendix B.
constexpr std::array<unsigned char, 32> RFC_OCTETS = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                      125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                      191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
// A known verifier and challenge pair: challenge_of must map the first to the second, and the
// verifier is the unpadded base64url of RFC_OCTETS, 43 characters.
constexpr std::string_view RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// A code of the smallest accepted length.
const std::string CODE = "0AfJohXn-Code_ValueFromServer-01";

// An instant far enough from the clock's epoch that tests can go back.
Instant at(std::chrono::nanoseconds since_base) { return Instant{} + 1000s + since_base; }

using test_support::parse;

// Builds a deep link holding exactly the two pairs that finish accepts.
std::string link_text(const std::string& code, const std::string& challenge) {
  return "quorvantel://sign-in?code=" + code + "&challenge=" + challenge;
}

// The only page that hand_over serves, on the app origin.
std::string finish_page_text() { return std::string(compiled_settings::RECORD.app_origin) + "/desktop-sign-in/finish"; }

std::string expected_script(std::string_view code, std::string_view verifier) {
  return std::string(FINISH_SCRIPT_START) + std::string(code) + std::string(FINISH_SCRIPT_MIDDLE) +
         std::string(verifier) + std::string(FINISH_SCRIPT_END);
}

// The encoded length includes room for the terminating NUL that sodium_bin2base64 writes, and
// constructing the string from data() stops at it. 32 bytes give 43 characters.
std::string base64url(const unsigned char* bytes, std::size_t length) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
  sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out.data());
}

// A random source whose n-th draw (from 1) is 32 bytes of value n, so that
// every attempt has its own known verifier; it counts its draws.
struct CountingSource {
  // Shared so that every copy of the returned lambda bumps one count, which the tests read after
  // giving the source away.
  std::shared_ptr<int> draws = std::make_shared<int>(0);

  // Never fails; the first draw fills all 32 bytes with 1, the second with 2, and so on.
  sign_in::RandomSource source() const {
    return [draws = draws](std::span<unsigned char, sign_in::VERIFIER_BYTES> out) {
      ++*draws;
      std::fill(out.begin(), out.end(), static_cast<unsigned char>(*draws));
      return true;
    };
  }

  // The verifier start made on that draw. verifier_of_draw(2) encodes 32 bytes of value 2.
  static std::string verifier_of_draw(int draw) {
    std::array<unsigned char, 32> bytes{};
    bytes.fill(static_cast<unsigned char>(draw));
    return base64url(bytes.data(), bytes.size());
  }
};

// The challenge that a start URL carries.
std::string challenge_in(const std::optional<Url>& start_url) {
  // Records a non-fatal failure and returns an empty challenge, so later comparisons fail with
  // context instead of crashing.
  if (!start_url || !start_url->query()) {
    ADD_FAILURE() << "no start URL or no query";
    return {};
  }
  // Assumes the query is exactly "challenge=<value>", the shape that start produces.
  return start_url->query()->substr(std::string_view("challenge=").size());
}

// The codes a server may send: 32 to 128 characters of the URL-safe
// alphabet, each handed over unchanged.
TEST(SignIn, FinishAcceptsEveryCodeLengthFrom32To128) {
  // Covers the shortest and longest codes and every kind of character the alphabet allows.
  for (const std::string& code : {CODE, std::string(32, 'a'), std::string(128, 'Z'),
                                  std::string("-_09AZaz") + std::string(120, 'x')}) {
    SCOPED_TRACE(code);
    // A fresh state for each case, so each attempt's verifier is that of draw 1.
    auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
    const std::string challenge = challenge_in(state->start(at(0s)));
    const auto finish = state->finish(parse(link_text(code, challenge)), at(1s));
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(state->hand_over(*finish), expected_script(code, CountingSource::verifier_of_draw(1)));
  }
}

// is_token must hold the byte length within min..max inclusive and allow only A-Z, a-z, 0-9, '-'
// and '_'. An empty text passes only when min is 0.
TEST(SignIn, IsTokenChecksLengthInBytesAndAlphabet) {
  struct Case {
    std::string text;
    std::size_t min, max;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, true},
      {"", 1, 5, false},
      {"abc", 3, 3, true},
      {"abc", 4, 5, false},
      {"abcdef", 1, 5, false},
      {"ABCXYZabcxyz0189-_", 1, 128, true},
      {std::string(32, 'a'), 32, 128, true},
      {std::string(128, 'Z'), 32, 128, true},
      {std::string(31, 'a'), 32, 128, false},
      {std::string(129, 'a'), 32, 128, false},
      {"abc.", 1, 10, false},
      {"ab=c", 1, 10, false},
      {"ab+c", 1, 10, false},
      {"ab c", 1, 10, false},
      {"ab~c", 1, 10, false},
      {"ab/c", 1, 10, false},
      {"ab\"c", 1, 10, false},
      {"ab\\c", 1, 10, false},
      {"ab'c", 1, 10, false},
      {"ab<c", 1, 10, false},
      {std::string("ab\0c", 4), 1, 10, false},
      {"caf\xC3\xA9", 1, 10, false},
      // Length counts bytes: a two-byte letter would make three.
      {"\xC3\xA9", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sign_in::is_token(c.text, c.min, c.max), c.expected);
  }
}

// Feeds the example octets as the random draw, so start's challenge and the handed-over verifier
// both match the known pair.
TEST(SignIn, StartMakesTheRfc7636ExampleVerifierAndChallenge) {
  EXPECT_EQ(sign_in::challenge_of(RFC_VERIFIER), RFC_CHALLENGE);

  auto state = GoogleSignIn::with_random_source_for_testing([](std::span<unsigned char, 32> out) {
    std::copy(RFC_OCTETS.begin(), RFC_OCTETS.end(), out.begin());
    return true;
  });
  const auto page = state->start(at(0s));
  ASSERT_TRUE(page.has_value());
  // The start page carries the challenge as its whole query and has no fragment.
  EXPECT_EQ(page->href(), std::string(compiled_settings::RECORD.app_origin) + "/desktop-sign-in?challenge=" +
                              std::string(RFC_CHALLENGE));
  EXPECT_EQ(page->query(), "challenge=" + std::string(RFC_CHALLENGE));
  EXPECT_EQ(page->fragment(), std::nullopt);

  // The verifier never leaves in a URL; it reaches the finish page's script.
  EXPECT_EQ(page->href().find(RFC_VERIFIER), std::string::npos);
  // The link is built from the example challenge directly; the attempt must accept it.
  const auto finish = state->finish(parse(link_text(CODE, std::string(RFC_CHALLENGE))), at(1s));
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ(state->hand_over(*finish), expected_script(CODE, RFC_VERIFIER));
}

// With the default source, each challenge is a 43-character token, and two separate states differ.
TEST(SignIn, StartWithTheSystemsRandomSource) {
  GoogleSignIn first;
  GoogleSignIn second;
  const std::string a = challenge_in(first.start(at(0s)));
  const std::string b = challenge_in(second.start(at(0s)));
  EXPECT_TRUE(sign_in::is_token(a, 43, 43)) << a;
  EXPECT_TRUE(sign_in::is_token(b, 43, 43)) << b;
  EXPECT_NE(a, b);
}

TEST(SignIn, FailingRandomSourceEndsTheProgram) {
  // The threadsafe style re-runs the test binary for the death test instead of only forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto state = GoogleSignIn::with_random_source_for_testing([](auto) { return false; });
        (void)state->start(at(0s));
      },
      "^the system's random source");
}

// A start less than 3 s after the attempt in flight returns nothing and keeps that attempt. For 0,
// 3, 5 and 6 s: 3 s is exactly 3 after 0, so it is made; 5 s is 2 after 3, so it is ignored; 6 s
// is 3 after 3, so it is made.
TEST(SignIn, StartsWithinThreeSecondsOfTheAttemptInFlightAreIgnored) {
  struct Case {
    std::string name;
    std::vector<std::chrono::nanoseconds> starts;
    std::vector<bool> made;
  };
  const std::vector<Case> cases = {
      {"2.9 s apart", {0s, 2900ms}, {true, false}},
      {"3.0 s apart", {0s, 3s}, {true, true}},
      {"one nanosecond short of 3 s", {0s, 3s - 1ns}, {true, false}},
      {"same instant", {5s, 5s}, {true, false}},
      // The span counts from the attempt in flight, not from an ignored start.
      {"0, 2 and 3 s", {0s, 2s, 3s}, {true, false, true}},
      {"0, 3 and 5 s", {0s, 3s, 5s, 6s}, {true, true, false, true}},
      // An instant before `started` counts as no time at all.
      {"clock before the start", {10s, 1s}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSource random;
    auto state = GoogleSignIn::with_random_source_for_testing(random.source());
    int last_made_draw = 0;
    std::string last_made_challenge;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const auto page = state->start(at(c.starts[i]));
      EXPECT_EQ(page.has_value(), c.made[i]) << "start " << i;
      // The random bytes are drawn for every start, ignored ones included.
      EXPECT_EQ(*random.draws, static_cast<int>(i + 1));
      // Only made starts become the attempt. For 0, 2 and 3 s the draws are 1, 2 and 3, but
      // attempts come from draws 1 and 3.
      if (page) {
        last_made_draw = *random.draws;
        last_made_challenge = challenge_in(page);
        EXPECT_EQ(last_made_challenge, sign_in::challenge_of(CountingSource::verifier_of_draw(last_made_draw)));
      }
    }
    // The attempt in flight is the last one made, with its own verifier.
    const auto finish = state->finish(parse(link_text(CODE, last_made_challenge)), at(c.starts.back()));
    // The link is sent at the last start's instant, well inside the lifetime.
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(state->hand_over(*finish), expected_script(CODE, CountingSource::verifier_of_draw(last_made_draw)));
  }
}

TEST(SignIn, AnIgnoredStartDoesNotRenewTheAttempt) {
  auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
  const std::string challenge = challenge_in(state->start(at(0s)));
  // Ignored at 2.9 s, so the attempt still dates from 0 s.
  EXPECT_FALSE(state->start(at(2900ms)).has_value());
  // Counted from 0 s, 600 s and 1 ns is too late; from 2.9 s it would not be.
  EXPECT_FALSE(state->finish(parse(link_text(CODE, challenge)), at(600s + 1ns)).has_value());
  // The late link discarded the attempt, so even a timely link now finds none.
  EXPECT_FALSE(state->finish(parse(link_text(CODE, challenge)), at(1s)).has_value());
}

// The lifetime bound of 600 s is inclusive, and a link dated before the start counts as zero
// elapsed.
TEST(SignIn, LinksAreAcceptedUpTo600SecondsAfterTheStart) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds link_at;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"at once", 0s, true},
      {"exactly 600 s", 600s, true},
      {"600 s and 1 ns", 600s + 1ns, false},
      {"a day later", 86400s, false},
      {"clock before the start", -5s, true},
  };
  // A fresh state per case, so each one's attempt is draw 1 started at 0 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
    const std::string challenge = challenge_in(state->start(at(0s)));
    const Url link = parse(link_text(CODE, challenge));
    EXPECT_EQ(state->finish(link, at(c.link_at)).has_value(), c.accepted);
    // A late link discards the attempt: the same link in good time finds none.
    EXPECT_FALSE(state->finish(link, at(1s)).has_value());
  }
}

// Spans between Instant::min and Instant::max must be worked out without overflowing the
// nanosecond count.
TEST(SignIn, SpansBetweenExtremeInstantsDoNotOverflow) {
  auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
  // The first start always has no attempt in flight to be compared against.
  ASSERT_TRUE(state->start(Instant::min()).has_value());
  // From the earliest instant to the latest is far more than 3 s.
  const std::string newer = challenge_in(state->start(Instant::max()));
  // An instant before the start counts as no time at all.
  EXPECT_TRUE(state->finish(parse(link_text(CODE, newer)), Instant::min()).has_value());

  // The previous finish consumed the attempt, so this start is made at once even at the earliest
  // instant.
  const std::string oldest = challenge_in(state->start(Instant::min()));
  // max minus min is far past 600 s, so the link is too late and the attempt is discarded.
  EXPECT_FALSE(state->finish(parse(link_text(CODE, oldest)), Instant::max()).has_value());
  // The discard shows in this second finish, which finds no attempt.
  EXPECT_FALSE(state->finish(parse(link_text(CODE, oldest)), Instant::min()).has_value());
}

// Each link fails exactly one of the checks, in their order. For the checks
// that come before the attempt is looked at, the link arrives too late: had
// the lifetime been checked first, the attempt would be gone.
TEST(SignIn, FinishRunsItsTenChecksInOrder) {
  // The checks in order: scheme, exact host, empty or "/" path, only the code and challenge pairs
  // each once, both present, a 32 to 128 character code, a 43-character challenge, an attempt in
  // flight, the lifetime, and a matching challenge.
  const std::string challenge_placeholder = "{challenge}";
  struct Case {
    std::string name;
    std::string link;  // "{challenge}" stands for the attempt's challenge
    // The number of the check this link must fail, counted from 1.
    int failing_check;
  };
  const std::string C = challenge_placeholder;
  // Well-formed, so it passes check 7 and can fail only at check 10.
  const std::string other_challenge(43, 'A');
  const std::vector<Case> cases = {
      {"another scheme", "quorvantelx://sign-in?code=" + CODE + "&challenge=" + C, 1},
      {"https scheme", "https://sign-in/?code=" + CODE + "&challenge=" + C, 1},
      {"host in another letter case", "quorvantel://Sign-In?code=" + CODE + "&challenge=" + C, 2},
      {"another host", "quorvantel://sign-in.example?code=" + CODE + "&challenge=" + C, 2},
      {"no host", "quorvantel:sign-in?code=" + CODE + "&challenge=" + C, 2},
      {"empty host", "quorvantel:///?code=" + CODE + "&challenge=" + C, 2},
      {"another path", "quorvantel://sign-in/finish?code=" + CODE + "&challenge=" + C, 3},
      {"double slash path", "quorvantel://sign-in//?code=" + CODE + "&challenge=" + C, 3},
      {"a third pair", "quorvantel://sign-in?code=" + CODE + "&challenge=" + C + "&state=x", 4},
      {"a third pair with an empty value", "quorvantel://sign-in?code=" + CODE + "&x=&challenge=" + C, 4},
      {"a bare third name", "quorvantel://sign-in?code=" + CODE + "&challenge=" + C + "&x", 4},
      {"code twice", "quorvantel://sign-in?code=" + CODE + "&code=" + CODE + "&challenge=" + C, 4},
      {"challenge twice", "quorvantel://sign-in?code=" + CODE + "&challenge=" + C + "&challenge=" + C, 4},
      {"no challenge", "quorvantel://sign-in?code=" + CODE, 5},
      {"no code", "quorvantel://sign-in?challenge=" + C, 5},
      {"no query", "quorvantel://sign-in", 5},
      {"empty query", "quorvantel://sign-in?", 5},
      {"bare code", "quorvantel://sign-in?code&challenge=" + C, 6},
      {"code of 31", "quorvantel://sign-in?code=" + CODE.substr(1) + "&challenge=" + C, 6},
      {"code of 129", "quorvantel://sign-in?code=" + std::string(129, 'c') + "&challenge=" + C, 6},
      {"code with a dot", "quorvantel://sign-in?code=" + CODE + ".&challenge=" + C, 6},
      {"code with an escaped equals sign", "quorvantel://sign-in?code=" + CODE + "%3D&challenge=" + C, 6},
      {"code with a plus (a space)", "quorvantel://sign-in?code=" + CODE + "+x&challenge=" + C, 6},
      {"code with a quote", "quorvantel://sign-in?code=" + CODE + "%22&challenge=" + C, 6},
      {"code with a non-ASCII letter", "quorvantel://sign-in?code=" + CODE + "%C3%A9&challenge=" + C, 6},
      {"challenge of 42", "quorvantel://sign-in?code=" + CODE + "&challenge=" + std::string(42, 'A'), 7},
      {"challenge of 44", "quorvantel://sign-in?code=" + CODE + "&challenge=" + C + "A", 7},
      {"challenge with a tilde", "quorvantel://sign-in?code=" + CODE + "&challenge=" + std::string(42, 'A') + "~",
       7},
      {"no attempt in flight", link_text(CODE, C), 8},
      {"too late", link_text(CODE, C), 9},
      // The lifetime is checked before the challenge.
      {"too late, and another challenge", link_text(CODE, other_challenge), 9},
      {"another challenge", link_text(CODE, other_challenge), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
    // Known even when no start is made, as in case 8.
    std::string challenge = sign_in::challenge_of(CountingSource::verifier_of_draw(1));
    // Case 8 must have no attempt in flight, so no start is made for it.
    if (c.failing_check != 8) {
      ASSERT_EQ(challenge_in(state->start(at(0s))), challenge);
    }
    std::string text = c.link;
    if (const auto where = text.find(challenge_placeholder); where != std::string::npos) {
      text.replace(where, challenge_placeholder.size(), challenge);
    }
    const bool before_attempt = c.failing_check <= 7;
    // A late arrival proves that checks 1 to 7 run before the lifetime check, which would
    // otherwise discard the attempt. Case 9 is late on purpose, and cases 8 and 10 arrive at 1 s.
    const Instant when = (before_attempt || c.failing_check == 9) ? at(600s + 1ns) : at(1s);
    EXPECT_EQ(state->finish(parse(text), when), std::nullopt);
    // No failed finish leaves a script waiting.
    EXPECT_EQ(state->hand_over(parse(finish_page_text())), std::nullopt);

    // What became of the attempt: it stays, except that a late well-formed
    // link discards it (and with none in flight there is none to find).
    const bool attempt_stays = c.failing_check != 8 && c.failing_check != 9;
    // A good link at 1 s succeeds only if the attempt survived the failed one.
    const auto good = state->finish(parse(link_text(CODE, challenge)), at(1s));
    EXPECT_EQ(good.has_value(), attempt_stays);
  }
}

TEST(SignIn, FinishIgnoresEverythingElseOfTheLink) {
  struct Case {
    std::string name;
    std::string link;  // {challenge} and {code} are filled in
    std::string expected_code;
  };
  const std::string code = CODE;
  // Percent-escapes are decoded before the token check: %41 becomes 'A' and %5f becomes '_', so
  // the code received is 34 characters.
  const std::vector<Case> cases = {
      {"plain", "quorvantel://sign-in?code={code}&challenge={challenge}", code},
      {"pairs in the other order", "quorvantel://sign-in?challenge={challenge}&code={code}", code},
      {"path /", "quorvantel://sign-in/?code={code}&challenge={challenge}", code},
      {"a port", "quorvantel://sign-in:4242?code={code}&challenge={challenge}", code},
      {"a fragment", "quorvantel://sign-in?code={code}&challenge={challenge}#code=other", code},
      {"user and password", "quorvantel://me:pw@sign-in?code={code}&challenge={challenge}", code},
      {"uppercase scheme", "QUORVANTEL://sign-in?code={code}&challenge={challenge}", code},
      {"empty pieces", "quorvantel://sign-in?&&code={code}&&challenge={challenge}&", code},
      {"escaped token characters", "quorvantel://sign-in?code=%41{code}%5f&challenge={challenge}", "A" + code + "_"},
      {"code of 128", "quorvantel://sign-in?code=" + std::string(128, 'x') + "&challenge={challenge}",
       std::string(128, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
    const std::string challenge = challenge_in(state->start(at(0s)));
    std::string text = c.link;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{challenge}", challenge},
                                     std::pair<std::string, std::string>{"{code}", code}}) {
      // Each placeholder appears at most once, so one replacement is enough.
      if (const auto where = text.find(key); where != std::string::npos) {
        text.replace(where, key.size(), value);
      }
    }
    const auto finish = state->finish(parse(text), at(1s));
    ASSERT_TRUE(finish.has_value());
    // The finish page URL carries no query or fragment; the code reaches the page only through
    // hand_over's script.
    EXPECT_EQ(finish->href(), finish_page_text());
    EXPECT_EQ(finish->query(), std::nullopt);
    EXPECT_EQ(finish->fragment(), std::nullopt);
    EXPECT_EQ(state->hand_over(*finish), expected_script(c.expected_code, CountingSource::verifier_of_draw(1)));
  }
}

TEST(SignIn, TheHandOverScriptHas112CharactersOfFixedText) {
  auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
  const std::string challenge = challenge_in(state->start(at(0s)));
  const std::string code(128, 'q');
  // Finishing at the very instant of the start is accepted, with zero elapsed.
  ASSERT_TRUE(state->finish(parse(link_text(code, challenge)), at(0s)).has_value());
  const auto script = state->hand_over(parse(finish_page_text()));
  ASSERT_TRUE(script.has_value());
  const std::string verifier = CountingSource::verifier_of_draw(1);
  EXPECT_EQ(*script,
            "window.__quorvantelDesktopFinish={code:\"" + code + "\",nonce:\"" + verifier +
                "\"};window.dispatchEvent(new Event(\"quorvantel-desktop-finish\"))");
  // The fixed parts add up to 40 + 9 + 63 = 112, so with a 128-character code and a 43-character
  // verifier the script is 283 characters.
  EXPECT_EQ(script->size() - code.size() - verifier.size(), 112u);
}

TEST(SignIn, HandOverGivesTheScriptOnceAndOnlyToTheFinishPage) {
  const std::string origin(compiled_settings::RECORD.app_origin);
  const std::string finish = finish_page_text();
  const std::string host(compiled_settings::RECORD.app_host);
  struct Case {
    std::string loaded;
    bool gets_script;
  };
  // Accepted are the app host over https with the path /desktop-sign-in/finish after "." segments
  // are resolved; user, port, query and fragment do not matter. A trailing slash, another letter
  // case, http, a subdomain or another scheme are refused.
  const std::vector<Case> cases = {
      {finish, true},
      {finish + "?from=browser", true},
      {finish + "#/welcome", true},
      {"https://user:pw@" + host + ":8443/desktop-sign-in/finish?x#y", true},
      {"https://" + host + "/desktop-sign-in/./finish", true},
      {finish + "/", false},
      {origin + "/desktop-sign-in/Finish", false},
      {origin + "/desktop-sign-in", false},
      {origin + "/", false},
      {"http://" + host + "/desktop-sign-in/finish", false},
      {"https://sub." + host + "/desktop-sign-in/finish", false},
      {"qvlocal://localhost/desktop-sign-in/finish", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded);
    auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
    const std::string challenge = challenge_in(state->start(at(0s)));
    ASSERT_TRUE(state->finish(parse(link_text(CODE, challenge)), at(0s)).has_value());
    const std::string script = expected_script(CODE, CountingSource::verifier_of_draw(1));
    // A matching page consumes the script, so a reload gets nothing.
    if (c.gets_script) {
      EXPECT_EQ(state->hand_over(parse(c.loaded)), script);
      // One-shot: a reload of the finish page runs nothing.
      EXPECT_EQ(state->hand_over(parse(c.loaded)), std::nullopt);
    } else {
      // A refused page does not consume the script.
      EXPECT_EQ(state->hand_over(parse(c.loaded)), std::nullopt);
      // The script still waits for the finish page.
      EXPECT_EQ(state->hand_over(parse(finish)), script);
    }
  }
}

// A state that never finished has no script waiting.
TEST(SignIn, HandOverWithNothingWaitingGivesNothing) {
  GoogleSignIn state;
  EXPECT_EQ(state.hand_over(parse(finish_page_text())), std::nullopt);
}

TEST(SignIn, AttemptAndScriptThroughTheirLifecycle) {
  auto state = GoogleSignIn::with_random_source_for_testing(CountingSource{}.source());
  const std::string first = challenge_in(state->start(at(0s)));
  const Url first_link = parse(link_text(CODE, first));

  // Two matching links in a row: the second finds no attempt.
  ASSERT_TRUE(state->finish(first_link, at(1s)).has_value());
  // A successful finish consumes the attempt, so the same link fails the second time.
  EXPECT_FALSE(state->finish(first_link, at(1s)).has_value());

  // With the attempt consumed, a start is made at once, and it leaves the
  // waiting script alone.
  const std::string second = challenge_in(state->start(at(1500ms)));
  // 1.5 s is under 3 s after the first start, but the 3 s rule applies only to an attempt in
  // flight, and there is none.
  EXPECT_NE(second, first);

  // A newer matching link replaces the waiting script.
  const std::string other_code = std::string(40, 'Z');
  // The second attempt used draw 2; its script replaces the waiting one.
  ASSERT_TRUE(state->finish(parse(link_text(other_code, second)), at(2s)).has_value());
  EXPECT_EQ(state->hand_over(parse(finish_page_text())),
            expected_script(other_code, CountingSource::verifier_of_draw(2)));

  // A wrong challenge leaves the attempt; the right link afterwards works.
  const std::string third = challenge_in(state->start(at(10s)));
  // The old challenge fails at check 10 against the third attempt, which stays.
  EXPECT_FALSE(state->finish(parse(link_text(CODE, second)), at(11s)).has_value());
  EXPECT_TRUE(state->finish(parse(link_text(CODE, third)), at(12s)).has_value());

  // The script waits however late the finish page loads, even across a start.
  (void)state->start(at(20s));
  // The start at 20 s draws a fourth verifier, but the waiting script still holds draw 3's.
  EXPECT_EQ(state->hand_over(parse(finish_page_text())), expected_script(CODE, CountingSource::verifier_of_draw(3)));
}

}  // namespace
