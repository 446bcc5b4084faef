/*
 * Checks the path from an engine's file list to the job that fetches the user's choice: display
 * paths, the stored list, the index checks, the search for the saved .torrent file and the swap of
 * jobs. The fixture joins a test database, a fake engine that records its calls, and a temporary
 * folder. Several tests start from AddWaiting, which leaves a row with a paused job and an
 * unselected list. They then compare places that must agree: the row, its stored files and the
 * engine's jobs. Refusals are checked for what they leave untouched as well as for their text.
 */
#include "torrent/selection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/base64.h"
#include "db/db_test_fixture.h"
#include "testing/fake_engine.h"
#include "testing/file_helpers.h"
#include "testing/make_torrent.h"
#include "torrent/metainfo.h"

namespace moxel::torrent {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeEngine;
using moxel::testing::MakeTorrent;
using moxel::testing::ReadBytes;
using moxel::testing::TorrentFileSpec;
using moxel::testing::V1InfoHash;
using moxel::testing::WriteBytes;
using Op = FakeEngine::Op;

// Two steps show in the expected values: the temp folder goes first, then a top folder that all
// the results share. "/t/Game/a.bin" becomes "Game/a.bin" and, beside "Game/sub/b.cue", ends as
// "a.bin". One path that stays absolute or sits directly in the temp folder stops the second step
// for the whole list. The prefix is compared by whole folder names, so "/t2" is not inside "/t".
TEST(DisplayPathsTest, RelativeToTheTempFolderAndWithoutASharedTopFolder) {
  const struct {
    const char* what;
    std::vector<std::string> paths;
    std::string temp;
    std::vector<std::string> want;
  } cases[] = {
      {"shared top folder stripped",
       {"/t/Game/a.bin", "/t/Game/sub/b.cue"},
       "/t",
       {"a.bin", "sub/b.cue"}},
      {"temp folder given with a trailing slash",
       {"/t/Game/a.bin", "/t/Game/b.cue"},
       "/t/",
       {"a.bin", "b.cue"}},
      {"different top folders kept", {"/t/X/a.bin", "/t/Y/b.bin"}, "/t", {"X/a.bin", "Y/b.bin"}},
      {"one path without a folder keeps every folder",
       {"/t/Game/a.bin", "/t/b.bin"},
       "/t",
       {"Game/a.bin", "b.bin"}},
      {"a single path kept whole", {"/t/Game/a.bin"}, "/t", {"Game/a.bin"}},
      {"outside the temp folder kept as given",
       {"/elsewhere/Game/a.bin", "/t/Game/b.bin"},
       "/t",
       {"/elsewhere/Game/a.bin", "Game/b.bin"}},
      {"a single path outside kept as given", {"/elsewhere/x.iso"}, "/t", {"/elsewhere/x.iso"}},
      {"escaping with .. kept as given",
       {"/t/../etc/passwd", "/t/Game/b.bin"},
       "/t",
       {"/t/../etc/passwd", "Game/b.bin"}},
      {"a sibling folder sharing the prefix is outside",
       {"/t2/Game/a.bin", "/t/Game/b.bin"},
       "/t",
       {"/t2/Game/a.bin", "Game/b.bin"}},
      {"relative paths are not made relative",
       {"Game/a.bin", "Game/b.bin"},
       "/t",
       {"a.bin", "b.bin"}},
      {"no temp folder: only the shared folder goes",
       {"/t/Game/a.bin", "/t/Game/b.bin"},
       "",
       {"t/Game/a.bin", "t/Game/b.bin"}},
      {"empty list", {}, "/t", {}},
  };
  // The case's description is added to a failure's message, since the expectation's line is the
  // same for all rows of the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DisplayPaths(c.paths, c.temp), c.want);
  }
}

// The order given is kept, with no sorting: {10, 1, 300} gives "10,1,300". An empty list gives an
// empty string here; ApplySelection refuses one before it gets that far.
TEST(BuildSelectFileTest, JoinsIndicesWithCommas) {
  const struct {
    std::vector<int64_t> indices;
    std::string want;
  } cases[] = {{{2}, "2"}, {{2, 5}, "2,5"}, {{10, 1, 300}, "10,1,300"}, {{}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BuildSelectFile(c.indices), c.want);
  }
}

