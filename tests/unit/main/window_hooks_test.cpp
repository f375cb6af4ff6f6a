// The main window's hooks: the policy's verdicts applied to navigations,
// committed page loads and new-window requests, and the downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "main_fixture.h"
#include "window_hooks.h"

namespace main_::testing {
namespace {

namespace fs = std::filesystem;
using shell::PageLoadEvent;
using Strings = std::vector<std::string>;

class WindowHooks : public MainWindowTest {
 protected:
  // What the browser got since it had `before` URLs: one URL for each of
  // `prefixes`, in order, each starting with its prefix.
  void expect_opened_since(std::size_t before, const Strings& prefixes) {
    const auto opened = app->opened_urls();
    ASSERT_EQ(opened.size() - before, prefixes.size());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      EXPECT_EQ(opened[before + i].rfind(prefixes[i], 0), 0u) << opened[before + i];
    }
  }
};

struct NavigationRow {
  const char* url;
  bool allowed;
  Strings opened;
};

TEST_F(WindowHooks, NavigationFollowsTheVerdict) {
  const NavigationRow rows[] = {
      {"https://app.quorvantel.io/projects/1", true, {}},
      {"qvlocal://localhost/index.html", true, {}},
      {"about:blank", true, {}},
      // Sign-in pages load; the page-load hook acts on them once committed.
      {"https://accounts.google.com/o/oauth2/v2/auth?x=1", true, {}},
      // May be a frame of the app page: let it start, hand over at commit.
      {"https://example.com/page", true, {}},
      {"http://example.com/", true, {}},
      {"mailto:someone@example.com", false, {"mailto:someone@example.com"}},
      // The editor hand-off: the browser gets the app origin's root with the
      // route, the window keeps its page.
      {"https://app.quorvantel.io/__open-in-browser?v=2#/edit/abc/open", false,
       {"https://app.quorvantel.io/?v=2#/edit/abc/open"}},
      {"https://elsewhere.example/__open-in-browser#x", false, {"https://elsewhere.example/__open-in-browser#x"}},
      {"tel:+15550100", false, {}},
      {"quorvantel://sign-in?code=x", false, {}},
      {"file:///etc/passwd", false, {}},
      // A frame may show its own origin's blobs; the main frame's document
      // is judged when its response arrives.
      {"blob:https://example.com/7b2f2e3c", true, {}},
      {"blob:https://app.quorvantel.io/7b2f2e3c", true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    window->fire_user_action();  // each link is one that the user clicked
    const auto before = app->opened_urls().size();
    EXPECT_EQ(window->fire_navigation(row.url), row.allowed);
    const auto opened = app->opened_urls();
    EXPECT_EQ(Strings(opened.begin() + static_cast<long>(before), opened.end()), row.opened);
  }
  // Navigations never run scripts or touch the window.
  EXPECT_TRUE(window->scripts_run.empty());
  EXPECT_FALSE(window->visible);
}

TEST_F(WindowHooks, MailtoIsRefusedEvenWhenNoHandlerTakesIt) {
  app->fail_system_open = true;
  EXPECT_FALSE(window->fire_navigation("mailto:someone@example.com"));
  EXPECT_EQ(app->opened_urls(), Strings{"mailto:someone@example.com"});
  // Nothing committed, so nothing goes back.
  EXPECT_TRUE(window->scripts_run.empty());
}

struct ResponseRow {
  const char* url;
  bool commits;
  Strings opened;  // a prefix of what the browser gets
};

// The main frame's document is judged before it commits: what the policy
// does not keep is dropped and handed over, and the window, which keeps
// its page, is not touched at all.
TEST_F(WindowHooks, ResponsesThePolicyDoesNotKeepNeverCommitAndAreHandedOver) {
  const ResponseRow rows[] = {
      {"qvlocal://localhost/index.html", true, {}},
      {"https://app.quorvantel.io/projects/1", true, {}},
      {"https://checkout.stripe.com/pay/x", true, {}},
      {"https://appleid.apple.com/auth", true, {}},
      {"about:blank", true, {}},
      {"data:text/html,x", true, {}},
      {"blob:https://app.quorvantel.io/7b2f2e3c", true, {}},
      {"https://example.com/article?id=1#top", false, {"https://example.com/article?id=1#top"}},
      {"http://example.com/", false, {"http://example.com/"}},
      {"http://app.quorvantel.io/", false, {"http://app.quorvantel.io/"}},
      {"https://app.quorvantel.io/__open-in-browser#/edit/abc/open", false,
       {"https://app.quorvantel.io/#/edit/abc/open"}},
      // The sign-in starts: the browser gets the desktop sign-in page.
      {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x", false,
       {"https://app.quorvantel.io/desktop-sign-in?challenge="}},
      // Refused, and nothing to hand over.
      {"blob:https://example.com/7b2f2e3c", false, {}},
      {"blob:null/7b2f2e3c", false, {}},
      {"tel:+15550100", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    window->fire_user_action();
    const auto before = app->opened_urls().size();
    EXPECT_EQ(window->fire_response(row.url), row.commits);
    expect_opened_since(before, row.opened);
  }
  EXPECT_TRUE(window->calls.empty());
  EXPECT_FALSE(window->visible);
}

struct FailedRow {
  const char* url;
  Strings opened;  // a prefix of what the browser gets
};

// A load that failed before any answer never reached the response decision:
// it is handed over as if its answer had arrived, and the window, which
// still shows its page, is not touched.
TEST_F(WindowHooks, LoadsThatFailBeforeAnyAnswerAreHandedOverOnce) {
  const FailedRow rows[] = {
      {"https://unserved.example/page", {"https://unserved.example/page"}},
      {"http://example.com:8443/", {"http://example.com:8443/"}},
      {"https://accounts.google.com/signin", {"https://app.quorvantel.io/desktop-sign-in?challenge="}},
      // A failed page that the policy keeps stays as it is: no page, no
      // hand-over.
      {"https://app.quorvantel.io/projects/1", {}},
      {"qvlocal://localhost/index.html", {}},
      {"blob:https://example.com/7b2f2e3c", {}},
      {"tel:+15550100", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    window->fire_user_action();
    const auto before = app->opened_urls().size();
    window->fire_load_failed(row.url);
    expect_opened_since(before, row.opened);
  }
  EXPECT_TRUE(window->calls.empty());
}

// A page that keeps asking for the same off-site URL (a refresh that
// forwards, a failing load retried, a commit that slipped through) opens
// it once; other links in between still reach the browser.
TEST_F(WindowHooks, TheSameUrlReachesTheBrowserOnceWhicheverHookHandsItOver) {
  const std::string forwarded = "https://example.com/landing";
  EXPECT_FALSE(window->fire_response(forwarded));
  EXPECT_FALSE(window->fire_response(forwarded));
  // The user's own clicks do not let it through again either.
  window->fire_user_action();
  window->fire_load_failed(forwarded);
  window->fire_new_window(forwarded);
  window->fire_user_action();
  EXPECT_TRUE(window->fire_navigation("mailto:someone@example.com") == false);
  window->fire_user_action();
  EXPECT_FALSE(window->fire_response("https://example.com/other"));
  window->fire_page_load("https://app.quorvantel.io/", PageLoadEvent::Started);
  window->fire_user_action();
  window->fire_page_load(forwarded, PageLoadEvent::Started);
  window->fire_user_action();
  EXPECT_FALSE(window->fire_response(forwarded + "?again"));
  EXPECT_EQ(app->opened_urls(), (Strings{forwarded, "mailto:someone@example.com", "https://example.com/other",
                                         forwarded + "?again"}));
  // The page that committed all the same is still left.
  ASSERT_EQ(window->page_leaves.size(), 1u);
  EXPECT_EQ(window->page_leaves[0].fallback, "https://app.quorvantel.io/");
}

TEST(RecentHandOffs, AUrlIsAdmittedAgainOnlyOnceItsSpanHasPassed) {
  RecentHandOffs recent;
  const sign_in::Instant t0{std::chrono::hours(5)};
  const std::string a = "https://example.com/a";
  const std::string b = "https://example.com/b";
  EXPECT_TRUE(recent.admit(a, t0));
  EXPECT_FALSE(recent.admit(a, t0));
  EXPECT_FALSE(recent.admit(a, t0 + SAME_URL_SPAN - std::chrono::milliseconds(1)));
  // Another URL is never held back by the first.
  EXPECT_TRUE(recent.admit(b, t0 + std::chrono::seconds(1)));
  // A refused repeat does not renew the span; the admitted one does.
  EXPECT_TRUE(recent.admit(a, t0 + SAME_URL_SPAN));
  EXPECT_FALSE(recent.admit(b, t0 + SAME_URL_SPAN));
  EXPECT_FALSE(recent.admit(a, t0 + SAME_URL_SPAN + std::chrono::milliseconds(999)));
  EXPECT_TRUE(recent.admit(b, t0 + SAME_URL_SPAN + std::chrono::seconds(1)));
  EXPECT_FALSE(recent.admit(a, t0 + 2 * SAME_URL_SPAN - std::chrono::milliseconds(1)));
}

// One step of a window's life, on the pace's own clock: the user presses a
// key or a button, or a hook hands a URL over.
struct PaceStep {
  int at_ms;
  const char* href;  // null: the user acted
  bool goes = false;
};

TEST(HandOffPace, EachPressAnswersForOneHandOffAndOthersWaitForTheSpan) {
  const char* a = "https://example.com/a";
  const char* b = "https://example.com/b";
  const char* c = "https://example.com/c";
  const char* d = "https://example.com/d";
  const char* e = "https://example.com/e";
  const PaceStep steps[] = {
      // The first hand-off of all goes, prompted or not.
      {0, a, true},
      // Another URL with no action of the user's since: held back, and a
      // held-back one does not count as handed over.
      {400, b, false},
      {2999, c, false},
      // The span after the last one that went has passed.
      {3000, b, true},
      // A press in the window lets the next hand-off go at once, whatever
      // its URL ...
      {3100, nullptr},
      {3100, c, true},
      // ... but only that one: the press is used up.
      {3200, d, false},
      // The same URL within its span never goes again, not even after a
      // press; the press stays for the next hand-off.
      {3300, nullptr},
      {3300, c, false},
      {3400, d, true},
      // Two presses answer for two hand-offs, however late they come ...
      {3500, nullptr},
      {3600, nullptr},
      {3700, "https://example.com/f", true},
      {3800, "https://example.com/g", true},
      // ... and for no third.
      {3900, e, false},
      // A press answers only within the span after it: the second of these
      // is too old for the hand-off at 13150, which waits for the span
      // after the last one that went.
      {10000, nullptr},
      {10100, nullptr},
      {10200, e, true},
      {13150, d, false},
      {13200, d, true},
  };
  HandOffPace pace;
  const sign_in::Instant t0{std::chrono::hours(5)};
  for (const auto& step : steps) {
    const auto now = t0 + std::chrono::milliseconds(step.at_ms);
    if (!step.href) {
      pace.user_acted(now);
      continue;
    }
    SCOPED_TRACE(std::to_string(step.at_ms) + " ms " + step.href);
    EXPECT_EQ(pace.admit(step.href, now), step.goes);
  }
}

// The hand-offs that went, in milliseconds after t0, when `hand_offs` are
// asked for at those times and the user acted at `actions` (an action at the
// same time as a hand-off comes first).
std::vector<int> went_at(const std::vector<int>& hand_offs, const std::vector<int>& actions) {
  HandOffPace pace;
  const sign_in::Instant t0{std::chrono::hours(5)};
  std::vector<int> went;
  std::size_t next_action = 0;
  for (std::size_t i = 0; i < hand_offs.size(); ++i) {
    while (next_action < actions.size() && actions[next_action] <= hand_offs[i]) {
      pace.user_acted(t0 + std::chrono::milliseconds(actions[next_action]));
      ++next_action;
    }
    const std::string href = "https://elsewhere.example/" + std::to_string(i);
    if (pace.admit(href, t0 + std::chrono::milliseconds(hand_offs[i]))) went.push_back(hand_offs[i]);
  }
  return went;
}

TEST(HandOffPace, OneClickInAFrameThatNavigatesTheTopEvery400MsOpensAFewPagesIn15Seconds) {
  std::vector<int> navigations;
  for (int t = 400; t <= 15000; t += 400) navigations.push_back(t);
  // The click lets the first go; after that one per span at the most.
  const auto went = went_at(navigations, {0});
  EXPECT_EQ(went, (std::vector<int>{400, 3600, 6800, 10000, 13200}));
  EXPECT_LE(went.size(), 6u);
}

TEST(HandOffPace, FourClicksOnFourLinksInQuickSuccessionAllGo) {
  // Each click brings its hand-off 100 ms later, 0.6 s apart.
  EXPECT_EQ(went_at({100, 700, 1300, 1900}, {0, 600, 1200, 1800}), (std::vector<int>{100, 700, 1300, 1900}));
  // Pages that answer only after the last click still go, one per click.
  EXPECT_EQ(went_at({1900, 1950, 2000, 2050}, {0, 600, 1200, 1800}), (std::vector<int>{1900, 1950, 2000, 2050}));
  // Without the clicks, the same page could open only the first.
  EXPECT_EQ(went_at({100, 700, 1300, 1900}, {}), (std::vector<int>{100}));
}

// The user's presses reach the hand-offs through the window's hook, and
// every hook that hands over shares one pace.
TEST_F(WindowHooks, AHandOffThatNoUserActionBroughtAboutWaitsItsTurn) {
  EXPECT_FALSE(window->fire_response("https://example.com/first"));
  EXPECT_FALSE(window->fire_response("https://example.com/second"));
  window->fire_load_failed("https://example.com/third");
  window->fire_new_window("https://example.com/fourth");
  EXPECT_FALSE(window->fire_navigation("mailto:someone@example.com"));
  window->fire_page_load("https://example.com/fifth", PageLoadEvent::Started);
  EXPECT_EQ(app->opened_urls(), Strings{"https://example.com/first"});
  // The page left all the same.
  EXPECT_EQ(window->page_leaves.size(), 1u);

  window->fire_user_action();
  window->fire_new_window("https://example.com/clicked");
  EXPECT_FALSE(window->fire_response("https://example.com/after"));
  EXPECT_EQ(app->opened_urls(), (Strings{"https://example.com/first", "https://example.com/clicked"}));

  // The desktop sign-in keeps its own span and leaves this one alone.
  EXPECT_FALSE(window->fire_response("https://accounts.google.com/o/oauth2/v2/auth"));
  ASSERT_EQ(app->opened_urls().size(), 3u);
  EXPECT_EQ(app->opened_urls()[2].rfind("https://app.quorvantel.io/desktop-sign-in?challenge=", 0), 0u);
  window->fire_user_action();
  EXPECT_FALSE(window->fire_response("https://example.com/clicked-again"));
  EXPECT_EQ(app->opened_urls().back(), "https://example.com/clicked-again");
}

struct ChallengeRow {
  const char* origin;
  bool prompt;
};

TEST_F(WindowHooks, OnlyServersOfPagesTheWindowKeepsMayAskForCredentials) {
  const ChallengeRow rows[] = {
      {"https://app.quorvantel.io/", true},
      {"https://app.quorvantel.io:8443/", true},
      {"https://checkout.stripe.com/", true},
      {"https://billing.stripe.com/", true},
      {"https://appleid.apple.com/", true},
      // Hosts whose pages go to the browser, start the sign-in or are
      // refused: their challenges get no prompt over the application.
      {"http://app.quorvantel.io/", false},
      {"https://evil.app.quorvantel.io/", false},
      {"https://example.com/", false},
      {"https://auth.quorvantel.io/", false},
      {"https://accounts.google.com/", false},
      {"ftp://app.quorvantel.io/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    EXPECT_EQ(window->fire_authentication(row.origin), row.prompt);
  }
  EXPECT_TRUE(app->opened_urls().empty());
  EXPECT_TRUE(window->calls.empty());
}

struct StartedRow {
  const char* url;
  Strings opened;
  // The page the window falls back to when it leaves this one; none: it stays.
  const char* leaves_for;
};

TEST_F(WindowHooks, CommittedPagesHandedElsewhereAreLeftNativelyAfterTheBrowserHasThem) {
  const StartedRow rows[] = {
      // Nothing was kept yet: the window falls back to a blank page.
      {"https://example.com/first", {"https://example.com/first"}, "about:blank"},
      {"qvlocal://localhost/index.html", {}, nullptr},
      {"https://example.com/article?id=1#top", {"https://example.com/article?id=1#top"},
       "qvlocal://localhost/index.html"},
      {"https://app.quorvantel.io/projects/1", {}, nullptr},
      {"http://example.com/", {"http://example.com/"}, "https://app.quorvantel.io/projects/1"},
      // A page that the policy keeps becomes the one to fall back to.
      {"https://checkout.stripe.com/pay/x", {}, nullptr},
      {"https://app.quorvantel.io/__open-in-browser#/edit/abc/open", {"https://app.quorvantel.io/#/edit/abc/open"},
       "https://checkout.stripe.com/pay/x"},
      // The local origin has no http alias: such a page is another host's.
      {"http://qvlocal.localhost:8080/", {"http://qvlocal.localhost:8080/"}, "https://checkout.stripe.com/pay/x"},
      // A page that the policy refuses and that committed all the same is
      // left too, with nothing handed over, and is never a page to fall
      // back to; the app origin's own blob: documents are kept.
      {"tel:+15550100", {}, "https://checkout.stripe.com/pay/x"},
      {"blob:https://example.com/7b2f2e3c", {}, "https://checkout.stripe.com/pay/x"},
      {"blob:https://app.quorvantel.io/7b2f2e3c", {}, nullptr},
      {"https://example.org/", {"https://example.org/"}, "blob:https://app.quorvantel.io/7b2f2e3c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    window->fire_user_action();
    const auto opened_before = app->opened_urls().size();
    const auto leaves_before = window->page_leaves.size();
    window->fire_page_load(row.url, PageLoadEvent::Started);
    const auto opened = app->opened_urls();
    EXPECT_EQ(Strings(opened.begin() + static_cast<long>(opened_before), opened.end()), row.opened);
    if (!row.leaves_for) {
      EXPECT_EQ(window->page_leaves.size(), leaves_before);
      continue;
    }
    ASSERT_EQ(window->page_leaves.size(), leaves_before + 1);
    EXPECT_EQ(window->page_leaves.back().fallback, row.leaves_for);
    // The browser has the page before the window leaves it.
    EXPECT_EQ(window->page_leaves.back().urls_opened_before, opened.size());
  }
  // The page is never asked to leave by a script of its own.
  EXPECT_TRUE(window->scripts_run.empty());
}

TEST_F(WindowHooks, AHandedOffPageIsLeftWhateverBecameOfTheBrowser) {
  window->fire_page_load("https://app.quorvantel.io/", PageLoadEvent::Started);
  app->fail_system_open = true;
  window->fire_page_load("https://example.com/", PageLoadEvent::Started);
  ASSERT_EQ(window->page_leaves.size(), 1u);
  EXPECT_EQ(window->page_leaves[0].fallback, "https://app.quorvantel.io/");
  // A leave that fails is dropped as well; the next page is still handed over.
  window->failing.insert("leave_committed_page");
  window->fire_user_action();
  window->fire_page_load("https://example.org/", PageLoadEvent::Started);
  EXPECT_EQ(app->opened_urls(), (Strings{"https://example.com/", "https://example.org/"}));
  EXPECT_EQ(window->page_leaves.size(), 1u);
}

TEST_F(WindowHooks, GoogleSignInPageStartsTheDesktopSignInAndIsLeftEachTime) {
  window->fire_page_load("https://app.quorvantel.io/login", PageLoadEvent::Started);
  window->fire_page_load("https://accounts.google.com/o/oauth2/v2/auth?client_id=x", PageLoadEvent::Started);
  auto opened = app->opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("https://app.quorvantel.io/desktop-sign-in?challenge=", 0), 0u) << opened[0];
  ASSERT_EQ(window->page_leaves.size(), 1u);
  EXPECT_EQ(window->page_leaves[0].urls_opened_before, 1u);

  // A second commit right after: the start is ignored, the page is still left.
  window->fire_page_load("https://accounts.google.com/signin", PageLoadEvent::Started);
  EXPECT_EQ(app->opened_urls().size(), 1u);
  ASSERT_EQ(window->page_leaves.size(), 2u);
  EXPECT_EQ(window->page_leaves[1].fallback, "https://app.quorvantel.io/login");
  EXPECT_TRUE(window->scripts_run.empty());
}

TEST_F(WindowHooks, FinishedEventsNeitherLeaveNorKeepAPage) {
  window->fire_page_load("https://app.quorvantel.io/", PageLoadEvent::Started);
  window->fire_page_load("https://app.quorvantel.io/other", PageLoadEvent::Finished);
  window->fire_page_load("https://example.com/", PageLoadEvent::Finished);
  EXPECT_TRUE(window->page_leaves.empty());
  window->fire_page_load("https://example.com/", PageLoadEvent::Started);
  ASSERT_EQ(window->page_leaves.size(), 1u);
  EXPECT_EQ(window->page_leaves[0].fallback, "https://app.quorvantel.io/");
}

TEST_F(WindowHooks, FinishedEventsRunNothingButAWaitingHandOver) {
  for (const char* url : {"https://app.quorvantel.io/desktop-sign-in/finish", "https://example.com/",
                          "https://accounts.google.com/"}) {
    window->fire_page_load(url, PageLoadEvent::Finished);
  }
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(app->opened_urls().empty());
}

struct NewWindowRow {
  const char* url;
  Strings opened;
};

TEST_F(WindowHooks, NewWindowsAreAlwaysRefusedAndTheRequestedUrlGoesToTheBrowser) {
  const NewWindowRow rows[] = {
      // An app page asked for as a window opens in the browser, not here.
      {"https://app.quorvantel.io/docs/1", {"https://app.quorvantel.io/docs/1"}},
      {"https://example.com/x?y#z", {"https://example.com/x?y#z"}},
      {"mailto:someone@example.com", {"mailto:someone@example.com"}},
      // The requested URL itself, never the rewritten root.
      {"https://app.quorvantel.io/__open-in-browser#/edit/abc/open",
       {"https://app.quorvantel.io/__open-in-browser#/edit/abc/open"}},
      // No desktop sign-in from a new-window request, no blocked scheme.
      {"https://accounts.google.com/o/oauth2/v2/auth", {}},
      {"tel:+15550100", {}},
      {"javascript:alert(1)", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    window->fire_user_action();
    const auto before = app->opened_urls().size();
    window->fire_new_window(row.url);
    const auto opened = app->opened_urls();
    EXPECT_EQ(Strings(opened.begin() + static_cast<long>(before), opened.end()), row.opened);
  }
  EXPECT_TRUE(window->calls.empty());
  EXPECT_EQ(app->find_window("main"), window);
  EXPECT_TRUE(app->opened_urls().size() == 4u);
}

// Downloads land directly in a Downloads folder of the test's own.
class Downloads : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    app->downloads_ = folder.path();
  }
  void touch(const fs::path& name) { std::ofstream(folder.path() / name) << "x"; }
  std::pair<bool, fs::path> request(const fs::path& proposed) {
    return window->fire_download_requested("https://app.quorvantel.io/export", proposed);
  }
  TempFolder folder;
};

struct NameRow {
  const char* proposed;
  std::vector<const char*> existing;
  const char* chosen;
};

TEST_F(Downloads, SavedUnderTheFirstFreeNameOfTheLastComponent) {
  const NameRow rows[] = {
      {"/home/user/Downloads/report.pdf", {}, "report.pdf"},
      {"/home/user/Downloads/report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      // Only the last component counts, wherever the proposal lies.
      {"/somewhere/else/deep/archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"../../escape.txt", {}, "escape.txt"},
      {"/tmp/README", {"README"}, "README (1)"},
      {"/tmp/.env", {".env"}, ".env (1)"},
      {"", {}, "download"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proposed);
    TempFolder fresh;
    app->downloads_ = fresh.path();
    for (const char* name : row.existing) std::ofstream(fresh.path() / name) << "x";
    auto [go, destination] = window->fire_download_requested("https://app.quorvantel.io/export", row.proposed);
    EXPECT_TRUE(go);
    EXPECT_EQ(destination, fresh.path() / row.chosen);
  }
}

TEST_F(Downloads, ALinkCountsAsTakenOnlyWhenItLeadsSomewhere) {
  touch("target.txt");
  fs::create_symlink(folder.path() / "target.txt", folder.path() / "linked.txt");
  fs::create_symlink(folder.path() / "nowhere.txt", folder.path() / "dangling.txt");
  EXPECT_EQ(request("/x/linked.txt").second, folder.path() / "linked (1).txt");
  EXPECT_EQ(request("/x/dangling.txt").second, folder.path() / "dangling.txt");
}

TEST_F(Downloads, TheLatestAcceptedDownloadIsRevealedOnceOnSuccess) {
  ASSERT_TRUE(request("/x/first.bin").first);
  ASSERT_TRUE(request("/x/second.bin").first);
  // A failure reveals nothing and keeps the record.
  window->fire_download_finished("https://app.quorvantel.io/export", false);
  EXPECT_TRUE(app->revealed_files().empty());
  // Whichever download finished, the latest accepted one is revealed.
  window->fire_download_finished("https://app.quorvantel.io/first", true);
  EXPECT_EQ(app->revealed_files(), std::vector<fs::path>{folder.path() / "second.bin"});
  // The record was taken: a second success reveals nothing.
  window->fire_download_finished("https://app.quorvantel.io/second", true);
  EXPECT_EQ(app->revealed_files().size(), 1u);
}

TEST_F(Downloads, ARevealThatFailsStillTakesTheRecord) {
  app->fail_show_in_file_manager = true;
  ASSERT_TRUE(request("/x/a.bin").first);
  window->fire_download_finished("https://app.quorvantel.io/a", true);
  window->fire_download_finished("https://app.quorvantel.io/a", true);
  EXPECT_EQ(app->revealed_files(), std::vector<fs::path>{folder.path() / "a.bin"});
}

TEST_F(Downloads, NoDownloadsFolderCancelsAndRemembersNothing) {
  ASSERT_TRUE(request("/x/kept.bin").first);
  app->downloads_.reset();
  auto [go, destination] = request("/x/other.bin");
  EXPECT_FALSE(go);
  EXPECT_EQ(destination, fs::path("/x/other.bin"));
  window->fire_download_finished("https://app.quorvantel.io/kept", true);
  EXPECT_EQ(app->revealed_files(), std::vector<fs::path>{folder.path() / "kept.bin"});
}

}  // namespace
}  // namespace main_::testing
