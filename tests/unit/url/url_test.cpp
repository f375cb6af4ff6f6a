// What the app relies on from shell::url beyond the web-platform-tests data:
// the components that the navigation policy and the sign-in compare byte for
// byte, with_root_path, and the form-urlencoded and percent-decoding helpers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/url.h"

namespace {

using shell::url::HostKind;
using shell::url::Url;

Url parse_ok(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url.ok()) << "failed to parse \"" << input << "\"";
  return url.ok() ? std::move(url).value() : Url();
}

TEST(UrlComponents, SpecialSchemeAndHostArriveLowercasePathKeepsCase) {
  const Url url = parse_ok("HTTPS://App.Example.COM/Some/Path?Q=1#Frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host(), "app.example.com");
  EXPECT_EQ(url.host_kind(), HostKind::Domain);
  EXPECT_EQ(url.path(), "/Some/Path");
  EXPECT_EQ(url.query(), "Q=1");
  EXPECT_EQ(url.fragment(), "Frag");
  EXPECT_EQ(url.href(), "https://app.example.com/Some/Path?Q=1#Frag");
  EXPECT_EQ(url.href(/*exclude_fragment=*/true), "https://app.example.com/Some/Path?Q=1");
}

TEST(UrlComponents, NonSpecialSchemeKeepsItsHostAsWritten) {
  const Url url = parse_ok("Quorvantel://Sign-In?x");
  EXPECT_EQ(url.scheme(), "quorvantel");
  EXPECT_FALSE(url.is_special());
  EXPECT_EQ(url.host(), "Sign-In");
  EXPECT_EQ(url.host_kind(), HostKind::Opaque);
  EXPECT_TRUE(url.path_segments().empty());
  EXPECT_EQ(url.path(), "");
  EXPECT_EQ(url.query(), "x");
  EXPECT_EQ(url.fragment(), std::nullopt);
  EXPECT_EQ(url.href(), "quorvantel://Sign-In?x");
  EXPECT_EQ(url.origin(), "null");
}

TEST(UrlComponents, NullEmptyAndAddressHostsAreTold) {
  struct Case {
    const char* input;
    std::optional<std::string> host;
    std::optional<HostKind> kind;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", std::nullopt, std::nullopt},
      {"file:///C:/dir/file", "", HostKind::Empty},
      {"file://localhost/etc", "", HostKind::Empty},
      {"sc://", "", HostKind::Empty},
      {"http://0x7f.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://4294967295/", "255.255.255.255", HostKind::Ipv4},
      {"http://[0:0::1]/", "[::1]", HostKind::Ipv6},
      // The first of two equally long zero runs is the one compressed.
      {"http://[1:0:0:2:0:0:3:0]/", "[1::2:0:0:3:0]", HostKind::Ipv6},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]", HostKind::Ipv6},
  };
  for (const Case& c : cases) {
    const Url url = parse_ok(c.input);
    EXPECT_EQ(url.host(), c.host) << c.input;
    EXPECT_EQ(url.host_kind(), c.kind) << c.input;
  }
  EXPECT_TRUE(parse_ok("mailto:someone@example.com").has_opaque_path());
}

TEST(UrlComponents, DefaultPortIsNullOtherPortsAreKept) {
  EXPECT_EQ(parse_ok("https://a.example:443/").port(), std::nullopt);
  EXPECT_EQ(parse_ok("http://a.example:0080/").port(), std::nullopt);
  const Url url = parse_ok("https://a.example:8443/");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_getter(), "8443");
  EXPECT_EQ(url.host_getter(), "a.example:8443");
  EXPECT_EQ(url.origin(), "https://a.example:8443");
  EXPECT_EQ(parse_ok("quorvantel://x:443/").port(), 443);
}

TEST(UrlComponents, DotSegmentsIncludingPercentEncodedOnesAreResolved) {
  const Url url = parse_ok("https://a.example/%2e/b/.%2E/c/%2E%2e/d/.");
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"d", ""}));
  EXPECT_EQ(url.href(), "https://a.example/d/");
}

TEST(UrlComponents, RelativeReferencesResolveAgainstTheBase) {
  const Url base = parse_ok("https://user@a.example:8443/b/x/y?old#frag");
  EXPECT_EQ(parse_ok("../c?d", &base).href(), "https://user@a.example:8443/b/c?d");
  EXPECT_EQ(parse_ok("?n", &base).href(), "https://user@a.example:8443/b/x/y?n");
  EXPECT_EQ(parse_ok("#f", &base).href(), "https://user@a.example:8443/b/x/y?old#f");
  EXPECT_EQ(parse_ok("//other.example/p", &base).href(), "https://other.example/p");
  EXPECT_EQ(parse_ok("index.html", &base).href(), "https://user@a.example:8443/b/x/index.html");
}