// Each test gets its own fixture object, so the engine's call record starts empty. The manager
// keeps references to the database and the engine, not copies, so what a test changes through db_
// or engine_ is what the manager sees.
class SelectionTest : public db::DbTest {
 protected:
  // The base set-up has to run first, because the lines after it use the inherited tmp_ and db_.
  void SetUp() override {
    db::DbTest::SetUp();
    temp_ = tmp_ / "temp";
    fs::create_directories(temp_);
    manager_ = std::make_unique<SelectionManager>(*db_, engine_, temp_);
  }

  // A failure is recorded with EXPECT and an empty string returned, because gtest's ASSERT macros
  // cannot be used in a function that returns a value. The other helpers here follow the same
  // pattern.
  static std::string Torrent(const std::vector<TorrentFileSpec>& files) {
    auto bytes = MakeTorrent(files);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    return bytes.value_or("");
  }

  // A torrent row as the upload leaves it: metadata saved in `folder` (the row's temporary root),
  // a paused job in the engine, its file list stored, waiting for the choice.
  struct Waiting {
    int64_t id = 0;
    std::string gid;
    // The info hash, from which MetaPath gives the name of the saved metadata file.
    std::string hash;
    // The .torrent content as uploaded; a restarted job must carry exactly these bytes, in Base64.
    std::string bytes;
  };
  // The steps build on each other: the file is saved, the row learns its folder, the paused job is
  // added there, and the row gets the job's GID before the list is stored. ApplySelection later
  // needs all of them: the GID to reach the old job, the folder to find the file, and the list to
  // check indices against.
  Waiting AddWaiting(const std::string& bytes, const fs::path& folder) {
    Waiting w;
    w.bytes = bytes;
    auto hash = SaveMeta(folder, bytes);
    EXPECT_TRUE(hash) << hash.error().Text();
    w.hash = hash.value_or("");
    auto row = db_->CreateDownload("torrent://upload", "torrent", "");
    EXPECT_TRUE(row) << row.error().Text();
    // Falls back to 0 so that a failed creation is reported without reading a missing row.
    w.id = row ? row->ID : 0;
    EXPECT_TRUE(db_->UpdateDownloadMeta(w.id, "Carregando torrent…", "", "", folder.string()));
    const Context ctx = Context::Background();
    // The job starts paused, so nothing is fetched before the choice is made.
    auto gid = engine_.AddTorrent(
        ctx, EncodeBase64(bytes),
        {{"follow-torrent", "false"}, {"pause", "true"}, {"dir", folder.string()}});
    EXPECT_TRUE(gid);
    w.gid = gid.value_or("");
    EXPECT_TRUE(db_->UpdateDownloadGID(w.id, w.gid));
    auto job = engine_.TellStatus(ctx, w.gid);
    EXPECT_TRUE(job);
    // The list comes from the engine's own status, so the stored indices are the ones the engine
    // uses for this torrent.
    auto stored = manager_->HandleMetadataReady(ctx, w.id, w.gid,
                                                job ? job->Files : std::vector<aria2::FileInfo>{});
    EXPECT_TRUE(stored) << stored.error().Text();
    return w;
  }

  // Reads the database anew on each call, so a test can compare the list before and after a step.
  std::vector<db::TorrentFile> Files(int64_t id) {
    auto files = db_->GetTorrentFiles(id);
    EXPECT_TRUE(files) << files.error().Text();
    return files.value_or(std::vector<db::TorrentFile>{});
  }

  db::Download Row(int64_t id) {
    auto row = db_->GetDownload(id);
    EXPECT_TRUE(row) << row.error().Text();
    return row.value_or(db::Download{});
  }

  // Counts over the engine's whole record, including the calls AddWaiting made. A test that used
  // it once therefore starts with one kAddTorrent.
  size_t Count(Op op) const {
    const auto calls = engine_.Calls();
    return static_cast<size_t>(
        std::ranges::count_if(calls, [&](const FakeEngine::Call& c) { return c.op == op; }));
  }

  fs::path temp_;
  FakeEngine engine_;
  std::unique_ptr<SelectionManager> manager_;
  const Context ctx_ = Context::Background();
};

