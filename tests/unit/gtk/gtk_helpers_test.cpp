// The GTK backend's pure helpers: GLib owners, accelerator texts, the key
// presses open at the page, download names and the links among a second
// process's arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "gtk_internal.h"

namespace shell::gtk {
namespace {

// Each owner gives back exactly the references it holds: a list of borrowed
// items leaves them alive, a list that owns its items gives back one each,
// and an object's owner gives back the last one.
TEST(GLibOwners, GiveBackExactlyTheReferencesTheyHold) {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  GObject* watched = object;
  g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&watched));
  { const GListPtr borrowed(g_list_append(nullptr, object)); }
  EXPECT_NE(watched, nullptr);
  { const GObjectListPtr owning(g_list_append(nullptr, g_object_ref(object))); }
  EXPECT_NE(watched, nullptr);
  { const GObjectPtr<GObject> owner(object); }
  EXPECT_EQ(watched, nullptr);
}

TEST(GtkAccelerator, TranslatesTheMenuTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cmd+R", "<Primary>r"},          {"Cmd+[", "<Primary>bracketleft"}, {"Cmd+]", "<Primary>bracketright"},
      {"Cmd+0", "<Primary>0"},          {"Cmd+=", "<Primary>equal"},       {"Cmd+-", "<Primary>minus"},
      {"Cmd++", "<Primary>plus"},       {"Cmd+Plus", "<Primary>plus"},     {"Shift+Cmd+Z", "<Shift><Primary>z"},
      {"CmdOrCtrl+Q", "<Primary>q"},    {"Alt+Ctrl+F5", "<Alt><Control>F5"}, {"F11", "F11"},
  };
  for (const auto& [text, expected] : cases) {
    auto got = gtk_accelerator(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, expected) << text;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(got->c_str(), &key, &mods);
    EXPECT_NE(key, 0u) << "GTK cannot parse " << *got;
  }
}

TEST(GtkAccelerator, RejectsTextsWithoutAKeyOrWithUnknownModifiers) {
  for (const char* text : {"", "Cmd+", "Hyper+R", "Cmd+Ü", "Cmd+NoSuchKey"}) {
    EXPECT_FALSE(gtk_accelerator(text).has_value()) << text;
  }
}

// A press differs from another in any one field; WebKit's copy of a press
// that it hands back differs in none.
KeyStamp press(guint32 time, guint keyval = GDK_KEY_r) {
  return KeyStamp{time, keyval, 27, GDK_CONTROL_MASK, 0};
}

using Clock = KeysAtThePage::Clock;
using HandBack = KeysAtThePage::HandBack;
using std::chrono::milliseconds;
const Clock::time_point T0{std::chrono::hours(1)};

TEST(KeysAtThePage, AHandedBackPressIsKnownOnceAndOnlyThen) {
  KeysAtThePage keys;
  EXPECT_EQ(keys.take_handed_back(press(100)), HandBack::NotSent) << "a press never sent is a new one";
  keys.sent(press(100), T0);
  const KeyStamp others[] = {
      press(101), press(100, GDK_KEY_z), {100, GDK_KEY_r, 28, GDK_CONTROL_MASK, 0},
      {100, GDK_KEY_r, 27, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 0}, {100, GDK_KEY_r, 27, GDK_CONTROL_MASK, 1},
  };
  for (const auto& other : others) {
    EXPECT_EQ(keys.take_handed_back(other), HandBack::NotSent) << other.time << " " << other.keyval;
  }
  EXPECT_EQ(keys.take_handed_back(press(100)), HandBack::ForTheWindow);
  // The same press again is a new one: sent to the page, not to the menu.
  EXPECT_EQ(keys.take_handed_back(press(100)), HandBack::NotSent);
  EXPECT_EQ(keys.open_for_testing(), 0u);
}

TEST(KeysAtThePage, PressesThatThePageKeptAreForgottenOnceALaterOneComesBack) {
  KeysAtThePage keys;
  keys.sent(press(1, GDK_KEY_z), T0);  // kept by the page: never comes back
  keys.sent(press(2), T0);
  keys.sent(press(3, GDK_KEY_q), T0);
  EXPECT_EQ(keys.take_handed_back(press(2)), HandBack::ForTheWindow);
  EXPECT_EQ(keys.open_for_testing(), 1u);
  EXPECT_EQ(keys.take_handed_back(press(1, GDK_KEY_z)), HandBack::NotSent);
  EXPECT_EQ(keys.take_handed_back(press(3, GDK_KEY_q)), HandBack::ForTheWindow);

  // A press that did not reach the page is withdrawn; the ones before stay.
  keys.sent(press(4), T0);
  keys.sent(press(5), T0);
  keys.withdraw_last();
  EXPECT_EQ(keys.take_handed_back(press(5)), HandBack::NotSent);
  EXPECT_EQ(keys.take_handed_back(press(4)), HandBack::ForTheWindow);

  // Kept presses pile up to a limit; the oldest go first.
  for (guint32 t = 10; t < 10 + KeysAtThePage::LIMIT + 1; ++t) keys.sent(press(t), T0);
  EXPECT_EQ(keys.open_for_testing(), KeysAtThePage::LIMIT);
  EXPECT_EQ(keys.take_handed_back(press(10)), HandBack::NotSent);
  EXPECT_EQ(keys.take_handed_back(press(10 + KeysAtThePage::LIMIT)), HandBack::ForTheWindow);
}

