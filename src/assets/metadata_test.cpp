// The metadata step against FakeWikipedia, a real SQLite file and a temporary library.
#include "assets/metadata.h"

#include <gtest/gtest.h>
#include <time.h>

#include "assets/boxart_path.h"
#include "assets/fetcher_test_fixture.h"
#include "base/json.h"
#include "testing/scoped_env.h"

namespace moxel::assets {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::WriteBytes;

// The step reads several facts from this one text: "lançado em 1994" gives the year, "plataforma"
// and "ação" give the two genres. It is shorter than 800 bytes, so the description must come back
// uncut.
constexpr const char* kExtract =
    "Some Game é um jogo eletrônico de plataforma e ação lançado em 1994 para o Super Nintendo.";

// Runs the step on game files in snes_ and rows in db_. The time zone is pinned because the
// sidecar writes its time stamp in local time.
class MetadataTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    // The C library caches the zone, so a changed TZ needs tzset() before local times follow it.
    // TearDown repeats the pair for the same reason.
    tz_ = std::make_unique<testing::ScopedEnv>("TZ", "UTC0");
    tzset();
  }
  void TearDown() override {
    tz_.reset();
    tzset();
  }

  // A download of `name` with box art and its row, as the box-art step leaves them.
  int64_t WithBoxart(const std::string& name) {
    const int64_t id = FinishedDownload(name);
    // The image path is derived from the game file's current name, so file, image and row agree
    // before the step runs.
    const fs::path art = BoxartFileFor(snes_ / name);
    fs::create_directories(art.parent_path());
    WriteBytes(art, testing::TinyPng());
    db::RomAsset asset;
    asset.DownloadID = id;
    asset.AssetType = "boxart";
    asset.Source = "https://raw.example/x.png";
    asset.Path = art.string();
    asset.MatchScore = 0.95;
    // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a function
    // returning an id cannot do.
    EXPECT_TRUE(db_->AddRomAsset(asset));
    return id;
  }

  // The search title is "some_game" in every run, whatever `name` is, so that is the
  // "titulo_original" to expect in these sidecars.
  MetadataOutcome Run(int64_t id, const std::string& name, std::string_view matched,
                      std::string_view category = "ROMs/SNES", double score = 0.95) {
    return fetcher_->FetchAndSaveMetadata(Context::Background(), id, snes_ / name, category, *db_,
                                          score, "some_game", matched);
  }

  // A sidecar that does not parse records a failure and yields a default Json instead of
  // dereferencing an empty result.
  Json Sidecar(const std::string& stem) {
    auto doc = ParseJson(ReadBytes(snes_ / (stem + ".json")));
    EXPECT_TRUE(doc) << stem;
    return doc ? *doc : Json();
  }

  // Held by pointer so that the override starts in SetUp and ends in TearDown, not with the
  // fixture object.
  std::unique_ptr<testing::ScopedEnv> tz_;
};