// The engine marks all three files as selected, yet they are stored as not selected: its mark is
// not the user's choice. The shared "Pack" folder goes from the stored paths, while "extras" stays
// because only one file is in it. A file of length 0 is listed like the others.
TEST_F(SelectionTest, MetadataReadyStoresTheListUnselectedAndAwaitsTheChoice) {
  auto row = db_->CreateDownload("magnet:?xt=urn:btih:x", "magnet", "");
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_TRUE(db_->UpdateDownloadStatus(row->ID, "fetching_metadata"));
  const std::string root = temp_.string();
  const std::vector<aria2::FileInfo> files = {
      {.Index = 1, .Path = root + "/Pack/Disc 1.bin", .Length = 700, .Selected = true},
      {.Index = 2, .Path = root + "/Pack/Disc 1.cue", .Length = 90, .Selected = true},
      {.Index = 3, .Path = root + "/Pack/extras/readme.txt", .Length = 0, .Selected = true},
  };
  ASSERT_TRUE(manager_->HandleMetadataReady(ctx_, row->ID, "00000000000000aa", files));

  const std::vector<db::TorrentFile> want = {
      {row->ID, 1, "Disc 1.bin", 700, false},
      {row->ID, 2, "Disc 1.cue", 90, false},
      {row->ID, 3, "extras/readme.txt", 0, false},
  };
  const auto got = Files(row->ID);
  // Stops here on a wrong size, as the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].DownloadID, want[i].DownloadID);
    EXPECT_EQ(got[i].IndexN, want[i].IndexN);
    EXPECT_EQ(got[i].Path, want[i].Path);
    EXPECT_EQ(got[i].SizeBytes, want[i].SizeBytes);
    EXPECT_EQ(got[i].Selected, want[i].Selected);
  }
  EXPECT_EQ(Row(row->ID).Status, "awaiting_selection");

  // A second list replaces the first one entirely.
  ASSERT_TRUE(manager_->HandleMetadataReady(
      ctx_, row->ID, "00000000000000ab",
      {{.Index = 1, .Path = "/other/x.iso", .Length = 5, .Selected = true}}));
  const auto replaced = Files(row->ID);
  ASSERT_EQ(replaced.size(), 1u);
  // The path lies outside the temp folder and is the only one, so it is stored whole.
  EXPECT_EQ(replaced[0].Path, "/other/x.iso");
}

// The list has to be stored before the status moves on. Otherwise a failed write would leave a row
// that waits for a choice with no files to choose from.
TEST_F(SelectionTest, MetadataReadyFailureLeavesTheRowAsItWas) {
  auto row = db_->CreateDownload("magnet:?xt=urn:btih:x", "magnet", "");
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_TRUE(db_->UpdateDownloadStatus(row->ID, "fetching_metadata"));
  // The trigger makes each insert into the table fail inside the database, so the error takes the
  // same way up as a real write failure and its text can be recognised below.
  MustExec(
      "CREATE TRIGGER full BEFORE INSERT ON torrent_files BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  auto stored = manager_->HandleMetadataReady(
      ctx_, row->ID, "00000000000000aa",
      {{.Index = 1, .Path = temp_.string() + "/a.bin", .Length = 1, .Selected = true}});
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Text().starts_with("set torrent files: ")) << stored.error().Text();
  EXPECT_NE(stored.error().Text().find("disk full"), std::string::npos);
  EXPECT_EQ(Row(row->ID).Status, "fetching_metadata");
  EXPECT_TRUE(Files(row->ID).empty());
}

