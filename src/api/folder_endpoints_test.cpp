/*
 * Drives the folder endpoints over HTTP through a harness whose volume roots point into a
 * temporary tree, so the expected shortcuts don't depend on the disks of the machine. Each test
 * calls Start first, then prepares folders or settings and compares the replies. The refusal cases
 * also look behind the reply, at the database and the config, to show that a rejected request
 * changed neither.
 */
#include "api/folder_endpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/volumes.h"
#include "base/text.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::HttpReply;

class FolderApiTest : public ::testing::Test {
 protected:
  void Start() {
    ApiHarnessOptions options;
    // The hook changes the Handlers the harness serves with. The user name and uid given here must
    // match the "media/ana" and "run/user/1000" folders a test creates.
    options.handlers = [this](Handlers& h) {
      h.volume_roots = VolumeRoots{
          .fs_prefix = places_.path(), .home = places_ / "home", .user = "ana", .uid = 1000};
    };
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }
  // The path goes into the query as it is, so callers must keep to characters that need no
  // escaping. An empty path sends no query at all, which is the picker's fallback case.
  Json Pastas(const std::string& path, long want = 200) {
    auto reply = h_->Get(path.empty() ? "/api/pastas" : "/api/pastas?path=" + path);
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, want) << reply->body;
    return reply->JsonBody();
  }
  HttpReply Put(const std::string& target, const std::string& body) {
    return testing::ReplyOf(h_->Fetch({.method = "PUT", .target = target, .body = body}));
  }
  std::vector<std::string> Names(const Json& list) {
    std::vector<std::string> names;
    for (const Json& item : list) names.push_back(item["nome"]);
    return names;
  }

  testing::TempDir places_;
  // Declared after places_, so the harness is destroyed before the temporary tree it looks at.
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(FolderApiTest, PickerListsFoldersAndShortcuts) {
  // One folder for each kind of place the picker offers: the home and its Downloads, two mount
  // points and a network share. The last one, under Volumes, must not appear.
  fs::create_directories(places_ / "home" / "Downloads");
  fs::create_directories(places_ / "mnt" / "usb");
  fs::create_directories(places_ / "media" / "ana" / "DISCO");
  fs::create_directories(places_ / "run" / "user" / "1000" / "gvfs" / "smb-share:server=nas");
  fs::create_directories(places_ / "Volumes" / "Macintosh HD");
  Start();
  const fs::path lib = h_->Dir() / "nowhere" / "deeper" / "lib";
  // Only "nowhere" is created below, so the fallback has to climb two levels, past "lib" and
  // "deeper".
  h_->Config().SetRoot(lib.string());

  // No path: the nearest existing ancestor of a root that does not exist yet.
  const fs::path base = h_->Dir();
  fs::create_directories(base / "nowhere" / "b" / "Zeta");
  fs::create_directories(base / "nowhere" / "b" / "alpha");
  fs::create_directories(base / "nowhere" / "b" / "Beta");
  // From here on come the entries the filter has to judge: a dot name, a "$" name, a plain file
  // and a link to that file must vanish, while the link to a folder must stay.
  fs::create_directories(base / "nowhere" / "b" / ".hidden");
  fs::create_directories(base / "nowhere" / "b" / "$RECYCLE");
  testing::WriteBytes(base / "nowhere" / "b" / "file.txt", "x");
  fs::create_directory_symlink(base / "nowhere" / "b" / "alpha", base / "nowhere" / "b" / "to-dir");
  fs::create_symlink(base / "nowhere" / "b" / "file.txt", base / "nowhere" / "b" / "to-file");
  const Json fallback = Pastas("");
  EXPECT_EQ(fallback["path"], (base / "nowhere").string());

  // ".." is cleaned away and the listing is sorted without regard to case.
  const Json listed = Pastas((base / "nowhere" / "a" / ".." / "b").string());
  EXPECT_EQ(listed["path"], (base / "nowhere" / "b").string());
  EXPECT_EQ(listed["parent"], (base / "nowhere").string());
  // Plain byte order would give Beta, Zeta, alpha, to-dir, so this also proves that case is
  // ignored.
  EXPECT_EQ(Names(listed["pastas"]), (std::vector<std::string>{"alpha", "Beta", "to-dir", "Zeta"}));
  EXPECT_EQ(listed["pastas"][0]["path"], (base / "nowhere" / "b" / "alpha").string());
  // The shortcuts: the root is missing, so it is left out; "Macintosh HD" never shows.
  EXPECT_EQ(Names(listed["atalhos"]),
            (std::vector<std::string>{"Pasta do usuário", "Downloads", "usb", "DISCO",
                                      "Rede: smb-share:server=nas"}));

  const Json top = Pastas("/");
  EXPECT_EQ(top["path"], "/");
  // The top folder has no "parent" key at all.
  EXPECT_FALSE(top.contains("parent"));
  EXPECT_EQ(Pastas("relative", 400), (Json{{"error", "caminho precisa ser completo"}}));
  EXPECT_EQ(Pastas((base / "nowhere" / "missing").string(), 400),
            (Json{{"error", "não deu para abrir essa pasta"}}));
}