// The plain success path. The title "Some Game (USA)" gives the stem "Some Game", and the game
// file, its image, both rows and the sidecar must all end up with that name.
TEST_F(MetadataTest, RenamesMovesBoxartAndWritesTheSidecar) {
  const int64_t id = WithBoxart("some_game.sfc");
  // The query is built from the title without its "(USA)" group. Of the two hits the first one is
  // used: an extract exists just for it, and the second request below asks for it by name.
  fakes_.wikipedia.SetSearch("pt", "Some Game jogo eletrônico", {"Some Game", "Other"});
  fakes_.wikipedia.SetExtract("pt", "Some Game", kExtract);

  MetadataOutcome out = Run(id, "some_game.sfc", "Some Game (USA)");
  ASSERT_TRUE(out.status) << out.status.error().Text();
  const fs::path renamed = snes_ / "Some Game.sfc";
  EXPECT_EQ(out.final_path, renamed);
  EXPECT_EQ(ReadBytes(renamed), "rom bytes");
  EXPECT_FALSE(fs::exists(snes_ / "some_game.sfc"));
  const fs::path art = snes_ / ".media" / "Boxart" / "Some Game.png";
  EXPECT_TRUE(fs::exists(art));
  EXPECT_FALSE(fs::exists(snes_ / ".media" / "Boxart" / "some_game.png"));
  auto row = Row(id);
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.DestPath, renamed.string());
  auto assets = Assets(id);
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Path, art.string());

  Json doc = Sidecar("Some Game");
  // The sidecar title keeps the region group that the file name loses.
  EXPECT_EQ(doc["titulo"], "Some Game (USA)");
  EXPECT_EQ(doc["titulo_original"], "some_game");
  EXPECT_EQ(doc["regiao"], "USA");
  EXPECT_EQ(doc["plataforma"], "Super Nintendo (SNES)");
  EXPECT_EQ(doc["arquivo"], "Some Game.sfc");
  EXPECT_EQ(doc["capa"], art.string());
  EXPECT_EQ(doc["descricao"], kExtract);
  EXPECT_EQ(doc["ano"], "1994");
  EXPECT_EQ(doc["genero"], "Plataforma, Ação");
  EXPECT_EQ(doc["score_match"], 0.95);
  // Other programs read the sidecar, so it must be readable beyond its owner.
  EXPECT_EQ(testing::FileMode(snes_ / "Some Game.json"), 0644);

  auto seen = fakes_.wikipedia.Seens();
  // One search and one extract: a Portuguese answer ends the lookup, with no English request after
  // it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].lang, "pt");
  EXPECT_EQ(seen[0].params["srsearch"], "Some Game jogo eletrônico");
  EXPECT_EQ(seen[0].params["srlimit"], "3");
  EXPECT_EQ(seen[1].params["titles"], "Some Game");
  EXPECT_EQ(seen[1].params["exintro"], "true");
  for (const auto& s : seen) EXPECT_EQ(s.user_agent, "quorlin/1.0 (game metadata)");
  EXPECT_TRUE(TempFiles().empty());
}

