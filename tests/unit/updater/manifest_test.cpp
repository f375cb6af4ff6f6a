/*
 * Table-driven checks of the updater's manifest reader and its helpers. The main table decides
 * which JSON bodies parse_manifest accepts. It also separates text that is not JSON at all from
 * JSON that breaks the manifest rules. Further cases pin down that the last of a repeated key
 * wins, and how entry_for picks one archive from a list of platform keys, with platform_keys
 * supplying that list in preference order. The last table covers the date-time syntax that
 * pub_date must follow.
 */
#include <gtest/gtest.h>

#include "shell/internal/updater.h"

namespace su = shell::updater;

namespace {

// NotJson and Invalid are kept apart so that each failing case also proves which of the two errors
// parse_manifest reports.
enum class Want { Ok, NotJson, Invalid };

// A complete per-platform entry, spliced into platforms objects beside the entry that each case
// varies.
const char* const ENTRY = R"({"url":"https://dl.example/a.tar.gz","signature":"c2ln"})";

// Puts the given text as the value of "platforms" beside a valid version and no top-level url or
// signature, so the outcome rests on that value alone; with_platforms("{}") yields
// {"version":"2026.47.0","platforms":{}}, which is accepted.
std::string with_platforms(const std::string& platforms) {
  return R"({"version":"2026.47.0","platforms":)" + platforms + "}";
}

TEST(Manifest, AcceptsAndRefusesByTheRules) {
  struct Case {
    std::string body;
    Want want;
  };
  const std::string e = ENTRY;
  // From these rows: "name" may stand in for "version", but not beside it. Version must be a
  // string that parses as SemVer once lowercase v's are stripped. A null platforms falls back to
  // the top-level url and signature. Beside an object platforms those may be null, but a bad url
  // there is still refused. Unknown keys inside an entry are ignored.
  const Case cases[] = {
      {with_platforms(R"({"linux-x86_64":)" + e + "}"), Want::Ok},
      {R"({"name":"v2026.47.0","url":"https://dl.example/a","signature":"s"})", Want::Ok},
      {R"({"version":"2026.47.0","name":"2026.47.0","url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":2026,"url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":null,"url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":"V2026.47.0","url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":"2026.47","url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":"vv2026.47.0","url":"https://dl.example/a","signature":"s"})", Want::Ok},
      // notes and pub_date
      {R"({"version":"2026.47.0","notes":null,"pub_date":null,"url":"https://dl.example/a","signature":"s"})", Want::Ok},
      {R"({"version":"2026.47.0","notes":5,"url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":"2026.47.0","pub_date":"2026-01-15T10:00:00Z","url":"https://dl.example/a","signature":"s"})", Want::Ok},
      {R"({"version":"2026.47.0","pub_date":"yesterday","url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      {R"({"version":"2026.47.0","pub_date":12,"url":"https://dl.example/a","signature":"s"})", Want::Invalid},
      // single-archive form needs both
      {R"({"version":"2026.47.0","url":"https://dl.example/a"})", Want::Invalid},
      {R"({"version":"2026.47.0","signature":"s"})", Want::Invalid},
      {R"({"version":"2026.47.0","platforms":null,"url":"https://dl.example/a","signature":"s"})", Want::Ok},
      {R"({"version":"2026.47.0","url":"not a url","signature":"s"})", Want::Invalid},
      {R"({"version":"2026.47.0","url":"https://dl.example/a","signature":7})", Want::Invalid},
      // per-platform form: every entry must be well-formed
      {with_platforms(R"({"linux-x86_64":)" + e + R"(,"darwin-x86_64":{"url":"https://dl.example/m"}})"), Want::Invalid},
      {with_platforms(R"({"linux-x86_64":)" + e + R"(,"windows-x86_64":{"url":"/relative","signature":"s"}})"), Want::Invalid},
      {with_platforms(R"({"linux-x86_64":)" + e + R"(,"other":"https://dl.example/x"})"), Want::Invalid},
      {with_platforms(R"({"linux-x86_64":{"url":"https://dl.example/a","signature":"s","extra":1}})"), Want::Ok},
      {with_platforms(R"({})"), Want::Ok},
      {with_platforms(R"([])"), Want::Invalid},
      {R"({"version":"2026.47.0","url":"relative/path","signature":"s","platforms":{}})", Want::Invalid},
      {R"({"version":"2026.47.0","url":null,"signature":null,"platforms":{}})", Want::Ok},
      // not JSON, or JSON but not an object
      {"", Want::NotJson},
      {"{", Want::NotJson},
      {"<html></html>", Want::NotJson},
      {"[1,2]", Want::Invalid},
      {"\"2026.47.0\"", Want::Invalid},
  };
  // Each row is parsed on its own, and the body is streamed into every failure message to name the
  // row.
  for (const Case& c : cases) {
    const auto m = su::parse_manifest(c.body);
    if (c.want == Want::Ok) {
      EXPECT_TRUE(m.ok()) << c.body;
    } else {
      // ASSERT rather than EXPECT, so a body that wrongly succeeds ends the test before error() is
      // read from a successful result.
      ASSERT_FALSE(m.ok()) << c.body;
      // Only bodies that fail to parse as JSON give NotJson; JSON arrays and strings reach the
      // manifest rules and give Invalid.
      EXPECT_EQ(m.error(), c.want == Want::NotJson ? su::ManifestError::NotJson : su::ManifestError::Invalid)
          << c.body;
    }
  }
}

TEST(Manifest, LastOccurrenceOfARepeatedKeyCounts) {
  const auto m = su::parse_manifest(
      R"({"version":"1.0.0","version":"v2026.47.0","url":"https://a.example/x","signature":"first","signature":"second"})");
  ASSERT_TRUE(m.ok());
  // Comparing canonical text shows that the leading v was stripped and the earlier "1.0.0"
  // discarded.
  EXPECT_EQ(su::canonical_text(m->version), "2026.47.0");
  EXPECT_EQ(m->signature, "second");
  // A repeated key whose last value is of the wrong type fails.
  EXPECT_FALSE(su::parse_manifest(R"({"version":"2026.47.0","version":1,"url":"https://a.example/x","signature":"s"})").ok());
}

// The order of the keys list decides, not the order of the JSON object: here linux-x86_64 comes
// first in the object, yet the app entry is chosen.
TEST(Manifest, ChoosesTheFirstPlatformKeyThatFindsAnEntry) {
  const std::vector<std::string> keys = {"linux-x86_64-app", "linux-x86_64"};
  const auto both = su::parse_manifest(with_platforms(
      R"({"linux-x86_64":{"url":"https://a.example/plain","signature":"p"},"linux-x86_64-app":{"url":"https://a.example/app","signature":"a"}})"));
  ASSERT_TRUE(both.ok());
  // The arrow dereferences the optional returned by entry_for, so this line relies on a match
  // being found.
  EXPECT_EQ(both->entry_for(keys)->url, "https://a.example/app");

  const auto plain = su::parse_manifest(with_platforms(R"({"linux-x86_64":{"url":"https://a.example/plain","signature":"p"}})"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->entry_for(keys)->signature, "p");

  // Keys match whole and case-sensitively; top-level url/signature beside
  // "platforms" are never used.
  const auto neither = su::parse_manifest(
      R"({"version":"2026.47.0","url":"https://a.example/top","signature":"t","platforms":{"Linux-x86_64":{"url":"https://a.example/x","signature":"x"},"linux-x86_64-app2":{"url":"https://a.example/y","signature":"y"}}})");
  ASSERT_TRUE(neither.ok());
  EXPECT_FALSE(neither->entry_for(keys).has_value());

  const auto single = su::parse_manifest(R"({"version":"2026.47.0","url":"https://a.example/top","signature":"t"})");
  ASSERT_TRUE(single.ok());
  // Without platforms, the top-level archive is returned whatever keys are asked for.
  EXPECT_EQ(single->entry_for(keys)->url, "https://a.example/top");
}

TEST(Manifest, PlatformKeysNameThisBuild) {
  // The more specific key comes first, so entry_for prefers it when a manifest offers both.
  EXPECT_EQ(su::platform_keys(), (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
}

TEST(Manifest, Rfc3339DateTimes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rows show these rules. Lowercase t and z are allowed. Fractional seconds need at least one
  // digit. Offsets need a colon and an hour below 24. Second 60 is allowed. February 29 follows
  // the century rule, refused in 1900 and allowed in 2000. Days are checked per month. A date
  // alone, a missing offset and trailing space are all refused.
  const Case cases[] = {
      {"2026-01-15T10:00:00Z", true},
      {"2026-01-15t10:00:00z", true},
      {"2026-01-15T10:00:00.123456+05:30", true},
      {"2026-01-15T10:00:00-00:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2026-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},
      {"2026-13-01T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},
      {"2026-01-15T24:00:00Z", false},
      {"2026-01-15T10:60:00Z", false},
      {"2026-01-15 10:00:00Z", false},
      {"2026-01-15T10:00:00", false},
      {"2026-01-15T10:00:00.Z", false},
      {"2026-01-15T10:00:00+0530", false},
      {"2026-01-15T10:00:00+24:00", false},
      {"2026-01-15", false},
      {"2026-01-15T10:00:00Z ", false},
      {"yesterday", false},
  };
  for (const Case& c : cases) EXPECT_EQ(su::is_rfc3339_date_time(c.text), c.ok) << c.text;
}

}  // namespace
