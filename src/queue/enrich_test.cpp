// The enrichment of a finished game through the manager: a real database file, real library and
// RomM folders, the scripted catalogue and the in-memory share.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "assets/boxart_path.h"
#include "queue/followups_test_util.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeArtwork;
using moxel::testing::ReadBytes;

// A test that uses Finish scripts the catalogue first, builds the manager with MakeReal, adds its
// row with Completed and then calls Finish, after which the row, the folders, the share and the
// log can all be checked.
class EnrichTest : public FollowupsTest {
 protected:
  // Sends to the share but keeps the local files, so the library can be looked at afterwards.
  void ShareKeepingFiles() {
    Set("smb_destino", "smb://nas/Jogos");
    Set("smb_destino_manter", "1");
  }
  // As completion does: the share delivery waits, then the enrichment runs.
  void Finish(int64_t id, const std::string& name, const std::string& title) {
    const fs::path file = Folder() / name;
    // The last argument holds the share delivery back until the enrichment is over. It is
    // scheduled first because enrichROM ends by giving the share the old and the new path of this
    // download, and that step needs a delivery already waiting.
    mgr_->Follow().ScheduleShare(id, {file}, "ROMs/SNES", true);
    mgr_->Follow().Enrich(id, file, "ROMs/SNES", title);
    mgr_->Share().WaitIdle();
  }
  std::vector<std::string> Places() { return share_.Places(); }
  // Compares whole paths, so `rel` must be the full path below Place(), with forward slashes, as
  // in ".media/Boxart/Some Game.png".
  bool Sent(const std::string& rel) {
    const auto places = share_.Places();
    return std::find(places.begin(), places.end(), Place() + "/" + rel) != places.end();
  }
};

TEST_F(EnrichTest, LinkedItemsTitleIsMatchedAndTheRenamedGameIsDelivered) {
  ShareKeepingFiles();
  MakeReal();
  const int64_t id = Completed("sg_usa.sfc", "sg usa");
  // The item is found through its link to the download id, not by its title. CleanTitle drops
  // "(USA)", so the catalogue is asked for "Some Game" and not for the row's own "sg usa".
  const int64_t item = Item("Some Game (USA)", "downloading", id);
  ASSERT_GT(item, 0);

  Finish(id, "sg_usa.sfc", "sg usa");

  EXPECT_EQ(art_->BoxartTitles(), std::vector<std::string>{"Some Game"});
  const fs::path game = Folder() / "Some Game.sfc";
  const db::Download row = Row(id);
  // Filename holds the title without an extension; the path with the extension is in DestPath.
  EXPECT_EQ(row.Filename.value_or(""), "Some Game");
  EXPECT_EQ(row.Subdir.value_or(""), "ROMs/SNES");
  EXPECT_EQ(row.DestPath.value_or(""), game.string());
  // The bytes still carry the old name, which shows that the downloaded file itself was moved to
  // the new one.
  EXPECT_EQ(ReadBytes(game), "rom:sg_usa.sfc");
  EXPECT_FALSE(fs::exists(Folder() / "sg_usa.sfc"));
  EXPECT_TRUE(fs::exists(Folder() / "Some Game.json"));
  const fs::path art = assets::BoxartFileFor(game);
  EXPECT_TRUE(fs::exists(art));
  auto assets = db_->GetRomAssets(id);
  ASSERT_TRUE(assets && assets->size() == 1u);
  EXPECT_EQ((*assets)[0].Path, art.string());

  // Both deliveries got the new name: RomM, then the share with sidecar and box art.
  EXPECT_EQ(ReadBytes(RommRoot() / "snes" / "Some Game.sfc"), "rom:sg_usa.sfc");
  EXPECT_TRUE(Sent("Some Game.sfc"));
  EXPECT_TRUE(Sent("Some Game.json"));
  EXPECT_TRUE(Sent(".media/Boxart/Some Game.png"));
  EXPECT_EQ((*db_->GetSMBEnvio(id))->Status, "feito");

  // The fetcher's event reached the feed as it was sent, with no job; then the deliveries'.
  std::vector<std::string> order;
  for (const Event& e : TakeEvents()) {
    if (e.download_id != id) continue;
    // The forwarder in enrichROM copies only type, download id and data, so the gid stays empty
    // and the timestamp is not the fetcher's own.
    if (e.type == "asset_ready") {
      EXPECT_EQ(e.gid, "");
      EXPECT_TRUE(e.ts.has_value());
      // The path is still the one built from sg_usa.sfc: the event goes out during the lookup,
      // before the metadata step renames the game. The database record checked above holds the
      // path after the rename.
      EXPECT_EQ(*e.data, (Json{{"asset_type", "boxart"},
                               {"path", assets::BoxartFileFor(Folder() / "sg_usa.sfc").string()},
                               {"score", 0.95}}));
    }
    const std::string step =
        e.type == "smb_envio" ? "smb_envio " + e.data->value("status", "") : e.type;
    // Repeats in a row are folded into one step, so the test does not depend on how often a status
    // is sent: enviando, enviando, feito counts as two steps.
    if (order.empty() || order.back() != step) order.push_back(step);
  }
  // The order follows enrichROM, which joins the forwarder before any delivery, then calls RomM
  // and last the share.
  EXPECT_EQ(order, (std::vector<std::string>{"asset_ready", "romm_delivered", "smb_envio enviando",
                                             "smb_envio feito"}));
  EXPECT_TRUE(
      Logged(fmt::format("enrichROM {}: using wishlist title \"Some Game\" for boxart match", id)));
  EXPECT_TRUE(Logged(fmt::format(
      "ROM enrichment done for download {}: title=\"Some Game\" boxart=true meta=true", id)));
}

