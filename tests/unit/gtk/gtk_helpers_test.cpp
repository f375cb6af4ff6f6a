// The GTK backend's pure helpers: GLib owners, accelerator texts, the key
// presses open at the page, download names and the links among a second
// process's arguments.
#include <gtest/gtest.h>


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

TEST(KeysAtThePage, AHandedBackPressIsKnownOnceAndOnlyThen) {
  KeysAtThePage keys;
  EXPECT_FALSE(keys.take_handed_back(press(100))) << "a press never sent is a new one";
  keys.sent(press(100));
  const KeyStamp others[] = {
      press(101), press(100, GDK_KEY_z), {100, GDK_KEY_r, 28, GDK_CONTROL_MASK, 0},
      {100, GDK_KEY_r, 27, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 0}, {100, GDK_KEY_r, 27, GDK_CONTROL_MASK, 1},
  };
  for (const auto& other : others) EXPECT_FALSE(keys.take_handed_back(other)) << other.time << " " << other.keyval;
  EXPECT_TRUE(keys.take_handed_back(press(100)));
  // The same press again is a new one: sent to the page, not to the menu.
  EXPECT_FALSE(keys.take_handed_back(press(100)));
  EXPECT_EQ(keys.open_for_testing(), 0u);
}

TEST(KeysAtThePage, PressesThatThePageKeptAreForgottenOnceALaterOneComesBack) {
  KeysAtThePage keys;
  keys.sent(press(1, GDK_KEY_z));  // kept by the page: never comes back
  keys.sent(press(2));
  keys.sent(press(3, GDK_KEY_q));
  EXPECT_TRUE(keys.take_handed_back(press(2)));
  EXPECT_EQ(keys.open_for_testing(), 1u);
  EXPECT_FALSE(keys.take_handed_back(press(1, GDK_KEY_z)));
  EXPECT_TRUE(keys.take_handed_back(press(3, GDK_KEY_q)));

  // A press that did not reach the page is withdrawn; the ones before stay.
  keys.sent(press(4));
  keys.sent(press(5));
  keys.withdraw_last();
  EXPECT_FALSE(keys.take_handed_back(press(5)));
  EXPECT_TRUE(keys.take_handed_back(press(4)));

  // Kept presses pile up to a limit; the oldest go first.
  for (guint32 t = 10; t < 10 + KeysAtThePage::LIMIT + 1; ++t) keys.sent(press(t));
  EXPECT_EQ(keys.open_for_testing(), KeysAtThePage::LIMIT);
  EXPECT_FALSE(keys.take_handed_back(press(10)));
  EXPECT_TRUE(keys.take_handed_back(press(10 + KeysAtThePage::LIMIT)));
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
