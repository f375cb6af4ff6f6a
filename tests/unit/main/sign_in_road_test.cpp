// The desktop sign-in through the shell: the start from a committed Google
// page, the link back through the deep-link listener, the window sent to
// the finish page and the hand-over run there once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main_fixture.h"
#include "sign_in_hand_off.h"

namespace main_::testing {
namespace {

using shell::PageLoadEvent;
using Strings = std::vector<std::string>;

constexpr const char* FINISH_PAGE = "https://app.quorvantel.io/desktop-sign-in/finish";
const std::string CODE(40, 'k');

std::string challenge_in(const std::string& page) {
  auto url = shell::url::Url::parse(page);
  if (!url.ok() || !url->query()) return {};
  for (const auto& [key, value] : shell::url::parse_form_urlencoded(*url->query())) {
    if (key == "challenge") return value;
  }
  return {};
}

std::string payload(const Strings& texts) { return nlohmann::json(texts).dump(); }

// The application as the setup step leaves it: main window, listener and all.
class SignInRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app->register_state(std::make_shared<sign_in::GoogleSignIn>());
    // The test's clock stands still until the test moves it.
    auto seams = control.seams();
    seams->now = [clock = clock] { return *clock; };
    app->register_state(std::move(seams));
    ASSERT_TRUE(setup_step()(*app).ok());
    app->run_main_queue();
    window = app->window("main");
    ASSERT_NE(window, nullptr);
  }

  // A Google page commits in the window; returns the sign-in link the
  // browser would open afterwards.
  std::string sign_in_in_the_browser() {
    window->fire_page_load("https://accounts.google.com/o/oauth2/v2/auth?client_id=x", PageLoadEvent::Started);
    const auto opened = app->opened_urls();
    EXPECT_FALSE(opened.empty());
    if (opened.empty()) return {};
    const std::string challenge = challenge_in(opened.back());
    EXPECT_EQ(challenge.size(), 43u);
    return "quorvantel://sign-in?code=" + CODE + "&challenge=" + challenge;
  }

  Strings window_calls_after(std::size_t from) const {
    return Strings(window->calls.begin() + static_cast<long>(from), window->calls.end());
  }

  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  FallbackControl control;
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<sign_in::Instant> clock =
      std::make_shared<sign_in::Instant>(sign_in::Instant{} + std::chrono::hours(1));
};

// The start is measured on the application's monotonic clock: a second Google
// page less than three seconds after the attempt started opens nothing, one
// three seconds after it starts a new attempt.
TEST_F(SignInRoad, AnotherStartWithinThreeSecondsOfTheClockIsIgnored) {
  (void)sign_in_in_the_browser();
  ASSERT_EQ(app->opened_urls().size(), 1u);
  *clock += std::chrono::milliseconds(2999);
  window->fire_page_load("https://accounts.google.com/o/oauth2/v2/auth?client_id=x", PageLoadEvent::Started);
  EXPECT_EQ(app->opened_urls().size(), 1u);
  *clock += std::chrono::milliseconds(1);
  window->fire_page_load("https://accounts.google.com/o/oauth2/v2/auth?client_id=x", PageLoadEvent::Started);
  ASSERT_EQ(app->opened_urls().size(), 2u);
  EXPECT_NE(challenge_in(app->opened_urls()[1]), challenge_in(app->opened_urls()[0]));
}

TEST_F(SignInRoad, FromTheGooglePageToTheFinishPagesHandOver) {
  const std::string link = sign_in_in_the_browser();
  EXPECT_EQ(window->page_leaves.size(), 1u);
  EXPECT_TRUE(window->scripts_run.empty());
  window->minimized = true;
  const auto before = window->calls.size();

  app->open_urls({link});
  // Restored and focused before it is navigated.
  EXPECT_EQ(window_calls_after(before), (Strings{"unminimize", "focus", std::string("navigate:") + FINISH_PAGE}));
  EXPECT_FALSE(window->minimized);

  window->fire_page_load(FINISH_PAGE, PageLoadEvent::Started);
  window->fire_page_load(FINISH_PAGE, PageLoadEvent::Finished);
  ASSERT_EQ(window->scripts_run.size(), 1u);
  const std::string& script = window->scripts_run[0];
  EXPECT_NE(script.find("__quorvantelDesktopFinish"), std::string::npos);
  EXPECT_NE(script.find(CODE), std::string::npos);
  EXPECT_NE(script.find("quorvantel-desktop-finish"), std::string::npos);

  // One-shot: a reload of the finish page runs nothing.
  window->fire_page_load(FINISH_PAGE, PageLoadEvent::Finished);
  EXPECT_EQ(window->scripts_run.size(), 1u);
}

