// The GTK backend's pure helpers: GLib owners, accelerator texts, download
// names and the links among a second process's arguments.
#include <gtest/gtest.h>

#include <set>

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

TEST(ProposeDownloadPath, InsertsTheCounterBeforeTheFirstDotUntilFree) {
  const std::filesystem::path folder = "/d";
  std::set<std::string> taken = {"/d/report.pdf", "/d/report (1).pdf", "/d/archive.tar.gz", "/d/README",
                                 "/d/.env"};
  auto is_taken = [&](const std::filesystem::path& p) { return taken.count(p.string()) != 0; };
  EXPECT_EQ(propose_download_path(folder, "report.pdf", is_taken), "/d/report (2).pdf");
  EXPECT_EQ(propose_download_path(folder, "archive.tar.gz", is_taken), "/d/archive (1).tar.gz");
  EXPECT_EQ(propose_download_path(folder, "README", is_taken), "/d/README (1)");
  EXPECT_EQ(propose_download_path(folder, ".env", is_taken), "/d/ (1).env");
  EXPECT_EQ(propose_download_path(folder, "new.txt", is_taken), "/d/new.txt");
  // No suggested name: the folder itself, left to the hook to name.
  EXPECT_EQ(propose_download_path(folder, "", is_taken), "/d/");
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