TEST_F(FolderApiTest, PickerKeepsTheFirst2000ByByteOrder) {
  Start();
  const fs::path big = h_->Dir() / "big";
  std::vector<std::string> all;
  for (int i = 0; i < 2500; ++i) {
    // Mixed case, so byte order and the reply's order differ.
    all.push_back(fmt::format("{}{:04}", i % 2 == 0 ? "d" : "D", i));
    fs::create_directories(big / all.back());
  }
  std::sort(all.begin(), all.end());
  // "D" sorts before "d" in bytes, so the cut keeps all 1250 odd names and the first 750 even
  // ones, d0000 to d1498. A cut made after the caseless sort would keep 0000 to 1999 instead and
  // fail here.
  std::vector<std::string> want(all.begin(), all.begin() + 2000);
  std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  });
  const Json listed = Pastas(big.string());
  EXPECT_EQ(Names(listed["pastas"]), want);
}

TEST_F(FolderApiTest, LanguageIsSetOnceAndFoldersMustBeAbsolute) {
  Start();
  HttpReply first = Put("/api/pastas/idioma", R"({"idioma":"EN-us"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.JsonBody()["idioma"], "en");
  // The second choice is answered with 200 but must not replace the first.
  HttpReply second = Put("/api/pastas/idioma", R"({"idioma":"pt"})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.JsonBody()["idioma"], "en");
  auto stored = h_->Db().GetSetting("pastas_idioma");
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->value, "en");

  // Kept so that the refusals below can be shown to leave the root alone.
  const std::string root_before = h_->Config().Root();
  struct Case {
    std::string body, error;
  };
  // The first two bodies are well formed but hold no absolute path, the blank one being trimmed to
  // nothing. The last two fail earlier, as no JSON and as a number where text is expected.
  const Case refused[] = {
      {R"({"path":"relative/lib"})", "caminho precisa ser completo"},
      {R"({"path":"  "})", "caminho precisa ser completo"},
      {"", "corpo inválido"},
      {R"({"path":5})", "corpo inválido"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    HttpReply reply = Put("/api/setup/destino", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.JsonBody(), (Json{{"error", c.error}}));
  }
  // A refused folder must reach neither the stored setting nor the running config.
  auto no_root = h_->Db().GetSetting("cloud_drive_root");
  EXPECT_TRUE(no_root && !no_root->found);
  EXPECT_EQ(h_->Config().Root(), root_before);

  const fs::path lib = h_->Dir() / "chosen";
  // The folder doesn't exist yet and the path ends in a slash: the request has to create the one
  // and drop the other.
  HttpReply ok = Put("/api/setup/destino", Json{{"path", lib.string() + "/"}}.dump());
  EXPECT_EQ(ok.status, 200);
  // Compared as raw text, which pins the key order and the closing newline as well as the values.
  EXPECT_EQ(ok.body, fmt::format(R"({{"root":"{}","root_writable":true}})", lib.string()) + "\n");
  EXPECT_EQ(h_->Config().Root(), lib.string());
  EXPECT_TRUE(fs::is_directory(lib));

  const fs::path games = h_->Dir() / "games";
  HttpReply jogos = Put("/api/pastas/jogos", Json{{"path", games.string()}}.dump());
  EXPECT_EQ(jogos.status, 200);
  EXPECT_EQ(jogos.JsonBody()["jogos"], games.string());
  auto destino = h_->Get("/api/pastas/destino");
  ASSERT_TRUE(destino.has_value());
  EXPECT_EQ(destino->JsonBody()["jogos"], games.string());
  // Changing the games folder must leave the root chosen just before as it was.
  EXPECT_EQ(destino->JsonBody()["raiz"], lib.string());
}

// Relies on the launcher being absent where the tests run. The refusal to open is still a 200 with
// a page to visit, and the info request must name the same page for the same language.
TEST_F(FolderApiTest, LauncherMissingOffersItsPage) {
  Start();
  auto abrir = h_->Fetch({.method = "POST", .target = "/api/moxel-station/abrir?lang=en"});
  ASSERT_TRUE(abrir.has_value());
  EXPECT_EQ(abrir->status, 200);
  EXPECT_EQ(abrir->JsonBody()["aberto"], false);
  EXPECT_FALSE(abrir->JsonBody().value("url", "").empty());
  auto info = h_->Get("/api/moxel-station?lang=en");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->JsonBody()["instalado"], false);
  EXPECT_EQ(info->JsonBody()["url"], abrir->JsonBody()["url"]);
}

}  // namespace
}  // namespace moxel::api
