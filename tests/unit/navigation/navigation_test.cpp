#include "navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compiled_settings.h"
#include "shell/url.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using shell::url::Url;

// The policy's hosts, as the settings file names them.
const std::string APP(compiled_settings::RECORD.app_host);
const std::string PROVIDER(compiled_settings::RECORD.sign_in_provider_host);
const std::string GOOGLE(compiled_settings::RECORD.google_accounts_host);
const std::string APPLE(compiled_settings::RECORD.apple_id_host);
const std::string CHECKOUT(compiled_settings::RECORD.stripe_checkout_host);
const std::string BILLING(compiled_settings::RECORD.stripe_billing_host);

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

using test_support::parse;

enum class Verdict { Stay, Browser, SignIn, Block };

Verdict verdict_of(const navigation::Route& route) {
  if (std::holds_alternative<navigation::Stay>(route)) return Verdict::Stay;
  if (std::holds_alternative<navigation::Browser>(route)) return Verdict::Browser;
  if (std::holds_alternative<navigation::SignIn>(route)) return Verdict::SignIn;
  return Verdict::Block;
}

TEST(Navigation, RouteGivesEachUrlItsVerdict) {
  struct Case {
    std::string link;
    Verdict expected;
    // For a Browser verdict, the URL to open; empty means the routed URL unchanged.
    std::string opened = {};
  };
  const std::vector<Case> cases = {
      // Pages that never leave the web view.
      {"about:blank", Verdict::Stay},
      {"about:srcdoc", Verdict::Stay},
      {"data:text/html,<a href=https://example.com>x</a>", Verdict::Stay},
      {"DATA:text/plain,anything", Verdict::Stay},
      // The local origin. It has no http host alias here: nothing of ours
      // serves http://qvlocal.localhost, and every *.localhost name reaches
      // whatever a local process serves on the loopback address.
      {"qvlocal://localhost/index.html", Verdict::Stay},
      {"qvlocal://any-host/start.js", Verdict::Stay},
      {"http://qvlocal.localhost/index.html", Verdict::Browser},
      {"http://qvlocal.localhost:8080/", Verdict::Browser},
      {"http://QVLOCAL.localhost:8080/x", Verdict::Browser},
      {"http://sub.qvlocal.localhost/", Verdict::Browser},
      {"https://qvlocal.localhost/", Verdict::Browser},
      // Plain http always goes to the browser, even for the listed hosts.
      {"http://" + APP + "/doc/1", Verdict::Browser},
      {"HTTP://" + upper(APP) + "/", Verdict::Browser},
      {"http://" + GOOGLE + "/signin", Verdict::Browser},
      {"http://example.com/", Verdict::Browser},
      {"mailto:someone@example.com?subject=Hello", Verdict::Browser},
      {"MAILTO:someone@example.com", Verdict::Browser},
      // Google's sign-in starts the desktop sign-in, whatever the path.
      {"https://" + GOOGLE + "/o/oauth2/v2/auth?client_id=x", Verdict::SignIn},
      {"https://" + GOOGLE + "/", Verdict::SignIn},
      {"https://" + GOOGLE + ":444/ServiceLogin", Verdict::SignIn},
      {"HTTPS://" + upper(GOOGLE) + "/x", Verdict::SignIn},
      {"https://sub." + GOOGLE + "/", Verdict::Browser},
      // The sign-in provider: only its callback path stays.
      {"https://" + PROVIDER + "/v1/oauth_callback", Verdict::Stay},
      {"https://" + PROVIDER + "/v1/oauth_callback?code=abc&state=xyz#frag", Verdict::Stay},
      {"https://" + PROVIDER + ":8443/v1/oauth_callback", Verdict::Stay},
      {"https://" + PROVIDER + "/v1/oauth_callback/", Verdict::Browser},
      {"https://" + PROVIDER + "/v1/OAuth_Callback", Verdict::Browser},
      {"https://" + PROVIDER + "/", Verdict::Browser},
      {"https://" + PROVIDER + "/v1/oauth_callback/../oauth_callback", Verdict::Stay},
      // Payments and Apple's sign-in stay.
      {"https://" + CHECKOUT + "/c/pay/cs_test_123", Verdict::Stay},
      {"https://" + BILLING + "/p/session/live_123", Verdict::Stay},
      {"https://" + APPLE + "/auth/authorize?client_id=x", Verdict::Stay},
      {"https://sub." + CHECKOUT + "/", Verdict::Browser},
      {"https://" + BILLING + "./", Verdict::Browser},
      // The editor hand-off: the browser gets the root with the same query
      // and hash route; any other path on the app host stays.
      {"https://" + APP + "/__open-in-browser?ref=editor#/doc/42", Verdict::Browser,
       "https://" + APP + "/?ref=editor#/doc/42"},
      {"https://user:secret@" + APP + ":8443/__open-in-browser#/r", Verdict::Browser,
       "https://user:secret@" + APP + ":8443/#/r"},
      {"https://" + APP + "/__open-in-browser", Verdict::Browser, "https://" + APP + "/"},
      {"https://" + APP + "/__open-in-browser/", Verdict::Stay},
      {"https://" + APP + "/__open-in-browser/#/doc", Verdict::Stay},
      {"https://" + APP + "/__Open-In-Browser", Verdict::Stay},
      {"https://" + APP + "/", Verdict::Stay},
      {"https://" + APP + ":8443/doc/1", Verdict::Stay},
      {"HTTPS://" + upper(APP) + "/Doc", Verdict::Stay},
      // Other hosts over https: subdomains, suffixes and trailing dots differ.
      {"https://sub." + APP + "/", Verdict::Browser},
      {"https://x" + APP + "/", Verdict::Browser},
      {"https://" + APP + "./", Verdict::Browser},
      {"https://sub." + APP + "/__open-in-browser#/doc", Verdict::Browser},
      {"https://example.com/page?q=1#top", Verdict::Browser},
      // Every other scheme is refused.
      {"ws://" + APP + "/socket", Verdict::Block},
      {"wss://" + APP + "/socket", Verdict::Block},
      {"file:///etc/passwd", Verdict::Block},
      {"ftp://example.com/file", Verdict::Block},
      {"tel:+15551234567", Verdict::Block},
      {"sms:+15551234567", Verdict::Block},
      {"javascript:alert(1)", Verdict::Block},
      {"quorvantel://sign-in?code=x&challenge=y", Verdict::Block},
      {"qvlocalx://localhost/", Verdict::Block},
      {"chrome://settings", Verdict::Block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const Url url = parse(c.link);
    const navigation::Route route = navigation::route(url);
    EXPECT_EQ(verdict_of(route), c.expected);
    if (const auto* browser = std::get_if<navigation::Browser>(&route)) {
      const std::string expected = c.opened.empty() ? url.href() : c.opened;
      EXPECT_EQ(browser->url.href(), expected);
    }
  }
}

// A blob: document belongs to the origin it carries: only the app origin's
// own stay in the window; the rest cannot go to a browser and are refused.
TEST(Navigation, BlobUrlsAreJudgedByTheOriginTheyCarry) {
  const std::string APP_ORIGIN(compiled_settings::RECORD.app_origin);
  struct Case {
    std::string link;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"blob:" + APP_ORIGIN + "/7b2f2e3c-0d3f-4a52-9d2e-2f1e0b4a9c11", Verdict::Stay},
      {"blob:" + APP_ORIGIN + "/7b2f2e3c#section", Verdict::Stay},
      {"BLOB:" + upper(APP_ORIGIN) + "/7b2f2e3c", Verdict::Stay},
      // The app host under another scheme or port, or a subdomain, is
      // another origin.
      {"blob:http://" + APP + "/7b2f2e3c", Verdict::Block},
      {"blob:https://" + APP + ":8443/7b2f2e3c", Verdict::Block},
      {"blob:https://sub." + APP + "/7b2f2e3c", Verdict::Block},
      {"blob:https://" + APP + ".example.com/7b2f2e3c", Verdict::Block},
      // Hosts that the policy keeps as pages are not the app origin either.
      {"blob:https://" + CHECKOUT + "/7b2f2e3c", Verdict::Block},
      {"blob:https://" + GOOGLE + "/7b2f2e3c", Verdict::Block},
      {"blob:https://example.com/7b2f2e3c", Verdict::Block},
      // Opaque origins: a sandboxed or data: document's blobs, the local
      // origin's scheme, and text that names no origin at all.
      {"blob:null/7b2f2e3c", Verdict::Block},
      {"blob:qvlocal://localhost/7b2f2e3c", Verdict::Block},
      {"blob:data:text/html,x", Verdict::Block},
      {"blob:" + APP + "/7b2f2e3c", Verdict::Block},
      {"blob:", Verdict::Block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(verdict_of(navigation::route(parse(c.link))), c.expected);
  }
}

TEST(Navigation, MayBeAFrameForHttpAndHttpsExceptTheOpenInBrowserPath) {
  struct Case {
    std::string link;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"https://" + APP + "/__open-in-browser", false},
      {"https://" + APP + "/__open-in-browser?x=1#/doc", false},
      {"http://example.com/__open-in-browser", false},
      {"https://example.com:8443/__open-in-browser#y", false},
      {"https://" + APP + "/__open-in-browser/", true},
      {"https://" + APP + "/__OPEN-IN-BROWSER", true},
      {"https://" + APP + "/", true},
      {"https://example.com/page", true},
      {"http://example.com/", true},
      {"https://" + GOOGLE + "/signin", true},
      {"mailto:someone@example.com", false},
      {"mailto:/__open-in-browser", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      // A frame may show blobs of its own origin, whichever that is.
      {"blob:https://example.com/7b2f2e3c", true},
      {"blob:https://" + APP + "/7b2f2e3c", true},
      {"qvlocal://localhost/index.html", false},
      {"ws://example.com/", false},
      {"file:///tmp/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(navigation::may_be_a_frame(parse(c.link)), c.expected);
  }
}

TEST(Navigation, FreePathPicksTheFirstFreeNameInTheFolder) {
  const fs::path folder = "/home/someone/Downloads";
  struct Case {
    std::string name;
    fs::path suggested;
    std::set<std::string> taken;  // file names in `folder`
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"free at once", "/home/someone/Downloads/report.pdf", {}, "report.pdf"},
      {"counter before the extension", "report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"counter before the last dot", "archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"no dot", "README", {}, "README"},
      {"no dot, taken", "README", {"README"}, "README (1)"},
      {"leading dot only is all stem", ".env", {".env"}, ".env (1)"},
      {"two leading dots split at the last", "..env", {"..env"}, ". (1).env"},
      {"trailing dot stays after the counter", "notes.", {"notes."}, "notes (1)."},
      {"two digit counter", "a.txt",
       {"a.txt", "a (1).txt", "a (2).txt", "a (3).txt", "a (4).txt", "a (5).txt", "a (6).txt", "a (7).txt",
        "a (8).txt", "a (9).txt"},
       "a (10).txt"},
      {"unrelated names do not count", "a.txt", {"a (1).txt", "b.txt"}, "a.txt"},
      // Only the last component counts: the file lands in the folder itself.
      {"another folder", "/tmp/elsewhere/report.pdf", {}, "report.pdf"},
      {"folder parts in the name", "../../etc/cron.d/job", {}, "job"},
      {"trailing separator", "/tmp/photos/", {}, "photos"},
      {"trailing dot component", "/tmp/photos/.", {}, "photos"},
      // No final file name.
      {"empty", "", {}, "download"},
      {"empty, taken", "", {"download", "download (1)"}, "download (2)"},
      {"root", "/", {}, "download"},
      {"dot", ".", {}, "download"},
      {"parent", "..", {"download"}, "download (1)"},
      {"ends in parent", "/tmp/x/..", {}, "download"},
      // Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed sequence.
      {"valid UTF-8 is kept", "R\xC3\xA9sum\xC3\xA9.pdf", {}, "R\xC3\xA9sum\xC3\xA9.pdf"},
      {"Latin-1 byte", "caf\xE9.txt", {}, "caf\xEF\xBF\xBD.txt"},
      {"truncated four-byte sequence", "x\xF0\x9F\x98.pdf", {}, "x\xEF\xBF\xBD.pdf"},
      {"broken sequence resumes at the breaking byte", "a\xC3(.txt", {}, "a\xEF\xBF\xBD(.txt"},
      {"surrogate encoding", "\xED\xA0\x80.txt", {}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"overlong encoding", "\xC0\xAF.txt", {}, "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"invalid byte in the extension", "x.\xFF", {"x.\xEF\xBF\xBD"}, "x (1).\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> asked;
    const auto taken = [&](const fs::path& candidate) {
      asked.push_back(candidate);
      return candidate.parent_path() == folder && c.taken.count(candidate.filename().string()) > 0;
    };
    const auto result = navigation::free_path(folder, c.suggested, taken);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, folder / c.expected);
    // Every candidate lies directly in the folder, and the search stops at
    // the first free one.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), *result);
    for (const auto& candidate : asked) {
      EXPECT_EQ(candidate.parent_path(), folder) << candidate;
    }
  }
}

TEST(Navigation, FreePathAsksInCounterOrder) {
  std::vector<std::string> asked;
  const auto result = navigation::free_path("/d", "report.pdf", [&](const fs::path& candidate) {
    asked.push_back(candidate.string());
    return asked.size() < 4;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"/d/report.pdf", "/d/report (1).pdf", "/d/report (2).pdf",
                                             "/d/report (3).pdf"}));
  EXPECT_EQ(result, fs::path("/d/report (3).pdf"));
}

TEST(Navigation, FreePathStopsAtTheTopOfTheCounterRange) {
  std::vector<std::string> asked;
  const auto all_taken = [&](const fs::path& candidate) {
    asked.push_back(candidate.filename().string());
    return true;
  };
  EXPECT_EQ(navigation::free_path_from_for_testing("/d", "a.txt", all_taken, INT_MAX - 1), std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"a (2147483646).txt", "a (2147483647).txt"}));

  const auto last_free = [](const fs::path& candidate) { return candidate.filename() != "a (2147483647).txt"; };
  EXPECT_EQ(navigation::free_path_from_for_testing("/d", "a.txt", last_free, INT_MAX - 1),
            fs::path("/d/a (2147483647).txt"));
}

}  // namespace
