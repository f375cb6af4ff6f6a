/*
 * Checks the SemVer handling used by the updater. parse_semver must accept only strict SemVer
 * syntax and split each part correctly, including 64-bit numeric limits. strip_leading_v and
 * canonical_text must handle version strings and round-trip the text. compare must order versions
 * by SemVer precedence and then break ties by build metadata, with each pair also checked in
 * reverse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "shell/updater.h"

namespace su = shell::updater;

namespace {

TEST(SemVer, ParsesOnlyStrictSyntax) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros are refused in the core numbers and in numeric pre-release identifiers. The
  // largest 64-bit value is accepted as a core number, and one more is refused as overflow.
  // Non-ASCII text, surrounding space and empty identifiers are refused.
  const Case cases[] = {
      {"2026.46.1", true},         {"0.0.0", true},          {"1.2.3-rc.1", true},
      {"1.2.3-0.alpha-x.7", true}, {"1.2.3+001.sha-5", true}, {"1.2.3-beta+exp.sha.5114f85", true},
      {"1.2.3-", false},           {"1.2.3+", false},        {"1.2.3-a..b", false},
      {"01.2.3", false},           {"1.02.3", false},        {"1.2.03", false},
      {"1.2.3-01", false},         {"1.2", false},           {"1.2.3.4", false},
      {"v1.2.3", false},           {"1.2.3-é", false},       {"1.2.3 ", false},
      {"", false},                 {"1..3", false},          {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(su::parse_semver(c.text).ok(), c.ok) << c.text;
  }
}

TEST(SemVer, ReadsEachPart) {
  struct Case {
    std::string_view text;
    su::SemVer expected;
  };
  // Pre-release and build text are split on dots into string identifiers; "--" is a valid
  // identifier and hyphens inside one do not split it.
  const Case cases[] = {
      {"2026.46.1", {2026, 46, 1, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"1.2.3-rc.1+build.5", {1, 2, 3, {"rc", "1"}, {"build", "5"}}},
      {"1.2.3+exp.sha-5114f85", {1, 2, 3, {}, {"exp", "sha-5114f85"}}},
      {"1.2.3-x-y-z.--", {1, 2, 3, {"x-y-z", "--"}, {}}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    const auto v = su::parse_semver(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  for (std::string_view bad : {"1.2.3-a_b", " 1.2.3", "1.2.3-01", "1.2.3.4"}) {
    EXPECT_FALSE(su::parse_semver(bad).ok()) << bad;
  }
}

TEST(SemVer, CanonicalTextRoundTripsAndStripsOnlyLowercaseV) {
  // Every leading lowercase v is removed, so "vv" goes too; uppercase V is kept and later fails
  // parsing.
  EXPECT_EQ(su::strip_leading_v("vv2026.47.0"), "2026.47.0");
  EXPECT_EQ(su::strip_leading_v("V2026.47.0"), "V2026.47.0");
  const auto v = su::parse_semver("2026.47.0-beta.1+build.07");
  ASSERT_TRUE(v.ok());
  // Build identifiers keep their text as written, so "07" survives the round trip though a numeric
  // pre-release "07" would be refused.
  EXPECT_EQ(su::canonical_text(*v), "2026.47.0-beta.1+build.07");
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "07"}));
}

// Sign of compare(a, b).
TEST(SemVer, OrdersByPrecedenceThenBuild) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Build metadata matters only when precedence is equal ("1.0.0-rc.1+5" still sorts below
  // "1.0.0"). It is then compared with numbers by value, numbers below letters, and fewer
  // identifiers first. "01" sorts below "1" despite equal value. Pre-release numbers beyond 64
  // bits are still compared by value.
  const Case cases[] = {
      {"2026.47.0", "2026.46.1", 1},
      {"2026.46.1", "2026.46.1", 0},
      {"2026.46.1+1", "2026.46.1", 1},
      {"2026.47.0-beta.1", "2026.46.1", 1},
      {"2026.46.1-rc.1", "2026.46.1", -1},
      {"2026.46.10", "2026.46.9", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0+2", "1.0.0+10", -1},
      {"1.0.0+a", "1.0.0+1", 1},
      {"1.0.0+1", "1.0.0+1.a", -1},
      {"1.0.0+b", "1.0.0+a", 1},
      {"1.0.0+01", "1.0.0+1", -1},
      {"1.0.0-rc.1+5", "1.0.0", -1},
  };
  for (const Case& c : cases) {
    const auto a = su::parse_semver(c.a);
    const auto b = su::parse_semver(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(su::compare(*a, *b), c.sign) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, so every row also checks that compare is
    // antisymmetric.
    EXPECT_EQ(su::compare(*b, *a), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
