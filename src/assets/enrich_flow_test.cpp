// A finished download through box art and then metadata, in the order the enrichment calls them,
// against the three fakes, a real SQLite file and a temporary library.
#include <gtest/gtest.h>

#include "assets/boxart_path.h"
#include "assets/fetcher_test_fixture.h"
#include "base/json.h"

namespace moxel::assets {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;

// Drives the two enrichment calls back to back on one finished download, with every outside answer
// scripted in SetUp. The box-art call yields a title and a score, and the metadata call takes
// both, renames the game and writes the sidecar. The fixture keeps one fetcher and one cache
// folder per test, so an index listed for the first game is still there for a second one.
class EnrichFlowTest : public FetcherTest {
 protected:
  // The base call comes first because it creates the library folder and builds the fetcher on the
  // fakes.
  void SetUp() override {
    FetcherTest::SetUp();
    fakes_.thumbnails.SetListing(std::string(kSnesRepo),
                                 {{"Chrono Quest (USA).png"}, {"Star Racer (Europe).png"}});
    // Two different colours, so comparing bytes tells which cover was downloaded.
    fakes_.thumbnails.SetImage("Chrono Quest (USA).png", testing::TinyPng(0, 0, 255));
    fakes_.thumbnails.SetImage("Star Racer (Europe).png", testing::TinyPng(0, 255, 0));
    fakes_.thumbnails.SetHeadMisses(true);  // only the index knows these names
    fakes_.wikipedia.SetSearch("pt", "Chrono Quest jogo eletrônico", {"Chrono Quest"});
    fakes_.wikipedia.SetExtract("pt", "Chrono Quest",
                                "Chrono Quest é um RPG de aventura lançado em 1995.\nMais.");
  }

  struct Outcome {
    BoxartMatch match;
    MetadataOutcome meta;
  };

  // Title and score go on even when the match failed. An empty title then makes the metadata step
  // fall back to `name`, extension included.
  Outcome Enrich(const Context& ctx, int64_t id, const std::string& name) {
    Outcome o;
    o.match = fetcher_->FetchBoxartAndMatch(ctx, id, snes_ / name, "ROMs/SNES", *db_, "", nullptr);
    o.meta = fetcher_->FetchAndSaveMetadata(ctx, id, snes_ / name, "ROMs/SNES", *db_, o.match.score,
                                            name, o.match.title);
    return o;
  }
};

// The lower-case file name matches an index entry, and the matched title in turn decides the new
// file name.
TEST_F(EnrichFlowTest, FinishedFileGetsArtNameAndSidecar) {
  const int64_t id = FinishedDownload("chrono_quest_usa.sfc");
  Outcome o = Enrich(Context::Background(), id, "chrono_quest_usa.sfc");
  ASSERT_TRUE(o.match.status) << o.match.status.error().Text();
  ASSERT_TRUE(o.meta.status) << o.meta.status.error().Text();
  EXPECT_EQ(o.match.title, "Chrono Quest (USA)");

  const fs::path game = snes_ / "Chrono Quest.sfc";
  EXPECT_EQ(o.meta.final_path, game);
  EXPECT_EQ(ReadBytes(game), "rom bytes");
  // The art was saved beside the old file name, so finding it under the new one shows that it
  // followed the rename.
  const fs::path art = BoxartFileFor(game);
  EXPECT_EQ(ReadBytes(art), testing::TinyPng(0, 0, 255));
  auto doc = ParseJson(ReadBytes(snes_ / "Chrono Quest.json"));
  ASSERT_TRUE(doc);
  // The region group stays in the title although the file name drops it.
  EXPECT_EQ((*doc)["titulo"], "Chrono Quest (USA)");
  EXPECT_EQ((*doc)["descricao"], "Chrono Quest é um RPG de aventura lançado em 1995.\nMais.");
  EXPECT_EQ((*doc)["ano"], "1995");
  EXPECT_EQ((*doc)["genero"], "Aventura, RPG");
  // This key comes from a second write of the sidecar, made once the image is found beside the
  // renamed game.
  EXPECT_EQ((*doc)["capa"], art.string());
  EXPECT_EQ((*doc)["score_match"], o.match.score);
  auto row = Row(id);
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.DestPath, game.string());
  auto assets = Assets(id);
  ASSERT_EQ(assets.size(), 1u);
  // The row must follow the image, since it was inserted with the path from before the rename.
  EXPECT_EQ(assets[0].Path, art.string());