TEST_F(SignInRoad, TheSameMatchingLinkTwiceIsAcceptedOnce) {
  const std::string link = sign_in_in_the_browser();
  const auto before = window->calls.size();
  deep_link_listener(*app, payload({link, link}));
  EXPECT_EQ(window_calls_after(before), (Strings{"unminimize", "focus", std::string("navigate:") + FINISH_PAGE}));
}

TEST_F(SignInRoad, APayloadWithANonUrlElementIsIgnoredWhole) {
  const std::string link = sign_in_in_the_browser();
  const auto before = window->calls.size();
  deep_link_listener(*app, payload({link, "not a url"}));
  EXPECT_EQ(window->calls.size(), before);
  // The attempt is still in flight: the link alone is accepted afterwards.
  deep_link_listener(*app, payload({link}));
  EXPECT_EQ(window_calls_after(before).size(), 3u);
}

TEST_F(SignInRoad, LinksThatDoNotMatchLeaveTheWindowAlone) {
  // Before any attempt, the first thing after start-up.
  const std::string early = "quorvantel://sign-in?code=" + CODE + "&challenge=" + std::string(43, 'c');
  window->minimized = true;
  app->open_urls({early});
  const std::string link = sign_in_in_the_browser();
  const auto before = window->calls.size();
  const Strings wrong = {
      early,
      "quorvantel://sign-in?code=short&challenge=" + challenge_in(app->opened_urls().back()),
      "quorvantel://elsewhere?code=" + CODE + "&challenge=" + challenge_in(app->opened_urls().back()),
      "https://app.quorvantel.io/",
  };
  for (const auto& text : wrong) app->open_urls({text});
  EXPECT_EQ(window->calls.size(), before);
  EXPECT_TRUE(window->minimized);
  EXPECT_TRUE(window->navigations.empty());
  // None of them consumed the attempt.
  app->open_urls({link});
  EXPECT_EQ(window->navigations, Strings{FINISH_PAGE});
}

TEST_F(SignInRoad, FailingWindowCallsDoNotStopTheNextOnes) {
  const std::string link = sign_in_in_the_browser();
  window->failing = {"unminimize", "focus"};
  app->open_urls({link});
  EXPECT_EQ(window->navigations, Strings{FINISH_PAGE});
}

TEST(SignInRoadWithoutWindow, AMatchingLinkIsConsumedAndItsHandOverWaits) {
  FakeApp app;
  app.register_state(std::make_shared<sign_in::GoogleSignIn>());
  app.register_deep_link_listener(deep_link_listener);
  start_google_sign_in(app);
  ASSERT_EQ(app.opened_urls().size(), 1u);
  const std::string link = "quorvantel://sign-in?code=" + CODE + "&challenge=" + challenge_in(app.opened_urls()[0]);
  app.open_urls({link});
  EXPECT_EQ(app.find_window("main"), nullptr);
  auto finish = shell::url::Url::parse(FINISH_PAGE);
  auto script = app.lookup_state<sign_in::GoogleSignIn>()->hand_over(*finish);
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find(CODE), std::string::npos);
}

struct PayloadRow {
  std::string text;
  std::optional<Strings> urls;
};

TEST(DeepLinkPayload, ReadsExactlyOneArrayOfUrlStrings) {
  const PayloadRow rows[] = {
      {"[]", Strings{}},
      {R"( ["quorvantel://sign-in?a=1", "https://Example.com/x"] )",
       Strings{"quorvantel://sign-in?a=1", "https://example.com/x"}},
      {"", std::nullopt},
      {"[", std::nullopt},
      {"{}", std::nullopt},
      {R"("https://example.com/")", std::nullopt},
      {"[1]", std::nullopt},
      {"[null]", std::nullopt},
      {R"(["https://example.com/", true])", std::nullopt},
      {R"([["https://example.com/"]])", std::nullopt},
      {R"([{"url": "https://example.com/"}])", std::nullopt},
      {R"(["https://example.com/"] x)", std::nullopt},
      {R"(["https://example.com/"][])", std::nullopt},
      {R"(["https://example.com/", "no scheme"])", std::nullopt},
      {R"(["https://[::1"])", std::nullopt},
      {"[\"https://example.com/\xff\"]", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_deep_link_payload(row.text);
    ASSERT_EQ(read.has_value(), row.urls.has_value());
    if (!read) continue;
    Strings hrefs;
    for (const auto& u : *read) hrefs.push_back(u.href());
    EXPECT_EQ(hrefs, *row.urls);
  }
}

}  // namespace
}  // namespace main_::testing
