/*
 * Tests the two kinds of record that hang off a download: its torrent file list and its ROM
 * assets. SetUp creates two downloads; most changes go to `a_`, while `b_` shows that other
 * downloads are left alone and `b_ + 10` serves as an id without a row. Both kinds are written by
 * replacing older rows, so several tests make the write fail midway and check that the earlier
 * data survived. MustFiles and MustAssets read the state back for comparison.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db_test_fixture.h"

namespace moxel::db {
namespace {

using FileTuple = std::tuple<int64_t, int64_t, std::string, int64_t, bool>;

// Tuples come with equality and can be printed by GoogleTest, so whole lists compare in one check
// and a mismatch shows its values.
std::vector<FileTuple> Tuples(const std::vector<TorrentFile>& files) {
  std::vector<FileTuple> out;
  for (const TorrentFile& f : files) {
    out.emplace_back(f.DownloadID, f.IndexN, f.Path, f.SizeBytes, f.Selected);
  }
  return out;
}

// Leaves ID and FetchedAt at their defaults, since AddRomAsset doesn't take either from the
// caller.
RomAsset Asset(int64_t download_id, std::string type, std::string source, std::string path,
               std::optional<double> score = std::nullopt) {
  RomAsset a;
  a.DownloadID = download_id;
  a.AssetType = std::move(type);
  a.Source = std::move(source);
  a.Path = std::move(path);
  a.MatchScore = score;
  return a;
}

class TorrentAssetsTest : public DbTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because the loop below already uses `db_`.
    DbTest::SetUp();
    // Going through pointers fills both members with the same code. A failed creation ends SetUp
    // through ASSERT.
    for (int64_t* id : {&a_, &b_}) {
      auto d = db_->CreateDownload("magnet:?xt=urn:btih:x", "torrent", "");
      ASSERT_TRUE(d) << d.error().Text();
      *id = d->ID;
    }
  }

  // A read error is recorded as a test failure before the empty list is returned, so it can't pass
  // for a download without files.
  std::vector<FileTuple> MustFiles(int64_t id) {
    auto files = db_->GetTorrentFiles(id);
    EXPECT_TRUE(files) << files.error().Text();
    return files ? Tuples(*files) : std::vector<FileTuple>{};
  }

  std::vector<RomAsset> MustAssets(int64_t id) {
    auto assets = db_->GetRomAssets(id);
    EXPECT_TRUE(assets) << assets.error().Text();
    return assets ? *assets : std::vector<RomAsset>{};
  }

  // Derives every field from the index: 3 becomes "dir/file3.bin", 300 bytes, selected because it
  // is odd. Tests can rebuild the expected rows from the index alone.
  static std::vector<TorrentFile> Files(std::initializer_list<int64_t> indexes) {
    std::vector<TorrentFile> out;
    for (int64_t i : indexes) {
      // The stale DownloadID must be ignored in favour of the argument.
      out.push_back({.DownloadID = 999,
                     .IndexN = i,
                     .Path = fmt::format("dir/file{}.bin", i),
                     .SizeBytes = i * 100,
                     .Selected = i % 2 == 1});
    }
    return out;
  }

  int64_t a_ = 0;
  int64_t b_ = 0;
};

// The list passed in replaces what was stored, and reading sorts by index whatever the insertion
// order: {7, 2, 4} comes back as 2, 4, 7.
TEST_F(TorrentAssetsTest, SetTorrentFilesReplacesTheWholeList) {
  struct Case {
    const char* name;
    std::vector<TorrentFile> first;
    std::vector<TorrentFile> second;
    std::vector<int64_t> want_indexes;
  } cases[] = {
      {"five then three", Files({1, 2, 3, 4, 5}), Files({7, 2, 4}), {2, 4, 7}},
      {"then empty", Files({1, 2}), {}, {}},
      {"from empty", {}, Files({3, 1}), {1, 3}},
  };
  // Stored once before the loop and counted after it, to show that replacing the list of `a_`
  // never reaches `b_`.
  ASSERT_TRUE(db_->SetTorrentFiles(b_, Files({1, 2})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->SetTorrentFiles(a_, c.first));
    auto r = db_->SetTorrentFiles(a_, c.second);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<FileTuple> want;
    for (int64_t i : c.want_indexes) {
      // The owner is `a_` and not the 999 that Files puts in.
      want.emplace_back(a_, i, fmt::format("dir/file{}.bin", i), i * 100, i % 2 == 1);
    }
    EXPECT_EQ(MustFiles(a_), want);
  }
  EXPECT_EQ(MustFiles(b_).size(), 2u);
}

// The old rows are deleted before the new ones go in, so only the rollback of the transaction can
// bring them back.
TEST_F(TorrentAssetsTest, SetTorrentFilesFailureKeepsTheOldList) {
  struct Case {
    const char* name;
    int64_t download_id;
    std::vector<TorrentFile> files;
  } cases[] = {
      {"repeated index", a_, Files({1, 2, 1})},
      {"download without a row", b_ + 10, Files({1})},
  };
  ASSERT_TRUE(db_->SetTorrentFiles(a_, Files({4, 5})));
  auto before = MustFiles(a_);
  // With {1, 2, 1} the delete and two inserts succeed before the third breaks the unique index.
  // The unknown download fails on its first insert through the foreign key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->SetTorrentFiles(c.download_id, c.files);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind(r.error(), kConstraint)) << r.error().Text();
    EXPECT_EQ(MustFiles(a_), before);
    if (c.download_id != a_) {
      EXPECT_TRUE(MustFiles(c.download_id).empty());
    }
  }
}

TEST_F(TorrentAssetsTest, SelectedIsTrueOnlyForOne) {
  struct Case {
    std::optional<int64_t> stored;
    bool want;
  } cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}, {std::nullopt, false}};
  ASSERT_TRUE(db_->SetTorrentFiles(a_, Files({1})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "NULL");
    // Written by SQL, because SetTorrentFiles takes a bool and could not store 2, -1 or NULL.
    MustExec("UPDATE torrent_files SET selected = ? WHERE download_id = ?", {c.stored, a_});
    auto files = db_->GetTorrentFiles(a_);
    ASSERT_TRUE(files && files->size() == 1u);
    EXPECT_EQ(files->front().Selected, c.want);
  }
}

// An asset is unique per download and type. The source plays no part: "manual" replaces
// "thegamesdb".
TEST_F(TorrentAssetsTest, AddRomAssetKeepsOnlyTheLatestOfAType) {
  RomAsset first = Asset(a_, "boxart", "thegamesdb", "/art/first.png", 0.8);
  RomAsset other_type = Asset(a_, "screenshot", "thegamesdb", "/art/shot.png");
  RomAsset other_download = Asset(b_, "boxart", "x", "/art/b.png");
  RomAsset second = Asset(a_, "boxart", "manual", "/art/second.png", 1.0);
  second.ID = 12345;  // ignored on insert, like FetchedAt
  // The order matters: `second` has to come last to replace `first`, with the rows that must
  // survive added in between.
  for (const RomAsset* asset : {&first, &other_type, &other_download, &second}) {
    auto r = db_->AddRomAsset(*asset);
    ASSERT_TRUE(r) << r.error().Text();
  }

  auto assets = MustAssets(a_);
  ASSERT_EQ(assets.size(), 2u);
  // Ascending id: the replaced box art is now the newest row.
  EXPECT_EQ(assets[0].AssetType, "screenshot");
  EXPECT_EQ(assets[0].MatchScore, std::nullopt);
  EXPECT_EQ(assets[1].AssetType, "boxart");
  EXPECT_EQ(assets[1].Source, "manual");
  EXPECT_EQ(assets[1].Path, "/art/second.png");
  EXPECT_EQ(assets[1].MatchScore, 1.0);
  EXPECT_EQ(assets[1].DownloadID, a_);
  EXPECT_NE(assets[1].ID, 12345);
  EXPECT_LT(assets[0].ID, assets[1].ID);
  // No asset was given a fetch time, so a value above zero was set while storing.
  EXPECT_GT(assets[1].FetchedAt, ZeroTime());
  EXPECT_EQ(MustAssets(b_).size(), 1u);
}

// Replacing means removing the earlier row and adding a new one, and the two must succeed or fail
// together.
TEST_F(TorrentAssetsTest, AddRomAssetWhoseInsertFailsKeepsTheEarlierRow) {
  ASSERT_TRUE(db_->AddRomAsset(Asset(a_, "boxart", "s", "/art/old.png")));
  // The trigger aborts every insert into the table but lets deletes through, so the failure
  // strikes exactly between the two halves. Being TEMP, it belongs to this connection only.
  MustExec(
      "CREATE TEMP TRIGGER refuse_asset BEFORE INSERT ON rom_assets "
      "BEGIN SELECT RAISE(ABORT, 'x'); END");
  auto r = db_->AddRomAsset(Asset(a_, "boxart", "s", "/art/new.png"));
  ASSERT_FALSE(r);
  // The message given to RAISE arrives unchanged as the error text.
  EXPECT_EQ(r.error().Text(), "x");

  auto assets = MustAssets(a_);
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Path, "/art/old.png");
}

TEST_F(TorrentAssetsTest, AddRomAssetForAMissingDownloadFails) {
  auto r = db_->AddRomAsset(Asset(b_ + 10, "boxart", "s", "/art/x.png"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), kConstraint)) << r.error().Text();
}

TEST_F(TorrentAssetsTest, UnreadableFetchTimeFailsNamingTheColumn) {
  ASSERT_TRUE(db_->AddRomAsset(Asset(a_, "boxart", "s", "/art/x.png")));
  // SQLite stores the word without complaint, so the problem only shows on reading. The whole call
  // then fails, and the row is neither skipped nor given a zero time.
  MustExec("UPDATE rom_assets SET fetched_at = 'soon'");
  auto assets = db_->GetRomAssets(a_);
  ASSERT_FALSE(assets);
  EXPECT_NE(assets.error().Text().find("fetched_at"), std::string::npos) << assets.error().Text();
}

}  // namespace
}  // namespace moxel::db