// Covers the whole swap: the engine calls and their order, the options of the new job, the row,
// the stored marks, and what the engine then reports.
TEST_F(SelectionTest, ApplyRestartsTheTorrentWithOnlyTheChosenFiles) {
  const Waiting w = AddWaiting(Torrent({{"Game/a.bin", "alpha"},
                                        {"Game/b.cue", "bravo!"},
                                        {"Game/c.txt", "charlie"},
                                        {"Game/d.bin", "delta"},
                                        {"Game/e.bin", "echo echo"}}),
                               temp_);
  EXPECT_EQ(Row(w.id).Status, "awaiting_selection");
  // Marks where AddWaiting's own calls end, so that they can be cut from the record below.
  const size_t calls_before = engine_.Calls().size();

  auto new_gid = manager_->ApplySelection(ctx_, w.id, {2, 5});
  ASSERT_TRUE(new_gid) << new_gid.error().Text();
  EXPECT_NE(*new_gid, w.gid);

  // The old job goes first, then the same bytes come back with the choice.
  auto calls = engine_.Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
  // Status queries are dropped because they change nothing; what matters is that the removal comes
  // before the add.
  std::erase_if(calls, [](const FakeEngine::Call& c) { return c.op == Op::kTellStatus; });
  EXPECT_EQ(calls,
            (std::vector<FakeEngine::Call>{{Op::kForceRemove, w.gid}, {Op::kAddTorrent, ""}}));
  const auto added = engine_.AddedJobs();
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.back().gid, *new_gid);
  EXPECT_TRUE(added.back().torrent);
  EXPECT_EQ(added.back().uri, EncodeBase64(w.bytes));
  // The whole map is compared, so an extra option fails the test too. Indices {2, 5} arrive as
  // "2,5", "pause" is now "false", and "dir" is the folder kept in the row.
  EXPECT_EQ(
      added.back().options,
      (aria2::OptionMap{{"pause", "false"}, {"select-file", "2,5"}, {"dir", temp_.string()}}));

  const db::Download row = Row(w.id);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.GID.value_or(""), *new_gid);
  std::vector<int64_t> selected;
  for (const auto& f : Files(w.id)) {
    if (f.Selected) selected.push_back(f.IndexN);
  }
  EXPECT_EQ(selected, (std::vector<int64_t>{2, 5}));
  // The files left out stay in the list with their mark off; the choice changes marks and deletes
  // no rows.
  EXPECT_EQ(Files(w.id).size(), 5u);

  // What the engine now runs: the new job, unpaused, fetching files 2 and 5 only.
  auto job = engine_.TellStatus(ctx_, *new_gid);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, "waiting");
  EXPECT_EQ(job->InfoHash, w.hash);
  std::vector<int> engine_selected;
  for (const auto& f : job->Files) {
    if (f.Selected) engine_selected.push_back(f.Index);
  }
  EXPECT_EQ(engine_selected, (std::vector<int>{2, 5}));
}

// With three files the valid indices are 1 to 3, so 0 and 4 are the nearest wrong values on each
// side. In {1, 9, 2} the bad index stands between good ones: a valid first index must not let the
// others through.
TEST_F(SelectionTest, AnIndexOutsideTheListIsRefusedBeforeTheJobIsTouched) {
  const Waiting w = AddWaiting(
      Torrent({{"Game/a.bin", "alpha"}, {"Game/b.cue", "bravo"}, {"Game/c.txt", "charlie"}}),
      temp_);
  const struct {
    std::vector<int64_t> indices;
    std::string want;
  } cases[] = {
      {{4}, "invalid file index 4"},     {{0}, "invalid file index 0"},
      {{-1}, "invalid file index -1"},   {{1, 9, 2}, "invalid file index 9"},
      {{}, "indices must not be empty"},
  };
  // All cases share one row. A refusal that changed something would show in the checks after the
  // loop, which look at the state once for the five of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto applied = manager_->ApplySelection(ctx_, w.id, c.indices);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.want);
  }
  EXPECT_EQ(Count(Op::kForceRemove), 0u);
  EXPECT_EQ(Count(Op::kAddTorrent), 1u);  // only the upload's
  EXPECT_EQ(Row(w.id).Status, "awaiting_selection");
  EXPECT_EQ(Row(w.id).GID.value_or(""), w.gid);
  EXPECT_EQ(engine_.TellStatus(ctx_, w.gid).value().Status, "paused");
}