// A page stuck in a loop holds what it was sent. Once it is known not to
// answer, each press it holds acts once; should the page come back and hand
// one back, that one acts no more.
TEST(KeysAtThePage, APressHeldByAPageThatDoesNotAnswerActsOnceAndItsHandBackIsIgnored) {
  KeysAtThePage keys;
  const auto span = milliseconds(3500);
  keys.sent(press(1, GDK_KEY_z), T0);                      // kept long before the page hung
  keys.sent(press(2, GDK_KEY_q), T0 + milliseconds(9000));  // sent to the hung page
  keys.sent(press(3, GDK_KEY_r), T0 + milliseconds(9500));  // and another

  const Clock::time_point found = T0 + milliseconds(12000);
  EXPECT_EQ(keys.act_without_answer(found, span), (std::vector<KeyStamp>{press(2, GDK_KEY_q), press(3, GDK_KEY_r)}))
      << "the presses of the span, in order; the kept one stays kept";
  EXPECT_TRUE(keys.act_without_answer(found + milliseconds(100), span).empty()) << "each acts once";

  // A press sent while the page is known not to answer (after the window's
  // keys let it go) is an ordinary one when it comes back.
  keys.sent(press(4, GDK_KEY_a), found + milliseconds(200));

  // The page comes back and lets the held presses go, in order.
  EXPECT_EQ(keys.take_handed_back(press(2, GDK_KEY_q)), HandBack::AlreadyActed);
  EXPECT_EQ(keys.take_handed_back(press(3, GDK_KEY_r)), HandBack::AlreadyActed);
  EXPECT_EQ(keys.take_handed_back(press(4, GDK_KEY_a)), HandBack::ForTheWindow);
  EXPECT_EQ(keys.take_handed_back(press(2, GDK_KEY_q)), HandBack::NotSent) << "a hand-back is taken once";
  EXPECT_EQ(keys.open_for_testing(), 0u);
}

TEST(KeysAtThePage, OnlyPressesWithinTheSpanBeforeThePageWasFoundNotToAnswerAct) {
  const auto span = milliseconds(3500);
  struct Row {
    milliseconds sent_before;  // how long before the page was found not to answer
    bool acts;
  };
  const Row rows[] = {
      {milliseconds(0), true},    {milliseconds(3000), true},  {milliseconds(3500), true},
      {milliseconds(3501), false}, {milliseconds(60000), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent_before.count());
    KeysAtThePage keys;
    const Clock::time_point found = T0 + milliseconds(100000);
    keys.sent(press(7), found - row.sent_before);
    EXPECT_EQ(keys.act_without_answer(found, span).size(), row.acts ? 1u : 0u);
    EXPECT_EQ(keys.take_handed_back(press(7)), row.acts ? HandBack::AlreadyActed : HandBack::ForTheWindow);
  }
}

TEST(ProposeDownloadPath, ProposesTheSuggestedNameUnnumberedForTheHookToNumber) {
  // The shell numbers nothing: a second numbering rule here would hand the
  // program " (1).env" or "archive (1).tar.gz" before its own rule could
  // pick ".env (1)" or "archive.tar (1).gz".
  const std::filesystem::path folder = "/d";
  const std::pair<const char*, const char*> rows[] = {
      {"report.pdf", "/d/report.pdf"},
      {"archive.tar.gz", "/d/archive.tar.gz"},
      {"README", "/d/README"},
      {".env", "/d/.env"},
      // No suggested name: the folder itself, left to the hook to name.
      {"", "/d/"},
  };
  for (const auto& [suggested, proposed] : rows) {
    EXPECT_EQ(propose_download_path(folder, suggested), proposed) << suggested;
  }
}

TEST(ServerSuggestedName, GivesBackOnlyTheLeadingDotThatWebKitTookAway) {
  struct Row {
    const char* sent;    // the Content-Disposition file name, "" for none
    const char* webkit;  // what WebKit made of it
    const char* name;
  };
  const Row rows[] = {
      {".env", "env", ".env"},
      {"..hidden", "hidden", "..hidden"},
      {"folder/.env", "env", ".env"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz"},
      // Any other change of WebKit's stands.
      {".env", "_env", "_env"},
      {"a/b.txt", "a_b.txt", "a_b.txt"},
      {"..", "download", "download"},
      {".", "", ""},
      {"", "report.pdf", "report.pdf"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(server_suggested_name(row.sent, row.webkit), row.name) << row.sent << " / " << row.webkit;
  }
}

TEST(ForwardedLinks, KeepsOurSchemesLinksInOrderAndDropsOverlongArgumentsUnread) {
  const std::string query = "quorvantel://sign-in?code=";
  const std::string at_cap = query + std::string(MAX_FORWARDED_ARGUMENT - query.size(), 'a');
  const std::string over_cap = at_cap + "a";
  const std::vector<std::string> args = {
      "quorvantel://program-name-is-never-a-link",
      "quorvantel://sign-in?code=1&challenge=2",
      "https://app.quorvantel.io/",
      "not a url",
      over_cap,
      std::string(20 * 1024 * 1024, 'x'),
      at_cap,
      "QUORVANTEL://sign-in?code=3",
  };
  EXPECT_EQ(forwarded_links(args, {"quorvantel"}),
            (std::vector<std::string>{"quorvantel://sign-in?code=1&challenge=2", at_cap, "QUORVANTEL://sign-in?code=3"}));
  EXPECT_TRUE(forwarded_links(args, {}).empty());
  EXPECT_TRUE(forwarded_links({}, {"quorvantel"}).empty());
}

}  // namespace
}  // namespace shell::gtk
