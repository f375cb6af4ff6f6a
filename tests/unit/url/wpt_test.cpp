// The web-platform-tests URL data (tests/data/wpt) against shell::url.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "conformance/wpt_url_cases.h"

namespace {

std::string data_file(const char* name) { return std::string(QV_SOURCE_DIR) + "/tests/data/wpt/" + name; }

std::string join(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += "\n  " + p;
  return out;
}

TEST(WptUrlTestData, EveryCaseMatchesTheStandard) {
  const auto data = wpt::load_json(data_file("urltestdata.json"));
  ASSERT_TRUE(data.has_value()) << "cannot read urltestdata.json";
  const auto cases = wpt::url_cases(*data);
  // The file holds close to nine hundred cases; far fewer means it was not
  // read the way it is meant to be.
  ASSERT_GT(cases.size(), 800u);
  std::size_t failed = 0;
  for (const auto& c : cases) {
    const auto problems = wpt::check_url_case(c);
    if (problems.empty()) continue;
    ++failed;
    ADD_FAILURE() << "case #" << c.index << " input \"" << c.input << "\" base "
                  << (c.base ? "\"" + *c.base + "\"" : std::string("null")) << join(problems);
  }
  EXPECT_EQ(failed, 0u);
}

// Hosts whose expected form comes from a newer revision of the UTS #46 data
// than the one built into libidn2 2.3.3 (Debian 12): U+1E9E now maps to
// U+00DF instead of "ss"; U+04C0, U+2F868 and U+2183 are now mapped instead
// of disallowed; U+180E and U+206B are now ignored instead of disallowed.
// Listed, not skipped: the test fails when one of them starts to pass, so
// the list shrinks with the library.
const std::set<std::string> NEWER_UTS46_DATA = {
    "look\u180Eout.net", "look\u206Bout.net", "\u04C0.com", "\U0002F868.com",
    "\u2183.com",        "\u1E9E.com",        "\u1E9E.foo.com",
};

TEST(WptToAscii, EveryHostMatchesTheStandard) {
  const auto data = wpt::load_json(data_file("toascii.json"));
  ASSERT_TRUE(data.has_value()) << "cannot read toascii.json";
  const auto cases = wpt::toascii_cases(*data);
  ASSERT_GT(cases.size(), 80u);
  std::size_t known_gaps_seen = 0;
  for (const auto& c : cases) {
    const auto problems = wpt::check_toascii_case(c);
    if (NEWER_UTS46_DATA.count(c.input) != 0) {
      ++known_gaps_seen;
      EXPECT_FALSE(problems.empty()) << "\"" << c.input << "\" now passes: drop it from NEWER_UTS46_DATA";
      continue;
    }
    if (!problems.empty()) ADD_FAILURE() << "case #" << c.index << " input \"" << c.input << "\"" << join(problems);
  }
  EXPECT_EQ(known_gaps_seen, NEWER_UTS46_DATA.size());
}

// The loader must turn a lone surrogate into U+FFFD as a browser does, and
// leave pairs and escaped backslashes alone.
TEST(WptLoader, ReplacesOnlyLoneSurrogates) {
  EXPECT_EQ(wpt::replace_lone_surrogate_escapes(R"(["a\uD800b"])"), R"(["a\uFFFDb"])");
  EXPECT_EQ(wpt::replace_lone_surrogate_escapes(R"(["\uDC00"])"), R"(["\uFFFD"])");
  EXPECT_EQ(wpt::replace_lone_surrogate_escapes(R"(["\uD83D\uDE00"])"), R"(["\uD83D\uDE00"])");
  EXPECT_EQ(wpt::replace_lone_surrogate_escapes(R"(["\\uD800"])"), R"(["\\uD800"])");
}

}  // namespace