// Covers a row that never got a GID and an ID that no row has. The empty call record at the end
// shows that neither case got as far as a status query.
TEST_F(SelectionTest, RowProblemsAreReportedWithoutEngineCalls) {
  auto bare = db_->CreateDownload("torrent://upload", "torrent", "");
  ASSERT_TRUE(bare) << bare.error().Text();

  auto no_gid = manager_->ApplySelection(ctx_, bare->ID, {1});
  ASSERT_FALSE(no_gid);
  EXPECT_EQ(no_gid.error().Text(), fmt::format("download {} has no GID", bare->ID));

  auto missing = manager_->ApplySelection(ctx_, bare->ID + 100, {1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("get download: ")) << missing.error().Text();

  EXPECT_TRUE(engine_.Calls().empty());
}

// The folder is arranged so that the hash alone can lead to the file: no file carries the GID's
// name, and a second torrent rules out the search for a single .torrent file.
TEST_F(SelectionTest, SavedMetadataIsFoundByInfoHashAfterTheGidChanged) {
  // A magnet row: its own temporary root, the engine's metadata job already finished and a new
  // job (another GID) started from the saved file; the folder also holds another job's torrent.
  const fs::path root = tmp_ / "magnet-root";
  const Waiting w = AddWaiting(Torrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "bravo"}}), root);
  ASSERT_TRUE(SaveMeta(root, Torrent({{"Other/x.bin", "x"}, {"Other/y.bin", "y"}})));
  ASSERT_TRUE(fs::exists(MetaPath(root, w.hash)));
  // Guards the set-up: if a file with this name existed, the lookup could succeed by GID and the
  // test would prove nothing about the hash.
  ASSERT_FALSE(fs::exists(root / (w.gid + ".torrent")));

  auto path = manager_->FindTorrentFile(w.id, w.gid, w.hash, root);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, MetaPath(root, w.hash));

  // The same through ApplySelection, where only the engine knows the hash.
  auto new_gid = manager_->ApplySelection(ctx_, w.id, {1});
  ASSERT_TRUE(new_gid) << new_gid.error().Text();
  EXPECT_EQ(engine_.AddedJobs().back().uri, EncodeBase64(w.bytes));
  EXPECT_EQ(engine_.AddedJobs().back().options.at("dir"), root.string());
}

// With an empty hash the first search has nothing to go by, and the second .torrent file rules out
// the last one, so the GID's file name has to decide. The test creates no row, so a stored list
// cannot help either.
TEST_F(SelectionTest, AFileNamedByTheGidIsFoundWhenTheEngineForgotTheJob) {
  const std::string bytes = Torrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "bravo"}});
  WriteBytes(temp_ / "00000000000000ff.torrent", bytes);
  WriteBytes(temp_ / "unrelated.torrent", Torrent({{"O/x", "x"}, {"O/y", "y"}}));

  auto path = manager_->FindTorrentFile(1, "00000000000000ff", "", temp_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, temp_ / "00000000000000ff.torrent");
}

TEST_F(SelectionTest, TwoUnrelatedTorrentFilesAreNotGuessedBetween) {
  const Waiting w = AddWaiting(Torrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "bravo"}}), temp_);
  // Takes away the row's own file, leaving two that belong to other torrents. The lookup must fail
  // rather than pick one, and it must do so while the old job still exists.
  fs::remove(MetaPath(temp_, w.hash));
  ASSERT_TRUE(SaveMeta(temp_, Torrent({{"One/x.bin", "x"}, {"One/y.bin", "y"}})));
  ASSERT_TRUE(SaveMeta(temp_, Torrent({{"Two/x.bin", "xx"}, {"Two/y.bin", "yy"}})));

  auto applied = manager_->ApplySelection(ctx_, w.id, {1});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "find torrent file: torrent file not found for gid " + w.gid);
  EXPECT_EQ(Count(Op::kForceRemove), 0u);
  EXPECT_EQ(Row(w.id).Status, "awaiting_selection");
}

