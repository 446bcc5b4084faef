/*
 * Sends edits through a running API harness and then compares the disk, the row and the asset
 * record with what the reply claims. Each test calls Start first, optionally with replaced file
 * operations, and then AddGame to lay out a ROM, its art, its sidecar and a matching row. The
 * replaced operations imitate a name taken mid-move and a move across disks, and one test mounts a
 * second filesystem to do the latter for real.
 */
#include "api/edit_endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "assets/boxart_path.h"
#include "base/files.h"
#include "queue/manager.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"
#include "testing/private_mount.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::HttpReply;

// Holds one harness per test. Start must run before the other helpers, which use h_ and snes_
// without checking them.
class EditApiTest : public ::testing::Test {
 protected:
  // The file operations are put into the handlers through the harness options, so they have to be
  // ready before this call. Whatever they capture by reference can still be changed afterwards.
  void Start(FileOps ops = {}) {
    ApiHarnessOptions options;
    options.handlers = [ops](Handlers& h) { h.file_ops = ops; };
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
    // Asks the manager for the folder, so the tests look where the endpoint itself files this
    // category.
    snes_ = fs::path(*h_->Manager().Dests().DestDir("ROMs/SNES"));
    fs::create_directories(snes_);
  }

  // A completed ROM with its box art (recorded) and metadata sidecar.
  int64_t AddGame(const std::string& file, const std::string& status = "completed") {
    const fs::path path = snes_ / file;
    // The bytes carry the original name, so a later read shows which file ended up at a path.
    testing::WriteBytes(path, "rom " + file);
    fs::create_directories(assets::BoxartFileFor(path).parent_path());
    testing::WriteBytes(assets::BoxartFileFor(path), "art");
    testing::WriteBytes(path.parent_path() / (path.stem().string() + ".json"), "{}");
    // The row is created in the normal way and then forced by SQL into the wanted status, without
    // running a download. Its filename is the stem, "Game" for "Game.sfc", so renames have to add
    // the extension themselves.
    auto row = h_->Db().CreateDownload("https://files.test/" + file, "http", "");
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(
        h_->Db().Exec("UPDATE downloads SET status = ?, dest_path = ?, category = 'ROMs/SNES', "
                      "subdir = 'ROMs/SNES', filename = ? WHERE id = ?",
                      {status, path.string(), path.stem().string(), row->ID}));
    EXPECT_TRUE(h_->Db().AddRomAsset({.DownloadID = row->ID,
                                      .AssetType = "boxart",
                                      .Source = "manual",
                                      .Path = assets::BoxartFileFor(path).string(),
                                      .MatchScore = 1.0}));
    return row->ID;
  }

  HttpReply Patch(int64_t id, const Json& body) {
    return testing::ReplyOf(h_->Fetch(
        {.method = "PATCH", .target = fmt::format("/api/downloads/{}", id), .body = body.dump()}));
  }
  // An unknown id gives a default row, so a comparison fails instead of reading an absent value.
  db::Download Row(int64_t id) { return h_->Db().GetDownload(id).value_or(db::Download{}); }

  std::unique_ptr<ApiHarness> h_;
  fs::path snes_;
};

