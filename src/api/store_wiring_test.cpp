// The store scanner and the own-source searcher as the API builds them: a wishlist entry found in
// one of the user's own sources, end to end, on loopback fakes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "db/db.h"
#include "sources/minhas_fontes.h"
#include "testing/api_harness.h"
#include "testing/eventually.h"
#include "testing/fake_folder_source.h"
#include "testing/file_helpers.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;

TEST(StoreWiringTest, ScanFindsTheFileInTheUsersOwnSourcesAndShutdownJoinsEverything) {
  auto folders = std::make_shared<testing::FakeFolderSource>();
  const std::string link = "http://lan.test/roms/";
  folders->AddWebDirLink(link);
  folders->SetFolder(link, {{.url = "http://lan.test/roms/snes/Super%20Mario%20World.sfc",
                             .name = "Super Mario World (USA).sfc",
                             .path = {"roms", "SNES"}},
                            {.url = "http://lan.test/roms/nes/zelda.nes",
                             .name = "Zelda.nes",
                             .path = {"roms", "NES"}}});
  testing::ApiHarnessOptions options;
  options.folders = folders;
  options.config = [&](config::Config& cfg) {
    fs::create_directories(cfg.ConfigDir);
    testing::WriteBytes(fs::path(cfg.ConfigDir) / "fontes.json",
                        DumpJson({{"fontes", {{{"nome", "LAN"}, {"url", link}}}}}));
  };
  auto h = testing::ApiHarness::Start(std::move(options));
  ASSERT_TRUE(h) << h.error().Text();
  testing::ApiHarness& harness = **h;
  ASSERT_NE(sources::MinhasAtual(), nullptr);
  ASSERT_TRUE(harness.Db().InsertWishlistItem("Super Mario World", "Super Nintendo", "", ""));

  store::Scanner& scanner = harness.Api().StoreScanner();
  ASSERT_TRUE(scanner.Start("", 0, false));
  ASSERT_TRUE(testing::Eventually([&] { return !scanner.IsRunning(); }));
  db::StoreListQuery all;
  auto rows = harness.Db().ListStoreItems(all);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const db::StoreItem& row = (*rows)[0];
  EXPECT_EQ(row.ScanStatus, "found") << row.ScanError.value_or("");
  EXPECT_EQ(row.Console, "ROMs/SNES");
  EXPECT_EQ(row.SourceName, "minhas_fontes:LAN");
  EXPECT_EQ(row.SourceURL, "http://lan.test/roms/snes/Super%20Mario%20World.sfc");
  EXPECT_EQ(row.FilenameHint, "Super Mario World (USA).sfc");
  // The link was listed once (by the warm-up or the scan, whichever came first) and kept.
  int listings = 0;
  for (const std::string& call : folders->Calls()) listings += call == "folder " + link;
  EXPECT_EQ(listings, 1);

  ASSERT_TRUE(harness.Api().Shutdown(std::chrono::seconds(5)));
  // Written by the listing, which the shutdown has joined.
  EXPECT_TRUE(fs::exists(fs::path(harness.Config().CacheDir) / "minhas-fontes.json"));
  EXPECT_EQ(sources::MinhasAtual(), nullptr);
  EXPECT_FALSE(scanner.IsRunning());
}

}  // namespace
}  // namespace moxel::api