TEST(UrlComponents, InvalidInputsFail) {
  const Url base = parse_ok("mailto:x@example.com");
  for (const char* input : {"", "quorvantel", "https://exa mple.com/", "http://[::1/", "http://a:65536/",
                            "http://a:8x/", "https://", "http://1.2.3.256/", "http://%25/", "http://a@/",
                            "https://xn--a.\xC3\x9F/"}) {
    EXPECT_FALSE(Url::parse(input).ok()) << input;
  }
  // A base with an opaque path takes only a fragment.
  EXPECT_FALSE(Url::parse("x", &base).ok());
  EXPECT_EQ(parse_ok("#y", &base).href(), "mailto:x@example.com#y");
}

TEST(UrlComponents, IllFormedUtf8IsReadAsReplacementCharacters) {
  const Url url = parse_ok("https://a.example/\xFF?\xC3#\xE2\x82");
  EXPECT_EQ(url.path(), "/%EF%BF%BD");
  EXPECT_EQ(url.query(), "%EF%BF%BD");
  EXPECT_EQ(url.fragment(), "%EF%BF%BD");
}

TEST(UrlWithRootPath, ReplacesOnlyThePath) {
  const Url url = parse_ok("https://user:secret@app.example.com:8443/__open-in-browser/x?q=1&r=2#/route?a");
  const Url root = url.with_root_path();
  EXPECT_EQ(root.href(), "https://user:secret@app.example.com:8443/?q=1&r=2#/route?a");
  EXPECT_EQ(root.scheme(), url.scheme());
  EXPECT_EQ(root.username(), "user");
  EXPECT_EQ(root.password(), "secret");
  EXPECT_EQ(root.host(), url.host());
  EXPECT_EQ(root.port(), 8443);
  EXPECT_EQ(root.path_segments(), std::vector<std::string>{""});
  EXPECT_EQ(root.query(), url.query());
  EXPECT_EQ(root.fragment(), url.fragment());
  // The original is untouched, and the result reads back the same.
  EXPECT_EQ(url.path(), "/__open-in-browser/x");
  EXPECT_EQ(parse_ok(root.href()), root);
}

TEST(UrlWithRootPath, KeepsAbsentQueryAndFragmentAbsent) {
  const Url root = parse_ok("http://a.example/deep/path").with_root_path();
  EXPECT_EQ(root.href(), "http://a.example/");
  EXPECT_EQ(root.query(), std::nullopt);
  EXPECT_EQ(root.fragment(), std::nullopt);
}

TEST(FormUrlencoded, ParsesAsTheStandardSays) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> cases[] = {
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"+", {{" ", ""}}},
      {"%41", {{"A", ""}}},
      {"", {}},
      {"&&&", {}},
      {"=", {{"", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"code=abc%20def&state=x%26y", {{"code", "abc def"}, {"state", "x&y"}}},
      // Invalid UTF-8 after decoding becomes U+FFFD, one per maximal subpart.
      {"%FF=%C3", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
      {"n=%E2%82%41", {{"n", "\xEF\xBF\xBD" "A"}}},
      {"n=%C3%A9", {{"n", "\xC3\xA9"}}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(shell::url::parse_form_urlencoded(input), expected) << input;
  }
}

TEST(PercentDecode, DecodesBytesAndLeavesBrokenEscapes) {
  EXPECT_EQ(shell::url::percent_decode("%41%2f%FF%00"), std::string("A/\xFF\0", 4));
  EXPECT_EQ(shell::url::percent_decode("%G1%4%"), "%G1%4%");
  EXPECT_EQ(shell::url::percent_decode("a+b"), "a+b");
}

TEST(DomainToAscii, AppliesUts46WithTheUrlStandardsFlags) {
  const std::pair<const char*, const char*> ok[] = {
      {"B\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"EXAMPLE.com", "example.com"},
      {"-x.\xC3\x9F", "-x.xn--zca"},            // CheckHyphens false
      {"ab--c.\xC3\x9F", "ab--c.xn--zca"},
      {"\xE2\x98\x83.net", "xn--n3h.net"},     // valid in UTS #46, not in IDNA2008
      {"a\xE2\x80\xA0--", "xn--a---kp0a"},     // both at once
      {"x.-\xE0\xB7\x8A", "x.xn----ptf"},       // a combining mark after a leading hyphen
      {"\xEF\xBC\xA1\xE3\x80\x82" "b", "a.b"}, // full-width letter and ideographic full stop
  };
  for (const auto& [input, expected] : ok) {
    const auto result = shell::url::domain_to_ascii(input);
    ASSERT_TRUE(result.ok()) << input;
    EXPECT_EQ(*result, expected) << input;
  }
  for (const char* input : {"", "\xC2\xAD", "\xE2\x80\x8D.example", "\xD9\x8A" "a", "\xEF\xBF\xBD.com",
                            "xn--a.\xC3\x9F", "x.\xE0\xB7\x8A-"}) {
    EXPECT_FALSE(shell::url::domain_to_ascii(input).ok()) << input;
  }
}

}  // namespace