  // A second game of the same system: the cached index, no listing request.
  const int listings = fakes_.thumbnails.Count("contents");
  EXPECT_EQ(listings, 1);
  const int64_t second = FinishedDownload("Star Racer.sfc");
  Outcome o2 = Enrich(Context::Background(), second, "Star Racer.sfc");
  ASSERT_TRUE(o2.match.status) << o2.match.status.error().Text();
  EXPECT_EQ(o2.match.title, "Star Racer (Europe)");
  EXPECT_EQ(fakes_.thumbnails.Count("contents"), listings);
  // The cleaned title gives the name the file already has, so nothing is moved.
  EXPECT_EQ(o2.meta.final_path, snes_ / "Star Racer.sfc");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(EnrichFlowTest, ServicesDownOrSlow) {
  // An ASSERT in here leaves only the lambda, and the test goes on with its next step.
  auto check_no_facts = [&](const Outcome& o, const fs::path& want) {
    ASSERT_FALSE(o.match.status);
    ASSERT_TRUE(o.meta.status) << o.meta.status.error().Text();
    EXPECT_EQ(o.meta.final_path, want);
    EXPECT_TRUE(fs::exists(want));
    auto doc = ParseJson(ReadBytes(want.parent_path() / (want.stem().string() + ".json")));
    ASSERT_TRUE(doc);
    // Empty facts are left out of the sidecar altogether, not written as empty strings.
    EXPECT_FALSE(doc->contains("descricao"));
    EXPECT_FALSE(doc->contains("capa"));
  };

  // Every fake answers 500.
  for (const char* route : {"raw", "contents"}) fakes_.thumbnails.SetAnswer(route, 500, "down");
  for (const char* route : {"search", "extract"}) fakes_.wikipedia.SetAnswer(route, 500, "down");
  const int64_t a = FinishedDownload("chrono_quest.sfc");
  Outcome o = Enrich(Context::Background(), a, "chrono_quest.sfc");
  EXPECT_EQ(o.match.status.error().Text(), "fetch index: github api status: 500 — down");
  check_no_facts(o, snes_ / "chrono_quest.sfc");  // no matched title: the file's own name

  // Stopped: connections refused.
  fakes_.thumbnails.Stop();
  fakes_.wikipedia.Stop();
  // The failed listing left no index behind, so this game needs the network again.
  const int64_t b = FinishedDownload("Star Racer (Europe).sfc");
  o = Enrich(Context::Background(), b, "Star Racer (Europe).sfc");
  EXPECT_TRUE(o.match.status.error().Text().starts_with("fetch index: github api page 1: GET "))
      << o.match.status.error().Text();
  // Cleaning works on the download's own name too: "(Europe)" goes without any match.
  check_no_facts(o, snes_ / "Star Racer.sfc");
  EXPECT_EQ(Row(b).DestPath, (snes_ / "Star Racer.sfc").string());
  EXPECT_EQ(Row(b).Status, "completed");
  EXPECT_TRUE(TempFiles().empty());
}

// Both calls share one deadline of a second. The art lookup uses it up, so the metadata step
// starts with an expired context and must still write its sidecar.
TEST_F(EnrichFlowTest, HeldServicesAndAShortContext) {
  fakes_.thumbnails.Hold();
  fakes_.wikipedia.Hold();
  const int64_t id = FinishedDownload("chrono_quest.sfc");
  const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  Outcome o = Enrich(ctx, id, "chrono_quest.sfc");
  const auto took = std::chrono::steady_clock::now() - start;
  // Released before the first ASSERT, which could return early and leave the fakes held.
  fakes_.thumbnails.Release();
  fakes_.wikipedia.Release();
  ASSERT_FALSE(o.match.status);
  EXPECT_TRUE(IsKind(o.match.status.error(), kDeadlineExceeded)) << o.match.status.error().Text();
  ASSERT_TRUE(o.meta.status) << o.meta.status.error().Text();
  EXPECT_TRUE(fs::exists(o.meta.final_path));
  auto doc = ParseJson(ReadBytes(snes_ / "chrono_quest.json"));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("descricao"));
  // Bounded by the context, not by the 10 s client limit of each request.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace moxel::assets