TEST_F(EnrichTest, EveryOutcomeOfTheCatalogueStillReachesBothDeliveries) {
  struct Case {
    std::string name;
    std::function<void(FakeArtwork&)> script;
    std::string file;
    std::string title;
    std::string lands_as;      // the file's name afterwards, in the library and in both deliveries
    std::string row_filename;  // the row's title afterwards
    bool row_updated;          // the subfolder becomes the category
    std::string matched;       // what the metadata step was given
    double score;
    std::string log;  // a line the enrichment logs ("{}" is the id)
    std::string closing;
  };
  // The row is updated when the path or the title changed. The first case changes only the path,
  // the third only the title and the fourth both. The second changes neither, so its Subdir stays
  // "custom".
  const std::vector<Case> cases = {
      {"box art not found", [](FakeArtwork& a) { a.FailBoxart("no boxart match for: xg_usa.sfc"); },
       "xg_usa.sfc", "X Game", "X Game.sfc", "X Game", true, "", 0,
       "boxart fetch for download {}: no boxart match for: xg_usa.sfc", "boxart=false meta=true"},
      {"nothing changes", [](FakeArtwork& a) { a.SetMatch("Same", 0.9); }, "Same.sfc", "Same",
       "Same.sfc", "Same", false, "Same", 0.9, "", "boxart=true meta=true"},
      {"rename fails",
       [](FakeArtwork& a) {
         a.SetMatch("Other Name", 0.9);
         a.FailRename();
       },
       "orig.sfc", "orig", "orig.sfc", "Other Name", true, "Other Name", 0.9, "",
       "boxart=true meta=true"},
      {"sidecar fails",
       [](FakeArtwork& a) {
         a.SetMatch("Meta Fail", 0.8);
         // The rename has already happened when the sidecar fails, so the row and both deliveries
         // still use "Meta Fail.sfc".
         a.FailMetadata("disk full");
       },
       "mf.sfc", "mf", "Meta Fail.sfc", "Meta Fail", true, "Meta Fail", 0.8,
       "metadata for download {}: write metadata: disk full", "boxart=true meta=false"},
  };
  ShareKeepingFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catalogue for each case keeps scripts and recorded calls apart; the check for exactly
    // one metadata call depends on it.
    art_ = std::make_shared<FakeArtwork>();
    c.script(*art_);
    MakeReal();
    const int64_t id = Completed(c.file, c.title);

    Finish(id, c.file, c.title);

    const auto calls = art_->MetadataCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, (Folder() / c.file).string());
    EXPECT_EQ(calls[0].download_title, c.title);
    // When the lookup fails, the metadata step gets an empty match and a score of 0, while the
    // download's own title is still passed beside them.
    EXPECT_EQ(calls[0].matched_title, c.matched);
    EXPECT_EQ(calls[0].score, c.score);

    const db::Download row = Row(id);
    EXPECT_EQ(row.Filename.value_or(""), c.row_filename);
    EXPECT_EQ(row.Subdir.value_or(""), c.row_updated ? "ROMs/SNES" : "custom");
    EXPECT_EQ(row.DestPath.value_or(""), (Folder() / c.lands_as).string());
    EXPECT_EQ(ReadBytes(RommRoot() / "snes" / c.lands_as), "rom:" + c.file);
    EXPECT_EQ(*db_->GetRomMDest(id), (RommRoot() / "snes" / c.lands_as).string());
    EXPECT_TRUE(Sent(c.lands_as));
    EXPECT_EQ((*db_->GetSMBEnvio(id))->Status, "feito");
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(fmt::format(fmt::runtime(c.log), id))) << Log();
    }
    EXPECT_TRUE(Logged(fmt::format("ROM enrichment done for download {}: title={} {}", id,
                                   QuoteText(c.row_filename), c.closing)))
        << Log();
  }
}