// Each case leaves one .torrent file under a name that matches neither hash nor GID, so the last
// search decides. A known hash settles it alone: same_sizes is refused although its files are 5
// and 5 bytes like the stored ones. Without a hash the sizes must match, so other, with 1 and 1,
// is refused.
TEST_F(SelectionTest, TheOnlyTorrentFileIsUsedOnlyWhenItIsProvablyThisTorrent) {
  const std::string mine = Torrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "bravo"}});
  // Same file sizes in the same order, different content: a different torrent.
  const std::string same_sizes = Torrent({{"Else/a.bin", "ALPHA"}, {"Else/b.bin", "BRAVO"}});
  const std::string other = Torrent({{"Else/a.bin", "a"}, {"Else/b.bin", "b"}});
  auto mine_hash = V1InfoHash(mine);
  ASSERT_TRUE(mine_hash);

  const struct {
    const char* what;
    std::string candidate;  // the folder's only .torrent file, under a name nobody looks for
    bool hash_known;
    bool files_stored;
    bool accepted;
  } cases[] = {
      {"hash known and equal", mine, true, true, true},
      {"hash known, another torrent with the same sizes", same_sizes, true, true, false},
      {"no hash, sizes equal the stored list", mine, false, true, true},
      {"no hash, sizes differ", other, false, true, false},
      {"no hash and no stored list", mine, false, false, false},
      {"not a torrent at all", "garbage", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own folder; in a shared one the second case would already find two
    // candidates.
    const fs::path folder = tmp_ / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    WriteBytes(folder / "renamed.torrent", c.candidate);
    auto row = db_->CreateDownload("torrent://upload", "torrent", "");
    ASSERT_TRUE(row);
    // Sixteen hex digits, different for each case. The counter was already raised for the folder,
    // so "case0" goes with GID "000000000000abc1".
    const std::string gid = fmt::format("{:016x}", 0xabc0 + n);
    ASSERT_TRUE(db_->UpdateDownloadGID(row->ID, gid));
    ASSERT_TRUE(db_->UpdateDownloadMeta(row->ID, "x", "", "", folder.string()));
    if (c.files_stored) {
      // The sizes are those of "alpha" and "bravo", 5 bytes each, in the torrent's order.
      ASSERT_TRUE(db_->SetTorrentFiles(
          row->ID, {{row->ID, 1, "a.bin", 5, false}, {row->ID, 2, "b.bin", 5, false}}));
    }
    // The status is set by hand instead of through AddTorrent, so that the hash can be left empty
    // while the torrent's content stays the same.
    aria2::DownloadStatus job;
    job.GID = gid;
    job.Status = "paused";
    job.InfoHash = c.hash_known ? *mine_hash : "";
    engine_.SetStatus(gid, job);

    auto found = manager_->FindTorrentFile(row->ID, gid, job.InfoHash, folder);
    // The engine's record runs across the cases, and accepted ones add removals to it, so a
    // refusal is measured against the count just before it.
    const size_t removes_before = Count(Op::kForceRemove);
    auto applied = manager_->ApplySelection(ctx_, row->ID, {1});
    if (c.accepted) {
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(*found, folder / "renamed.torrent");
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_EQ(engine_.AddedJobs().back().uri, EncodeBase64(mine));
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Text(), "torrent file not found for gid " + gid);
      ASSERT_FALSE(applied);
      // With no stored list every index is unknown; otherwise the lookup is what refuses.
      EXPECT_EQ(applied.error().Text(),
                c.files_stored ? "find torrent file: torrent file not found for gid " + gid
                               : "invalid file index 1");
      EXPECT_EQ(Count(Op::kForceRemove), removes_before);
    }
  }
}

// An empty folder ends the lookup with its own ending, "(sem pasta)", which tells this case from a
// folder that was searched in vain.
TEST_F(SelectionTest, NoFolderMeansNoLookup) {
  auto found = manager_->FindTorrentFile(1, "00000000000000aa", "", fs::path());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "torrent file not found for gid 00000000000000aa (sem pasta)");
}

// The add fails after the old job has been removed, the one point where the engine has lost the
// torrent. The row must then still be waiting and the .torrent file still be there, so that the
// same choice can be sent again.
TEST_F(SelectionTest, AFailedAddCanBeRetriedFromTheSavedFile) {
  const Waiting w = AddWaiting(
      Torrent({{"Game/a.bin", "alpha"}, {"Game/b.cue", "bravo"}, {"Game/c.txt", "charlie"}}),
      temp_);
  // Set after AddWaiting, whose own add would otherwise take the failure. It applies to one call,
  // so the retry goes through.
  engine_.FailNext(Op::kAddTorrent, Error("engine full"));

  auto failed = manager_->ApplySelection(ctx_, w.id, {3});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "add torrent: engine full");
  const db::Download after_failure = Row(w.id);
  EXPECT_EQ(after_failure.Status, "awaiting_selection");
  EXPECT_EQ(after_failure.GID.value_or(""), w.gid);
  // The choice is marked only once the new job exists, so a failed add leaves no marks behind.
  for (const auto& f : Files(w.id)) EXPECT_FALSE(f.Selected);

  // The old job is gone now; the saved metadata still carries the choice through.
  auto retried = manager_->ApplySelection(ctx_, w.id, {3});
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(Row(w.id).Status, "active");
  EXPECT_EQ(Row(w.id).GID.value_or(""), *retried);
  // Both attempts read the saved file and leave its bytes as they were.
  EXPECT_EQ(ReadBytes(MetaPath(temp_, w.hash)), w.bytes);
}

}  // namespace
}  // namespace moxel::torrent