// " Beta " covers both trimming and the added extension: the row stores "Beta" and the file
// becomes "Beta.sfc".
TEST_F(EditApiTest, RenameMovesFileArtAndSidecar) {
  Start();
  const int64_t id = AddGame("Game.sfc");
  HttpReply reply = Patch(id, {{"filename", " Beta "}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(testing::ReadBytes(snes_ / "Beta.sfc"), "rom Game.sfc");
  EXPECT_FALSE(fs::exists(snes_ / "Game.sfc"));
  EXPECT_TRUE(fs::exists(snes_ / "Beta.json"));
  EXPECT_FALSE(fs::exists(snes_ / "Game.json"));
  EXPECT_TRUE(fs::exists(snes_ / ".media/Boxart/Beta.png"));
  EXPECT_FALSE(fs::exists(snes_ / ".media/Boxart/Game.png"));
  const db::Download row = Row(id);
  EXPECT_EQ(row.Filename.value_or(""), "Beta");
  EXPECT_EQ(row.DestPath.value_or(""), (snes_ / "Beta.sfc").string());
  auto assets = h_->Db().GetRomAssets(id);
  // Still one asset: the recorded path is updated in place, not added a second time.
  ASSERT_TRUE(assets && assets->size() == 1u);
  EXPECT_EQ((*assets)[0].Path, (snes_ / ".media/Boxart/Beta.png").string());

  // The same values again: nothing moves.
  EXPECT_EQ(Patch(id, {{"filename", "Beta"}, {"category", "ROMs/SNES"}}).status, 200);
  EXPECT_TRUE(fs::exists(snes_ / "Beta.sfc"));
}

// Only the category is sent, and the subdir and folder are expected to follow it.
TEST_F(EditApiTest, CategoryChangeRefilesTheFile) {
  Start();
  const int64_t id = AddGame("Game.sfc");
  const fs::path psx(*h_->Manager().Dests().DestDir("ROMs/PSX"));
  EXPECT_EQ(Patch(id, {{"category", "ROMs/PSX"}}).status, 200);
  EXPECT_EQ(testing::ReadBytes(psx / "Game.sfc"), "rom Game.sfc");
  EXPECT_TRUE(fs::exists(psx / ".media/Boxart/Game.png"));
  const db::Download row = Row(id);
  EXPECT_EQ(row.Category.value_or(""), "ROMs/PSX");
  EXPECT_EQ(row.Subdir.value_or(""), "ROMs/PSX");

  // A row that is not completed changes in the database only; its file stays put although
  // dest_path is set.
  const int64_t queued = AddGame("Queued.sfc", "queued");
  EXPECT_EQ(Patch(queued, {{"filename", "Other"}, {"category", "ROMs/PSX"}}).status, 200);
  EXPECT_TRUE(fs::exists(snes_ / "Queued.sfc"));
  EXPECT_EQ(Row(queued).Filename.value_or(""), "Other");
}

TEST_F(EditApiTest, RefusalsMoveNothing) {
  Start();
  const int64_t id = AddGame("Game.sfc");
  // The request for "Taken" gains ".sfc" and so meets this file.
  testing::WriteBytes(snes_ / "Taken.sfc", "other");
  // A link to nothing still occupies its name, though a check that follows links would call the
  // name free.
  fs::create_symlink(snes_ / "nowhere", snes_ / "Dangling.sfc");
  const fs::path outside = h_->Dir() / "outside";
  fs::create_directories(outside);
  // "Escape" lies inside the library by its text but leads outside it once the link is followed.
  fs::create_directory_symlink(outside, fs::path(h_->Config().Root()) / "Escape");
  struct Case {
    Json body;
    long status;
    std::string error;
  };
  const std::string out = "new path must stay within VevedEruvu directory";
  // The first two cases stop at the category check and the next three at the name check. "Taken"
  // and "Dangling" get as far as the move itself, and "Escape" is refused for where it leads.
  const Case cases[] = {
      {{{"category", "../../x"}}, 400, "categoria inválida"},
      {{{"subdir", "/etc"}}, 400, "categoria inválida"},
      {{{"filename", "../x"}}, 400, out},
      {{{"filename", "a\\b"}}, 400, out},
      {{{"filename", ".."}}, 400, out},
      {{{"filename", "Taken"}}, 409, "a file with that name already exists"},
      {{{"filename", "Dangling"}}, 409, "a file with that name already exists"},
      {{{"category", "Escape"}}, 400, out},
  };
  // The cases share one row and one file, so a case that changed anything would also upset those
  // after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpReply reply = Patch(id, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.JsonBody(), (Json{{"error", c.error}}));
    EXPECT_EQ(testing::ReadBytes(snes_ / "Game.sfc"), "rom Game.sfc");
    EXPECT_EQ(testing::ReadBytes(snes_ / "Taken.sfc"), "other");
    EXPECT_EQ(Row(id).Filename.value_or(""), "Game");
    // Not even a box-art or category folder may appear on the far side of the link.
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A queued row's category is checked too, though only the row would change.
  const int64_t queued = AddGame("Queued.sfc", "queued");
  EXPECT_EQ(Patch(queued, {{"category", "../../x"}}).status, 400);
  EXPECT_EQ(Row(queued).Category.value_or(""), "ROMs/SNES");

  // Moved by hand: the rename fails and the row stays.
  fs::rename(snes_ / "Game.sfc", snes_ / "Elsewhere.bin");
  HttpReply gone = Patch(id, {{"filename", "Beta"}});
  // The source is missing, which is neither EXDEV nor EEXIST, so it falls through to the general
  // rename error.
  EXPECT_EQ(gone.status, 500);
  EXPECT_TRUE(gone.JsonBody().value("error", "").starts_with("rename: ")) << gone.body;
  EXPECT_EQ(Row(id).Filename.value_or(""), "Game");
}

// The name is free when the request arrives and taken by the time of the move, so a check made
// beforehand would miss it.
TEST_F(EditApiTest, ClashCreatedDuringTheMoveIsNotOverwritten) {
  FileOps ops;
  // Empty during setup and filled in after Start, once snes_ is known; the hook sees the change
  // through its reference.
  fs::path clash;
  // Another program takes the name just before the rename: the rename itself must refuse.
  ops.rename_no_replace = [&clash](const fs::path& from, const fs::path& to) -> Status {
    // Only the move to this exact path is disturbed.
    if (!clash.empty() && to == clash) testing::WriteBytes(clash, "theirs");
    return FileOps::RealRenameNoReplace(from, to);
  };
  Start(ops);
  const int64_t id = AddGame("Game.sfc");
  clash = snes_ / "Beta.sfc";
  HttpReply reply = Patch(id, {{"filename", "Beta"}});
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(testing::ReadBytes(snes_ / "Beta.sfc"), "theirs");
  EXPECT_EQ(testing::ReadBytes(snes_ / "Game.sfc"), "rom Game.sfc");
}

// Each replaced operation logs its name and then does the real work, except the first rename,
// which pretends the target is on another disk.
TEST_F(EditApiTest, AcrossDisksCopiesSyncsPlacesThenRemoves) {
  std::vector<std::string> log;
  FileOps ops;
  ops.rename_no_replace = [&log](const fs::path& from, const fs::path& to) -> Status {
    // The file itself crosses disks; the copy placed in the target folder does not.
    if (from.filename() == "Game.sfc") {
      log.push_back("exdev");
      return std::unexpected(ErrnoError("rename", EXDEV));
    }
    // Reached when the finished copy is given its final name, through the same no-replace
    // operation as a plain move.
    log.push_back("place " + to.filename().string());
    return FileOps::RealRenameNoReplace(from, to);
  };
  ops.copy = [&log](const fs::path& from, const fs::path& to) -> Status {
    log.push_back("copy " + from.filename().string());
    return FileOps::RealCopy(from, to);
  };
  ops.sync = [&log](const fs::path& p) -> Status {
    log.push_back(fs::is_directory(p) ? "sync folder" : "sync file");
    return FileOps::RealSync(p);
  };
  ops.remove = [&log](const fs::path& p) -> Status {
    log.push_back("remove " + p.filename().string());
    return FileOps::RealRemove(p);
  };
  Start(ops);
  const int64_t id = AddGame("Game.sfc");
  // Drops anything logged during setup, so the first entry belongs to the request.
  log.clear();
  HttpReply reply = Patch(id, {{"filename", "Beta"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(testing::ReadBytes(snes_ / "Beta.sfc"), "rom Game.sfc");
  EXPECT_FALSE(fs::exists(snes_ / "Game.sfc"));
  // The art and the sidecar log their own moves afterwards, so only the main file's six steps are
  // compared. The order matters: the copy is synced before it is placed, and the source is removed
  // last, so a complete file exists at each point.
  const std::vector<std::string> file_steps(log.begin(), log.begin() + 6);
  EXPECT_EQ(file_steps,
            (std::vector<std::string>{"exdev", "copy Game.sfc", "sync file", "place Beta.sfc",
                                      "sync folder", "remove Game.sfc"}));
}

// A category on another disk for real (a small tmpfs): the file, its art and its sidecar arrive
// whole under the new category, nothing stays behind and no temporary is left.
TEST_F(EditApiTest, AcrossARealDiskTheFileArrivesWhole) {
  // The mount needs a private namespace. A non-empty result says why there is none, and the test
  // is then skipped.
  if (const std::string why = testing::PrivateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  Start();
  const int64_t id = AddGame("Game.sfc");
  const fs::path psx = fs::path(*h_->Manager().Dests().DestDir("ROMs/PSX"));
  fs::create_directories(psx);
  // Mounted over the category folder before the request, so a rename from snes_ crosses
  // filesystems. An empty string means the mount worked.
  ASSERT_EQ(testing::MountTmpfs(psx, "1m"), "");

  HttpReply reply = Patch(id, {{"category", "ROMs/PSX"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(testing::ReadBytes(psx / "Game.sfc"), "rom Game.sfc");
  EXPECT_EQ(testing::ReadBytes(assets::BoxartFileFor(psx / "Game.sfc")), "art");
  EXPECT_EQ(testing::ReadBytes(psx / "Game.json"), "{}");
  for (const fs::path& gone :
       {snes_ / "Game.sfc", assets::BoxartFileFor(snes_ / "Game.sfc"), snes_ / "Game.json"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  const db::Download row = Row(id);
  EXPECT_EQ(row.DestPath.value_or(""), (psx / "Game.sfc").string());
  EXPECT_EQ(row.Category.value_or(""), "ROMs/PSX");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(psx)) {
    names.insert(entry.path().filename().string());
  }
  const fs::path art_folder = assets::BoxartFileFor(psx / "Game.sfc").parent_path();
  // The first part of the art folder's path below psx, such as ".media" for ".media/Boxart". It is
  // the one folder expected beside the two files.
  const std::string art_top = (*art_folder.lexically_relative(psx).begin()).string();
  // An exact match, so a leftover temporary would show up as an extra name.
  EXPECT_EQ(names, (std::set<std::string>{"Game.sfc", "Game.json", art_top}));
}

}  // namespace
}  // namespace moxel::api