// Facts from Wikipedia are optional. Whatever the service answers, the step must succeed, rename
// the file and write a sidecar; only the description, year and genre depend on the answer.
TEST_F(MetadataTest, WikipediaFallbacksAndBadAnswers) {
  struct Case {
    const char* title;
    std::function<void()> script;
    bool facts;
  };
  const Case cases[] = {
      {"Alpha",
       [&] {
         // Nothing is set for Portuguese, so the facts can come only from the English pages.
         // "platformer" is matched as an English word but written under its Portuguese name,
         // "Plataforma".
         fakes_.wikipedia.SetSearch("en", "Alpha video game", {"Alpha (video game)"});
         fakes_.wikipedia.SetExtract("en", "Alpha (video game)",
                                     "Alpha is a platformer released in 1994.");
       },
       true},
      {"Beta", [] {}, false},
      {"Gamma", [&] { fakes_.wikipedia.SetAnswer("search", 200, "<html>"); }, false},
      {"Delta", [&] { fakes_.wikipedia.SetAnswer("search", 200, std::string(70 << 10, ' ')); },
       false},
      {"Epsilon",
       [&] {
         // The search finds a page, but the extract request is answered with 500. A hit alone must
         // leave no facts behind.
         fakes_.wikipedia.SetSearch("pt", "Epsilon jogo eletrônico", {"Epsilon"});
         fakes_.wikipedia.SetExtract("pt", "Epsilon", "Epsilon é um jogo.");
         fakes_.wikipedia.SetAnswer("extract", 500, "{}");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A forced answer stays in the fake until cleared; Gamma's broken search would otherwise still
    // be served to the later cases.
    fakes_.wikipedia.ClearAnswer("search");
    fakes_.wikipedia.ClearAnswer("extract");
    c.script();
    // "Alpha_file.sfc" differs from the wanted "Alpha.sfc", so each case goes through a rename as
    // well.
    const std::string name = std::string(c.title) + "_file.sfc";
    const int64_t id = FinishedDownload(name);
    // The fake's request log grows over the whole loop, so a case counts its own requests from
    // this offset.
    const size_t before = fakes_.wikipedia.Seens().size();
    MetadataOutcome out = Run(id, name, c.title);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.final_path, snes_ / (std::string(c.title) + ".sfc"));
    Json doc = Sidecar(c.title);
    EXPECT_EQ(doc["titulo"], c.title);
    if (c.facts) {
      EXPECT_EQ(doc["descricao"], "Alpha is a platformer released in 1994.");
      EXPECT_EQ(doc["ano"], "1994");
      EXPECT_EQ(doc["genero"], "Plataforma");
      auto seen = fakes_.wikipedia.Seens();
      ASSERT_EQ(seen.size() - before, 3u);  // pt search, en search, en extract
      EXPECT_EQ(seen[before + 1].lang, "en");
      EXPECT_EQ(seen[before + 1].params["srsearch"], "Alpha video game");
    } else {
      // Missing facts leave their keys out; an empty string under the key would fail here.
      EXPECT_FALSE(doc.contains("descricao"));
      EXPECT_FALSE(doc.contains("ano"));
      EXPECT_FALSE(doc.contains("genero"));
    }
  }
}

// "Some Game.sfc" belongs to another file, so the number goes before the extension: "Some Game
// (2).sfc". Image, asset row and sidecar must follow the numbered stem, not the title.
TEST_F(MetadataTest, TakenNameGetsTheNextFreeOne) {
  WriteBytes(snes_ / "Some Game.sfc", "someone else's");
  const int64_t id = WithBoxart("some_game.sfc");
  MetadataOutcome out = Run(id, "some_game.sfc", "Some Game (USA)");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.final_path, snes_ / "Some Game (2).sfc");
  EXPECT_EQ(ReadBytes(snes_ / "Some Game.sfc"), "someone else's");
  EXPECT_EQ(ReadBytes(out.final_path), "rom bytes");
  Json doc = Sidecar("Some Game (2)");
  EXPECT_EQ(doc["arquivo"], "Some Game (2).sfc");
  const fs::path art = snes_ / ".media" / "Boxart" / "Some Game (2).png";
  EXPECT_EQ(doc["capa"], art.string());
  EXPECT_EQ(Assets(id)[0].Path, art.string());
  // A sidecar under the plain stem would describe the other file.
  EXPECT_FALSE(fs::exists(snes_ / "Some Game.json"));
}

// Moving the image is secondary to renaming the game: when it fails, the status stays good and the
// game keeps its new name. The rule to keep is that the asset row names the path where the image
// really is.
TEST_F(MetadataTest, BoxartMoveNeverReplacesAndRowFailureMovesItBack) {
  // The new box-art name is taken: the image and its row stay as they were.
  const int64_t id = WithBoxart("some_game.sfc");
  const fs::path old_art = snes_ / ".media" / "Boxart" / "some_game.png";
  const fs::path taken = snes_ / ".media" / "Boxart" / "Some Game.png";
  WriteBytes(taken, "other art");
  MetadataOutcome out = Run(id, "some_game.sfc", "Some Game (USA)");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.final_path, snes_ / "Some Game.sfc");
  EXPECT_EQ(ReadBytes(taken), "other art");
  EXPECT_TRUE(fs::exists(old_art));
  EXPECT_EQ(Assets(id)[0].Path, old_art.string());

  // The row update fails: the image goes back to the path the row names.
  const int64_t other = WithBoxart("other_game.sfc");
  // RAISE(ABORT) makes the statement fail. The trigger covers updates of rom_assets.path alone, so
  // the game's own row can still take its new path, and the image has already been moved when the
  // refusal comes.
  MustExec(
      "CREATE TEMP TRIGGER refuse_path BEFORE UPDATE OF path ON rom_assets "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  out = Run(other, "other_game.sfc", "Other Game");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.final_path, snes_ / "Other Game.sfc");
  const fs::path other_art = snes_ / ".media" / "Boxart" / "other_game.png";
  EXPECT_TRUE(fs::exists(other_art));
  EXPECT_FALSE(fs::exists(snes_ / ".media" / "Boxart" / "Other Game.png"));
  EXPECT_EQ(Assets(other)[0].Path, other_art.string());
}