TEST_F(EnrichTest, ALookupThatOutlastsTheBudgetIsCutAndTheDeliveriesRun) {
  ShareKeepingFiles();
  art_->BlockBoxart();
  // The blocked lookup ends only when this budget runs out, so a short one keeps the test quick.
  // The deliveries do not use that context.
  MakeReal([](ManagerDeps& deps) { deps.timing.enrich = std::chrono::milliseconds(200); });
  const int64_t id = Completed("slow.sfc", "Slow Game");

  Finish(id, "slow.sfc", "Slow Game");

  // The metadata step ran after the cut with nothing matched, then both deliveries.
  const auto calls = art_->MetadataCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].matched_title, "");
  EXPECT_EQ(calls[0].score, 0);
  // The metadata step got the same expired context and no match, yet the file was still renamed,
  // from "slow.sfc" to the download's own title.
  EXPECT_EQ(ReadBytes(RommRoot() / "snes" / "Slow Game.sfc"), "rom:slow.sfc");
  EXPECT_TRUE(Sent("Slow Game.sfc"));
  EXPECT_TRUE(Logged(fmt::format("boxart fetch for download {}: context deadline exceeded", id)))
      << Log();
  EXPECT_TRUE(Logged(fmt::format(
      "ROM enrichment done for download {}: title=\"Slow Game\" boxart=false meta=true", id)));
}

TEST_F(EnrichTest, CompletionHandsARomToTheEnrichmentOnThePool) {
  MakeReal();
  const fs::path source = TempDir() / "Pool Game (USA).sfc";
  moxel::testing::WriteBytes(source, "rom bytes");
  const int64_t id =
      AddRow("active", testing::FakeEngine::Gid(1), "https://files.example/p.sfc", "ROMs/SNES");
  ASSERT_TRUE(mgr_->Completer().HandleComplete(
      Row(id), Job(testing::FakeEngine::Gid(1), "complete", 9, 9, 0, source.string())));
  // HandleComplete returns while the enrichment may still be running on the pool, so the checks
  // must wait for it.
  mgr_->WaitFollowups();

  EXPECT_EQ(art_->BoxartTitles(), std::vector<std::string>{"Pool Game"});
  EXPECT_EQ(Row(id).DestPath.value_or(""), (Folder() / "Pool Game.sfc").string());
  EXPECT_EQ(ReadBytes(RommRoot() / "snes" / "Pool Game.sfc"), "rom bytes");
}

}  // namespace
}  // namespace moxel::queue