// "Some Game (USA)" leads to the name the file already has. The file must not count as a rival for
// its own name, which would turn it into "Some Game (2).sfc".
TEST_F(MetadataTest, NameAlreadyRightIsNotTouched) {
  const int64_t id = FinishedDownload("Some Game.sfc");
  // An old completion time makes a needless row update visible, should one set the time again.
  MustExec("UPDATE downloads SET completed_at = '2020-01-02 03:04:05' WHERE id = ?", {id});
  const auto before = Row(id);
  MetadataOutcome out = Run(id, "Some Game.sfc", "Some Game (USA)");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.final_path, snes_ / "Some Game.sfc");
  const auto after = Row(id);
  // Two empty optionals compare equal, so the value must be present for the next check to prove
  // anything.
  ASSERT_TRUE(after.CompletedAt.has_value());
  EXPECT_EQ(after.CompletedAt, before.CompletedAt);
  EXPECT_EQ(after.DestPath, before.DestPath);

  // A title that leaves no usable name keeps the file's name too.
  const int64_t odd = FinishedDownload("odd.sfc");
  // Every "*" is dropped, which leaves an empty stem; adding the extension to it would give the
  // hidden file ".sfc".
  out = Run(odd, "odd.sfc", "***");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.final_path, snes_ / "odd.sfc");
  EXPECT_TRUE(fs::exists(snes_ / "odd.json"));
  EXPECT_FALSE(fs::exists(snes_ / ".sfc"));
}

// When the download row cannot take the new path, the rename is undone, so the row still leads to
// the file. The step then carries on under the old name and reports success.
TEST_F(MetadataTest, FailedRowUpdateMovesTheFileBack) {
  const int64_t id = WithBoxart("some_game.sfc");
  const auto before = Row(id);
  // Created after the download and its art are in place, so the refusal meets the step's own
  // update.
  MustExec(
      "CREATE TEMP TRIGGER refuse_row BEFORE UPDATE ON downloads "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  MetadataOutcome out = Run(id, "some_game.sfc", "Some Game (USA)");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.final_path, snes_ / "some_game.sfc");
  EXPECT_EQ(ReadBytes(snes_ / "some_game.sfc"), "rom bytes");
  EXPECT_FALSE(fs::exists(snes_ / "Some Game.sfc"));
  EXPECT_EQ(Row(id).DestPath, before.DestPath);
  EXPECT_EQ(Row(id).Status, "completed");
  Json doc = Sidecar("some_game");
  // The sidecar and the image path must use the name left after the undo, not the one first tried.
  EXPECT_EQ(doc["arquivo"], "some_game.sfc");
  EXPECT_EQ(doc["capa"], BoxartFileFor(snes_ / "some_game.sfc").string());
  EXPECT_EQ(Assets(id)[0].Path, BoxartFileFor(snes_ / "some_game.sfc").string());
}

// Compares whole texts, since parsing would hide key order, indentation and the escapes.
TEST_F(MetadataTest, GoldenSidecar) {
  GameMetadata m;
  m.title = "Jogo <&> Teste";
  m.orig_title = "jogo";
  m.system = "Super Nintendo (SNES)";
  m.category = "ROMs/SNES";
  m.year = "1994";
  m.genre = "Plataforma, Ação";
  // The developer and publisher stay unset, and the expected text has no keys for them.
  m.description = "Um jogo.";
  m.region = "Brasil";
  m.tags = {"a", "b"};
  m.file_name = "Jogo - Teste.sfc";
  m.boxart_path = "/lib/.media/Boxart/Jogo - Teste.png";
  m.match_score = 0.95;
  // The extra 750 ms must be cut off, not rounded: the expected time still ends in 12:00:00.
  m.fetched_at = Now() + std::chrono::milliseconds(750);
  const std::string want =
      "{\n"
      "  \"titulo\": \"Jogo \\u003c\\u0026\\u003e Teste\",\n"
      "  \"titulo_original\": \"jogo\",\n"
      "  \"plataforma\": \"Super Nintendo (SNES)\",\n"
      "  \"categoria\": \"ROMs/SNES\",\n"
      "  \"ano\": \"1994\",\n"
      "  \"genero\": \"Plataforma, Ação\",\n"
      "  \"descricao\": \"Um jogo.\",\n"
      "  \"regiao\": \"Brasil\",\n"
      "  \"tags\": [\n"
      "    \"a\",\n"
      "    \"b\"\n"
      "  ],\n"
      "  \"arquivo\": \"Jogo - Teste.sfc\",\n"
      "  \"capa\": \"/lib/.media/Boxart/Jogo - Teste.png\",\n"
      "  \"score_match\": 0.95,\n"
      "  \"atualizado_em\": \"2026-03-01T12:00:00Z\"\n"
      "}";
  EXPECT_EQ(SidecarJson(m), want);

  {
    // POSIX zone offsets count westward, so "<-03>3" is three hours behind UTC and 12:00 becomes
    // 09:00-03:00.
    testing::ScopedEnv zone("TZ", "<-03>3");
    tzset();
    EXPECT_NE(SidecarJson(m).find("\"atualizado_em\": \"2026-03-01T09:00:00-03:00\""),
              std::string::npos);
  }
  // The override ended with the block; this makes the library reread TZ, as the text below expects
  // a "Z" time again.
  tzset();

  // A category without a platform name: "plataforma" stays, empty; empty keys are left out.
  const int64_t id = FinishedDownload("x.iso");
  MetadataOutcome out = Run(id, "x.iso", "Disco", "ROMs/PS3", 0);
  ASSERT_TRUE(out.status);
  // A score of zero is still written, as 0.0, while "capa" is absent because this download has no
  // box art.
  EXPECT_EQ(ReadBytes(snes_ / "Disco.json"),
            "{\n"
            "  \"titulo\": \"Disco\",\n"
            "  \"titulo_original\": \"some_game\",\n"
            "  \"plataforma\": \"\",\n"
            "  \"categoria\": \"ROMs/PS3\",\n"
            "  \"arquivo\": \"Disco.iso\",\n"
            "  \"score_match\": 0.0,\n"
            "  \"atualizado_em\": \"2026-03-01T12:00:00Z\"\n"
            "}");
}

TEST_F(MetadataTest, SidecarWriteFailure) {
  const int64_t id = FinishedDownload("some_game.sfc");
  // A directory with content occupies the sidecar's path, so no file can be written or renamed
  // onto it.
  fs::create_directories(snes_ / "Some Game.json" / "inside");
  MetadataOutcome out = Run(id, "some_game.sfc", "Some Game");
  // Unlike a failed image move or row update, this failure reaches the caller through the status.
  // The rename and its row stand by then, so final_path must still name the new file.
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Text().starts_with("write metadata: "))
      << out.status.error().Text();
  EXPECT_EQ(out.final_path, snes_ / "Some Game.sfc");
  EXPECT_TRUE(fs::exists(out.final_path));
  EXPECT_EQ(Row(id).Status, "completed");
  EXPECT_EQ(Row(id).DestPath, out.final_path.string());
  // The failed write must not leave its temporary file behind.
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace moxel::assets
