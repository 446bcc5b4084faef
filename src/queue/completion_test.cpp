/*
 * Tests how a finished download turns into a library file or an error row. A typical test inserts
 * a database row, writes files into a temporary folder, passes the row and a hand-built engine
 * status to Completion::HandleComplete, then compares the re-read row, the files on disk, the
 * emitted events and the recorded follow-up calls. Real files and a real database are used, while
 * follow-ups are recorded and background tasks run inline, so the effects are visible as soon as
 * the call returns. Table-driven tests share one fixture across their cases, so they clear
 * recorded state or delete files wherever a leftover would change the next case. The helpers
 * TorrentRoot, DisplayTitle and HtmlInsteadOfFile are also tested directly.
 */
#include "queue/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "db/db_test_fixture.h"
#include "queue/destinations.h"
#include "queue/followups.h"
#include "queue/zip_test_helpers.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;
using moxel::testing::WriteBytes;
using ziptest::WriteZip;
using ziptest::ZipEntry;

// Job puts this GID into each status it builds, and event checks expect to get it back, except for
// the extension warning, whose gid is empty.
constexpr const char* kGid = "0123456789abcdef";
constexpr const char* kLink = "https://files.example/get?id=1";
// Compared word for word with the stored error and the event, so a change to the message in the
// completion code has to be repeated here.
constexpr const char* kWebPage =
    "o servidor mandou uma página da web no lugar do arquivo. O link pode ter expirado ou exigir "
    "login.";
// Takes precedence over kWebPage when the page text contains a quota phrase such as "Quota
// Exceeded" or "Too Many Users", in whatever letter case.
constexpr const char* kDriveQuota =
    "Google Drive: este arquivo atingiu o limite de downloads do dia (Quota exceeded). Tente de "
    "novo em até 24 horas.";

// Keeps the arguments of the follow-up calls in vectors and answers with results a test has set
// beforehand. Tests reset it by assigning a fresh object over it, which keeps its address, so the
// Completion already built goes on reporting to the same recorder.
class RecordingFollowups : public Followups {
 public:
  struct Share {
    int64_t id;
    std::vector<fs::path> paths;
    std::string subdir;
    // Expected to be true exactly when enrichment also runs for the download.
    bool wait;
  };
  struct Enrichment {
    int64_t id;
    fs::path path;
    std::string category;
    std::string title;
  };

  void ReleaseLinkedWishlist(int64_t id) override { released.push_back(id); }
  // Drops its arguments, because no test here looks at covers.
  void SaveCover(int64_t, const std::string&, const std::string&) override {}
  // The answer steers the caller: true means a linked wishlist entry was completed, and then no
  // CheckWishlistMatch call may follow.
  bool CompleteLinkedWishlist(int64_t id) override {
    completed_linked.push_back(id);
    return linked;
  }
  void CheckWishlistMatch(int64_t id, const std::string& title) override {
    wishlist_checks.emplace_back(id, title);
  }
  void Enrich(int64_t id, const fs::path& path, const std::string& category,
              const std::string& title) override {
    enriched.push_back({id, path, category, title});
  }
  // The torrent hand-offs, bound by Make.
  Status MetadataReady(const db::Download& row, const aria2::DownloadStatus& st) {
    // Keeps just the number of files, which is enough to show that the status was passed through.
    metadata_ready.emplace_back(row.ID, st.Files.size());
    return metadata_result;
  }
  Status TorrentFileFetched(const db::Download& row, const fs::path& path) {
    torrent_fetched.emplace_back(row.ID, path);
    return fetched_result;
  }
  void ScheduleShare(int64_t id, const std::vector<fs::path>& paths, const std::string& subdir,
                     bool wait) override {
    shares.push_back({id, paths, subdir, wait});
  }

  bool linked = false;
  // A default Status counts as success, so the hand-offs succeed unless a test stores a failure
  // here.
  Status metadata_result = {};
  Status fetched_result = {};
  std::vector<int64_t> released;
  std::vector<int64_t> completed_linked;
  std::vector<std::pair<int64_t, std::string>> wishlist_checks;
  std::vector<Enrichment> enriched;
  std::vector<std::pair<int64_t, size_t>> metadata_ready;
  std::vector<std::pair<int64_t, fs::path>> torrent_fetched;
  std::vector<Share> shares;
};

// Every regular file below `dir`, relative to it, except the test database.
std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    // The prefix is tested on the relative path, so only a "data" folder directly below `dir` is
    // skipped. Directories are not reported either, which means an empty folder left behind does
    // not fail a comparison made with this set.
    if (e.is_regular_file() && !rel.starts_with("data/")) out.insert(rel);
  }
  return out;
}

// `selected` defaults to false. When no file of a torrent is marked selected, the tests expect all
// of them to be delivered; once some are marked, the unmarked ones are dropped.
aria2::FileInfo File(const fs::path& path, int64_t length, int index = 1, bool selected = false) {
  return aria2::FileInfo{
      .Index = index, .Path = path.string(), .Length = length, .Selected = selected};
}

// Gives each test its own library root, temporary folder and home below tmp_, with a real
// Destinations and a recording follow-up object around the Completion under test.
class CompletionTest : public db::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fs::create_directories(Root());
    fs::create_directories(Temp());
    fs::create_directories(tmp_ / "home");
    config_.SetRoot(Root().string());
    config_.TempDir = Temp().string();
    // Has to exist before Make runs, since Make dereferences destinations_.
    destinations_ = std::make_unique<Destinations>(*db_, config_);
    // With an empty FileOps the real file operations are used, so files do move on disk.
    completion_ = Make({});
  }

  fs::path Root() const { return tmp_ / "lib"; }
  fs::path Temp() const { return tmp_ / "temp"; }

  // Tests that replace file operations call this again for a second Completion. It shares the
  // database, config, recorder and event list with completion_, so the same checks work for both.
  std::unique_ptr<Completion> Make(FileOps ops) {
    return std::make_unique<Completion>(
        *db_, config_, *destinations_, follow_, [this](Event e) { events_.push_back(e); },
        std::move(ops),
        [this](std::function<void()> task) {
          // Runs the task on the spot and counts it. Tests therefore need no waiting or locking,
          // yet can still tell how much work was meant to run in the background.
          ++spawned_;
          task();
        },
        TorrentHandoffs{
            .metadata_ready =
                [this](const db::Download& row, const aria2::DownloadStatus& st) {
                  return follow_.MetadataReady(row, st);
                },
            .torrent_fetched =
                [this](const db::Download& row, const fs::path& path) {
                  return follow_.TorrentFileFetched(row, path);
                },
        });
  }

  db::Download NewRow(std::string_view override_category = "", std::string_view status = "active",
                      std::string_view filename = "") {
    auto row = db_->CreateDownload(kLink, "http", override_category);
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one. After a failure the id falls back to 0.
    EXPECT_TRUE(row) << row.error().Text();
    const int64_t id = row ? row->ID : 0;
    EXPECT_TRUE(db_->UpdateDownloadStatus(id, status));
    EXPECT_TRUE(db_->UpdateDownloadMeta(id, filename, "", "", Temp().string()));
    return Reread(id);
  }

  // HandleComplete gets a const row, so its changes show up only in a fresh read from the
  // database.
  db::Download Reread(int64_t id) {
    auto row = db_->GetDownload(id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : db::Download{};
  }

  // Builds a finished, non-torrent status. Torrent tests set IsTorrent, BittorrentInfo and
  // InfoHash on the result themselves.
  static aria2::DownloadStatus Job(std::vector<aria2::FileInfo> files, int64_t total = 0) {
    aria2::DownloadStatus st;
    st.GID = kGid;
    st.Status = "complete";
    st.TotalLength = total;
    st.CompletedLength = total;
    st.Files = std::move(files);
    return st;
  }

  // A downloaded file in the temporary folder and the engine's report of it.
  aria2::DownloadStatus Downloaded(const std::string& name, const std::string& bytes) {
    // The reported length is taken from the same bytes that are written, so the report and the
    // disk agree.
    WriteBytes(Temp() / name, bytes);
    return Job({File(Temp() / name, static_cast<int64_t>(bytes.size()))},
               static_cast<int64_t>(bytes.size()));
  }

  // Asserts the row ended "error" with `message` and the event feed got exactly that error.
  void ExpectFailed(const db::Download& before, const std::string& message,
                    bool with_event = true) {
    const db::Download row = Reread(before.ID);
    EXPECT_EQ(row.Status, "error");
    EXPECT_EQ(row.ErrorMessage.value_or(""), message);
    EXPECT_FALSE(row.DestPath.has_value());
    // Requires exactly one release, for this row. A loop that calls this helper more than once has
    // to clear follow_.released between cases.
    EXPECT_EQ(follow_.released, std::vector<int64_t>{before.ID});
    // A failed move is stored on the row without an event, and that test passes false here.
    if (!with_event) {
      EXPECT_TRUE(events_.empty());
      return;
    }
    // ASSERT leaves only this helper, not the test that called it, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE. Without the size check, events_[0] could read past the end.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, "error");
    EXPECT_EQ(events_[0].download_id, before.ID);
    EXPECT_EQ(events_[0].gid, kGid);
    EXPECT_EQ(events_[0].data, (Json{{"error", message}}));
  }

  // Searches from the newest event back and returns null when none matches. The pointer refers
  // into events_, so it is invalid once another event is added or the list is cleared.
  const Event* Last(std::string_view type) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->type == type) return &*it;
    }
    return nullptr;
  }

  // Members are initialised in declaration order, so these variables are set before config_ is
  // constructed and before SetUp builds Destinations. The paths can use tmp_ because base class
  // members already exist by then.
  ScopedEnv layout_{"QUORLIN_LAYOUT", "off"};
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv index_{"TARVEX_BIBLIOTECA", (tmp_ / "cfg" / "biblioteca.json").string()};
  // Some tests change this after completion_ has been built and expect the change to take effect,
  // so the objects built in SetUp must keep sharing this one instance.
  config::Config config_;
  std::unique_ptr<Destinations> destinations_;
  RecordingFollowups follow_;
  std::vector<Event> events_;
  int spawned_ = 0;
  // Declared last so that it is destroyed first, while the objects and lists its callbacks refer
  // to still exist.
  std::unique_ptr<Completion> completion_;
};

// The category comes from the game entry inside the zip unless the row overrides it. "Game.ZIP"
// holding game.sfc moves whole to ROMs/SNES, while game.bin under ROMs/PSX is extracted and its
// zip disappears. In the third case the 3-byte Game.iso decides over the 7-byte readme.txt and
// gives "Outros"; readme.txt alone leaves the zip in "Comprimidos".
TEST_F(CompletionTest, ZipsAreRoutedByTheGameTheyHoldAndUnpackedOnlyForDiscSystems) {
  struct Case {
    const char* what;
    std::string zip_name;
    std::vector<ZipEntry> entries;
    std::string override_category;
    std::string category;
    std::string dest;  // relative to the library root
    // Empty means the zip was not unpacked, and the destination must then hold the zip's own
    // bytes.
    std::string dest_bytes;
  };
  const std::vector<Case> cases = {
      {"cartridge game stays zipped",
       "Game.ZIP",
       {{"game.sfc", "sfc bytes"}},
       "",
       "ROMs/SNES",
       "ROMs/SNES/Game.ZIP",
       ""},
      {"disc image is unpacked",
       "Game.zip",
       {{"game.bin", "disc bytes"}},
       "ROMs/PSX",
       "ROMs/PSX",
       "ROMs/PSX/game.bin",
       "disc bytes"},
      {"routed by the game file, not the text",
       "Game.zip",
       {{"readme.txt", "read me"}, {"Game.iso", "iso"}},
       "",
       "Outros",
       "Outros/Game.zip",
       ""},
      {"nothing recognised: routed by its own name",
       "Game.zip",
       {{"readme.txt", "read me"}},
       "",
       "Comprimidos",
       "Comprimidos/Game.zip",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    const db::Download row = NewRow(c.override_category);
    ASSERT_NO_FATAL_FAILURE(WriteZip(Temp() / c.zip_name, c.entries));
    // The reported 100 bytes are not the zip's real size, and the download is still expected to
    // complete.
    const auto st = Job({File(Temp() / c.zip_name, 100)}, 100);
    // Read before the call, because afterwards the zip has been moved or deleted.
    const std::string zip_bytes = ReadBytes(Temp() / c.zip_name);

    ASSERT_TRUE(completion_->HandleComplete(row, st));

    const db::Download done = Reread(row.ID);
    EXPECT_EQ(done.Status, "completed");
    EXPECT_EQ(done.Category.value_or(""), c.category);
    EXPECT_EQ(done.DestPath.value_or(""), (Root() / c.dest).string());
    EXPECT_EQ(ReadBytes(Root() / c.dest), c.dest_bytes.empty() ? zip_bytes : c.dest_bytes);
    // Unpacked or not, nothing but the destination is left of the download.
    EXPECT_EQ(FilesUnder(tmp_.path()), std::set<std::string>{"lib/" + c.dest});
    const Event* completed = Last("completed");
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->data->at("dest_path"), (Root() / c.dest).string());
    // A leftover would show up in the next case's exact file set, and a file of the same name
    // would push the next one to a " (2)" name.
    fs::remove(Root() / c.dest);
  }
}

// Runs the content checks through HandleComplete, including two cases that look suspicious but
// must pass: a page saved as .html, and a .bin file sent to ROMs/Genesis by the override.
TEST_F(CompletionTest, ChecksRefuseWhatIsNotTheExpectedFile) {
  // The leading blanks and the upper-case doctype make sure that detection skips white space and
  // ignores letter case.
  const std::string page =
      "  \n\t<!DOCTYPE HTML><html><body>Sign in</body></html>" + std::string(150, ' ');
  const std::string quota = "<HTML><title>Google Drive</title>Sorry, Quota Exceeded for file";
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> bytes;  // nullopt: the file is missing
    std::string override_category;
    std::string error;  // "" when the download completes
    // Empty and implausible files stay in the temporary folder. Web pages posing as another file
    // are deleted from it, and completed files have been moved out.
    bool stays_in_temp;
  };
  const std::vector<Case> cases = {
      {"empty", "Game.sfc", "", "", "downloaded file is empty", true},
      {"missing", "Game.sfc", std::nullopt, "", "downloaded file unavailable: stat ", false},
      {"web page", "Game.iso", page, "", kWebPage, false},
      {"web page that is meant to be one", "page.html", page, "", "", false},
      {"Drive quota page", "Game.iso", quota, "", kDriveQuota, false},
      {"implausible for the category", "Game.gba", "gba bytes", "ROMs/SNES",
       "downloaded file is not plausible for ROMs/SNES: Game.gba (9 bytes)", true},
      {"extension the chosen category takes on request", "Sonic.bin", "md bytes", "ROMs/Genesis",
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    follow_.released.clear();
    const db::Download row = NewRow(c.override_category);
    // Describes a file of 10 bytes that may not exist. The "missing" case keeps this status; the
    // other cases replace it with one that matches the bytes they write.
    aria2::DownloadStatus st = Job({File(Temp() / c.name, 10)}, 10);
    if (c.bytes) st = Downloaded(c.name, *c.bytes);

    const Status result = completion_->HandleComplete(row, st);

    EXPECT_EQ(fs::exists(Temp() / c.name), c.stays_in_temp);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
      EXPECT_EQ(Reread(row.ID).Status, "completed");
      ASSERT_NE(Last("completed"), nullptr);
      // Clears the library, since later failing cases require it to hold no files.
      fs::remove(Reread(row.ID).DestPath.value_or(""));
      continue;
    }
    ASSERT_FALSE(result);
    const std::string stored = Reread(row.ID).ErrorMessage.value_or("");
    // Such an entry is only a prefix: the text after "stat " is not fixed by the table. The stored
    // message is then used as the expected one, which still proves that the event carries the same
    // text as the row.
    if (c.error.ends_with("stat ")) {
      EXPECT_TRUE(stored.starts_with(c.error)) << stored;
      ASSERT_NO_FATAL_FAILURE(ExpectFailed(row, stored));
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectFailed(row, c.error));
    }
    EXPECT_TRUE(FilesUnder(Root()).empty());
    // Does nothing when the file is already gone, so it fits both values of stays_in_temp.
    fs::remove(Temp() / c.name);
  }
}

TEST_F(CompletionTest, AnUnexpectedExtensionCompletesWithAWarningEvent) {
  // The zip passes as a PSX download, but its largest entry is no disc image.
  const db::Download row = NewRow("ROMs/PSX");
  // The 500 bytes of manual.pdf outweigh the 3 of game.bin, so the PDF is the entry that gets
  // extracted and its extension triggers the warning.
  ASSERT_NO_FATAL_FAILURE(
      WriteZip(Temp() / "Game.zip", {{"game.bin", "bin"}, {"manual.pdf", std::string(500, 'p')}}));

  ASSERT_TRUE(completion_->HandleComplete(row, Job({File(Temp() / "Game.zip", 100)}, 100)));

  const db::Download done = Reread(row.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.DestPath.value_or(""), (Root() / "ROMs/PSX/manual.pdf").string());
  ASSERT_EQ(events_.size(), 2u);
  // The warning travels as an "error" event and differs from a failure by its "warning" key and
  // empty gid. It comes before the "completed" event.
  EXPECT_EQ(events_[0].type, "error");
  EXPECT_EQ(events_[0].download_id, row.ID);
  EXPECT_EQ(events_[0].gid, "");
  EXPECT_EQ(events_[0].data, (Json{{"warning", "extensão inesperada para ROMs/PSX: .pdf"}}));
  EXPECT_EQ(events_[1].type, "completed");
  // A warning is not a failure, so the linked wishlist entry must not be released.
  EXPECT_TRUE(follow_.released.empty());
}

// When the name is taken, the new file gets a number before its extension: Game.sfc becomes "Game
// (2).sfc". This has to hold for a plain move and for an entry extracted from a zip, and the row,
// the event and the share must all use the new name.
TEST_F(CompletionTest, ALibraryFileIsNeverReplaced) {
  struct Case {
    const char* what;
    std::string existing;  // relative to the library root
    // A function rather than a ready status, so that each case writes its download only when its
    // turn comes.
    std::function<aria2::DownloadStatus()> download;
    std::string override_category;
    std::string lands_as;
  };
  const std::vector<Case> cases = {
      {"moved file", "ROMs/SNES/Game.sfc", [&] { return Downloaded("Game.sfc", "new bytes"); }, "",
       "ROMs/SNES/Game (2).sfc"},
      {"unpacked entry", "ROMs/PSX/game.bin",
       [&] {
         WriteZip(Temp() / "Game.zip", {{"game.bin", "new bytes"}});
         return Job({File(Temp() / "Game.zip", 100)}, 100);
       },
       "ROMs/PSX", "ROMs/PSX/game (2).bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    fs::create_directories((Root() / c.existing).parent_path());
    WriteBytes(Root() / c.existing, "the user's own file");
    const db::Download row = NewRow(c.override_category);

    ASSERT_TRUE(completion_->HandleComplete(row, c.download()));

    EXPECT_EQ(ReadBytes(Root() / c.existing), "the user's own file");
    EXPECT_EQ(ReadBytes(Root() / c.lands_as), "new bytes");
    EXPECT_EQ(Reread(row.ID).DestPath.value_or(""), (Root() / c.lands_as).string());
    ASSERT_NE(Last("completed"), nullptr);
    EXPECT_EQ(Last("completed")->data->at("dest_path"), (Root() / c.lands_as).string());
    // Shares pile up over the cases because follow_ is not reset here, so the last one belongs to
    // this case.
    EXPECT_EQ(follow_.shares.back().paths, std::vector<fs::path>{Root() / c.lands_as});
  }
}

// An entry is stored under the last part of its name, whatever folders come before it. Backslashes
// separate folders too, so "a\..\b.bin" lands as b.bin.
TEST_F(CompletionTest, ZipEntryNamesStayInTheCategoryFolder) {
  struct Case {
    std::string entry;
    std::string lands_as;
  };
  const std::vector<Case> cases = {
      {"../../evil.bin", "evil.bin"},
      {"/etc/x.bin", "x.bin"},
      {"a\\..\\b.bin", "b.bin"},
      // No usable name: the zip itself is the download.
      {"..", "Game.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const db::Download row = NewRow("ROMs/PSX");
    ASSERT_NO_FATAL_FAILURE(WriteZip(Temp() / "Game.zip", {{c.entry, "payload"}}));

    ASSERT_TRUE(completion_->HandleComplete(row, Job({File(Temp() / "Game.zip", 100)}, 100)));

    EXPECT_EQ(Reread(row.ID).Status, "completed");
    EXPECT_EQ(Reread(row.ID).DestPath.value_or(""), (Root() / "ROMs/PSX" / c.lands_as).string());
    // Covers the whole test folder, so an entry written next to the library or left in the
    // temporary folder would also be caught.
    EXPECT_EQ(FilesUnder(tmp_.path()), std::set<std::string>{"lib/ROMs/PSX/" + c.lands_as});
    fs::remove(Root() / "ROMs/PSX" / c.lands_as);
  }
  // The "/etc/x.bin" entry must land as x.bin in the category folder, not at its absolute path,
  // which lies outside the tree that FilesUnder inspects.
  EXPECT_FALSE(fs::exists("/etc/x.bin"));
}

// EXDEV is the error rename gives when source and target are on different file systems. The move
// then has to fall back to copy, sync and delete, in that order, or a crash in between could lose
// the download.
TEST_F(CompletionTest, ACrossDeviceMoveCopiesSyncsAndOnlyThenDeletesTheSource) {
  const db::Download row = NewRow();
  const auto st = Downloaded("Game.sfc", "rom bytes");
  const fs::path source = Temp() / "Game.sfc";
  std::vector<std::string> calls;
  FileOps ops;
  // Fails just for renames that start at the source. A rename from another path, such as one that
  // puts the finished copy in place, still works.
  ops.rename_no_replace = [&](const fs::path& from, const fs::path& to) -> Status {
    if (from == source) return Fail(ErrnoError("rename", EXDEV));
    return FileOps::RealRenameNoReplace(from, to);
  };
  ops.copy = [&](const fs::path& from, const fs::path& to) {
    calls.push_back("copy " + from.string());
    return FileOps::RealCopy(from, to);
  };
  ops.sync = [&](const fs::path& p) {
    calls.push_back("sync");
    return FileOps::RealSync(p);
  };
  ops.remove = [&](const fs::path& p) {
    calls.push_back("remove " + p.string());
    return FileOps::RealRemove(p);
  };
  auto completion = Make(ops);

  ASSERT_TRUE(completion->HandleComplete(row, st));

  // A lower bound, since further calls between the sync and the final removal are allowed. The
  // order of the first two and the last is what matters.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "copy " + source.string());
  EXPECT_EQ(calls[1], "sync");
  EXPECT_EQ(calls.back(), "remove " + source.string());
  // Together with the check on the last call, this rules out an earlier removal of the source.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove " + source.string()), 1);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(ReadBytes(Root() / "ROMs/SNES/Game.sfc"), "rom bytes");
  EXPECT_EQ(Reread(row.ID).Status, "completed");
}

TEST_F(CompletionTest, AFailedCopyKeepsTheSourceAndSendsNoEvent) {
  const db::Download row = NewRow();
  const auto st = Downloaded("Game.sfc", "rom bytes");
  FileOps ops;
  // Every rename fails here, so the move depends on the copy.
  ops.rename_no_replace = [](const fs::path&, const fs::path&) -> Status {
    return Fail(ErrnoError("rename", EXDEV));
  };
  ops.copy = [](const fs::path&, const fs::path& to) -> Status {
    WriteBytes(to, "rom");  // a partial copy, then the disk fills up
    return Fail(ErrnoError("write", ENOSPC));
  };
  auto completion = Make(ops);

  ASSERT_FALSE(completion->HandleComplete(row, st));

  const std::string stored = Reread(row.ID).ErrorMessage.value_or("");
  // Only the prefix is fixed; the rest is the system's text for the error and can vary.
  EXPECT_TRUE(stored.starts_with("move failed: write: ")) << stored;
  ASSERT_NO_FATAL_FAILURE(ExpectFailed(row, stored, /*with_event=*/false));
  EXPECT_EQ(ReadBytes(Temp() / "Game.sfc"), "rom bytes");
  // The partial copy in the library must be gone, and the source is the one file that remains, so
  // the download is not lost.
  EXPECT_EQ(FilesUnder(tmp_.path()), std::set<std::string>{"temp/Game.sfc"});
}

TEST_F(CompletionTest, AMultiFileTorrentKeepsItsTreeAndLeavesNothingInTemp) {
  // Upper case on purpose: the saved metadata file below has the same hash in lower case, so
  // cleaning up has to convert it before looking for the file.
  const std::string hash = "00112233445566778899AABBCCDDEEFF00112233";
  const std::string metadata = "d4:infod4:name6:MyGameee";
  // What the engine leaves: the torrent's folder (with an unselected file), its control file and
  // the saved metadata under the info hash and under the SHA-1 of its bytes.
  fs::create_directories(Temp() / "MyGame/extras");
  WriteBytes(Temp() / "MyGame/Game.cue", "cue");
  WriteBytes(Temp() / "MyGame/Disc.bin", std::string(3000, 'd'));
  WriteBytes(Temp() / "MyGame/extras/readme.txt", "readme");
  WriteBytes(Temp() / "MyGame/unwanted.bin", "unwanted");
  WriteBytes(Temp() / "MyGame.aria2", "control");
  WriteBytes(Temp() / "00112233445566778899aabbccddeeff00112233.torrent", metadata);
  // sha1sum of `metadata`.
  WriteBytes(Temp() / "0a4fcea2441d0e131d9f5bb6c81629f972c57335.torrent", metadata);
  // Its name matches neither the info hash nor the SHA-1 of the metadata, so cleaning up must
  // leave it alone. Deleting every .torrent file in the shared folder would break this.
  WriteBytes(Temp() / "2cbf43e6cd5a9f9b4b0f4b6c03a5ab18cfaf5e04.torrent", "another job's");

  const db::Download row = NewRow("", "active", "MyGame.torrent");
  // The selected files add up to 3 + 3000 + 6 = 3009 bytes, the total given below. unwanted.bin is
  // not selected, so it must not reach the library, but it still has to vanish from the temporary
  // folder.
  aria2::DownloadStatus st = Job({File(Temp() / "MyGame/Game.cue", 3, 1, true),
                                  File(Temp() / "MyGame/Disc.bin", 3000, 2, true),
                                  File(Temp() / "MyGame/extras/readme.txt", 6, 3, true),
                                  File(Temp() / "MyGame/unwanted.bin", 8, 4, false)},
                                 3009);
  st.IsTorrent = true;
  // The name matches the folder in the temporary root, which makes that folder the torrent's root.
  // Paths are kept relative to it, so "MyGame/extras/readme.txt" lands as "extras/readme.txt" in
  // the category folder.
  st.BittorrentInfo = aria2::BittorrentInfo{.Name = "MyGame"};
  st.InfoHash = hash;

  ASSERT_TRUE(completion_->HandleComplete(row, st));

  const fs::path psx = Root() / "ROMs/PSX";
  EXPECT_EQ(ReadBytes(psx / "Disc.bin"), std::string(3000, 'd'));
  EXPECT_EQ(ReadBytes(psx / "extras/readme.txt"), "readme");
  EXPECT_EQ(FilesUnder(tmp_.path()),
            (std::set<std::string>{"lib/ROMs/PSX/Disc.bin", "lib/ROMs/PSX/Game.cue",
                                   "lib/ROMs/PSX/extras/readme.txt",
                                   "temp/2cbf43e6cd5a9f9b4b0f4b6c03a5ab18cfaf5e04.torrent"}));
  const db::Download done = Reread(row.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Category.value_or(""), "ROMs/PSX");
  // A row has room for one path, so the largest file, Disc.bin with 3000 bytes, represents the
  // torrent.
  EXPECT_EQ(done.DestPath.value_or(""), (psx / "Disc.bin").string());
  EXPECT_EQ(done.Filename.value_or(""), "MyGame");
  ASSERT_EQ(follow_.shares.size(), 1u);
  // The order is not the engine's: Game.cue was listed first, yet Disc.bin leads here.
  EXPECT_EQ(follow_.shares[0].paths,
            (std::vector<fs::path>{psx / "Disc.bin", psx / "Game.cue", psx / "extras/readme.txt"}));
  EXPECT_EQ(follow_.shares[0].subdir, "ROMs/PSX");
}

// No "Pack" folder contains these files, so there is no common root to keep paths relative to.
// Each file then goes straight into the category folder, and "a" and "b" are dropped from the
// paths.
TEST_F(CompletionTest, TorrentFilesOutsideTheTorrentFolderLandUnderTheirBaseNames) {
  fs::create_directories(Temp() / "a");
  fs::create_directories(Temp() / "b");
  WriteBytes(Temp() / "a/Disc.bin", std::string(50, 'd'));
  WriteBytes(Temp() / "b/notes.txt", "notes");
  const db::Download row = NewRow();
  // The larger file is listed second, so a DestPath of Disc.bin shows that size decides and not
  // position. Neither file is marked selected, and both are delivered.
  aria2::DownloadStatus st =
      Job({File(Temp() / "b/notes.txt", 5, 1), File(Temp() / "a/Disc.bin", 50, 2)}, 55);
  st.IsTorrent = true;
  st.BittorrentInfo = aria2::BittorrentInfo{.Name = "Pack"};

  ASSERT_TRUE(completion_->HandleComplete(row, st));

  EXPECT_EQ(FilesUnder(tmp_.path()),
            (std::set<std::string>{"lib/ROMs/PSX/Disc.bin", "lib/ROMs/PSX/notes.txt"}));
  EXPECT_EQ(Reread(row.ID).DestPath.value_or(""), (Root() / "ROMs/PSX/Disc.bin").string());
}

// One bad file fails the whole torrent, and its other files stay in the temporary folder.
TEST_F(CompletionTest, AMultiFileTorrentWithAMissingOrEmptyFileFails) {
  struct Case {
    const char* what;
    // When false, small.txt is reported but never written, which is the missing file of the first
    // case.
    bool write_small;
    // Serves both as the size on disk and as the reported length. With 0, both files are empty, so
    // the largest is empty too.
    int64_t big_size;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"missing file", false, 10, "downloaded file unavailable: stat "},
      {"largest file empty", true, 0, "downloaded file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    follow_.released.clear();
    fs::create_directories(Temp() / "T");
    WriteBytes(Temp() / "T/big.bin", std::string(static_cast<size_t>(c.big_size), 'b'));
    if (c.write_small) WriteBytes(Temp() / "T/small.txt", "");
    const db::Download row = NewRow();
    aria2::DownloadStatus st =
        Job({File(Temp() / "T/small.txt", 0, 1), File(Temp() / "T/big.bin", c.big_size, 2)});
    st.IsTorrent = true;

    ASSERT_FALSE(completion_->HandleComplete(row, st));

    const std::string stored = Reread(row.ID).ErrorMessage.value_or("");
    EXPECT_TRUE(stored.starts_with(c.error_prefix)) << stored;
    ASSERT_NO_FATAL_FAILURE(ExpectFailed(row, stored));
    EXPECT_TRUE(fs::exists(Temp() / "T/big.bin"));
    // Otherwise files from this case would still be there for the next one.
    fs::remove_all(Temp() / "T");
  }
}

// A torrent's name comes from outside and is used to build a path, so it may be accepted only if
// the result lies strictly below the temporary root and contains each listed file. Otherwise the
// answer is an empty path. "a/../.." resolves to the parent and "." to the root itself, so both
// are refused; "/etc" is refused even though its file lies below it.
TEST_F(CompletionTest, TorrentRootIsOnlyAFolderStrictlyInsideTheTempRoot) {
  const std::string temp = Temp().string();
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"files below the named folder", "G", {temp + "/G/a.bin", temp + "/G/d/b.bin"}, temp + "/G"},
      {"a file outside it", "G", {temp + "/G/a.bin", temp + "/b.bin"}, ""},
      {"single-file torrent", "a.bin", {temp + "/a.bin"}, ""},
      {"name climbs out", "..", {temp + "/x.bin"}, ""},
      {"name climbs out in steps", "a/../..", {temp + "/x.bin"}, ""},
      {"name is the root itself", ".", {temp + "/x.bin"}, ""},
      {"absolute name", "/etc", {"/etc/passwd"}, ""},
      {"no name", "", {temp + "/G/a.bin"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aria2::DownloadStatus st;
    // An empty name in the table means that the status has no BittorrentInfo at all.
    if (!c.name.empty()) st.BittorrentInfo = aria2::BittorrentInfo{.Name = c.name};
    for (const auto& f : c.files) st.Files.push_back(File(f, 1));
    EXPECT_EQ(TorrentRoot(st, temp), c.want);
  }
}

TEST_F(CompletionTest, CleaningATorrentNeverRemovesAnythingOutsideTheTempRoot) {
  // The temporary root sits one level down so that its parent holds files to protect.
  const fs::path temp = tmp_ / "t" / "temp";
  fs::create_directories(temp);
  WriteBytes(tmp_ / "t" / "keep.bin", "keep");
  // Named like the control file of keep.bin, so that cleaning up by file name plus ".aria2" is
  // caught if it reaches outside the root.
  WriteBytes(tmp_ / "t" / "keep.bin.aria2", "keep");
  WriteBytes(tmp_ / "outside.bin", "keep");
  // Below t/temp, the first two names resolve to its parent, "t", and the third to "t/t", next to
  // the temporary root.
  const std::vector<std::string> names = {"..", "a/../..", "../t"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Written anew for each name, because cleaning up deletes it.
    WriteBytes(temp / "x.bin", "leftover");
    db::Download row = NewRow();
    // Changes only this copy of the row, so that cleaning up works on the nested folder instead of
    // the fixture's own.
    row.TempPath = temp.string();
    // Besides a real leftover, the job lists two files outside the root. Being listed must not be
    // enough to get a file deleted.
    aria2::DownloadStatus st = Job(
        {File(temp / "x.bin", 8), File(tmp_ / "t" / "keep.bin", 4), File(tmp_ / "outside.bin", 4)});
    st.IsTorrent = true;
    st.BittorrentInfo = aria2::BittorrentInfo{.Name = name};

    completion_->CleanTorrentTemp(row, st);

    EXPECT_FALSE(fs::exists(temp / "x.bin"));
    // The temporary root must survive even when nothing is left in it.
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_EQ(ReadBytes(tmp_ / "t" / "keep.bin"), "keep");
    EXPECT_EQ(ReadBytes(tmp_ / "t" / "keep.bin.aria2"), "keep");
    EXPECT_EQ(ReadBytes(tmp_ / "outside.bin"), "keep");
  }
}

// Some finished jobs are only a step on the way to a torrent's content: a magnet's metadata, a
// known file list, or a downloaded .torrent file. These go to the hand-offs and leave the row's
// status as it was, unless the hand-off fails or there is no usable hash, in which case the row
// ends in error.
TEST_F(CompletionTest, TorrentIntermediatesGoToTorrentSelection) {
  const std::string hash = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  struct Case {
    const char* what;
    std::string row_status;
    std::vector<aria2::FileInfo> files;
    bool is_torrent;
    bool bt_info;
    std::string info_hash;
    // Set as the result of both hand-offs; the case decides which of them is called.
    Status followup_result;
    std::string want_fetched;  // TorrentFileFetched's path, "" when not called
    bool want_metadata;        // MetadataReady called
    std::string want_error;    // "" when the row is left to torrent selection
    std::string want_event;    // type of the one event, "" for none
  };
  // The expected path uses the hash in lower case although the status reports it in upper case.
  // The file itself is never created, since the recorder only notes the path.
  const std::string meta = (Temp() / "abcdef0123456789abcdef0123456789abcdef01.torrent").string();
  const std::vector<Case> cases = {
      {"magnet metadata saved",
       "fetching_metadata",
       {File("[METADATA]abcdef", 0)},
       true,
       false,
       hash,
       {},
       meta,
       false,
       "",
       ""},
      {"metadata path on an active torrent",
       "active",
       {File("[METADATA]abcdef", 0)},
       true,
       false,
       hash,
       {},
       meta,
       false,
       "",
       ""},
      {"magnet metadata without a hash",
       "fetching_metadata",
       {File("[METADATA]x", 0)},
       true,
       false,
       "",
       {},
       "",
       false,
       "o torrent terminou sem a lista de arquivos",
       "error"},
      {"file list known",
       "fetching_metadata",
       {File(Temp() / "G/a.bin", 1, 1), File(Temp() / "G/b.bin", 1, 2),
        File(Temp() / "G/c.bin", 1, 3)},
       true,
       true,
       hash,
       {},
       "",
       true,
       "",
       "files_ready"},
      {"file list cannot be stored",
       "fetching_metadata",
       {File(Temp() / "G/a.bin", 1)},
       true,
       true,
       hash,
       Fail("save torrent files: disk I/O error"),
       "",
       true,
       "save torrent files: disk I/O error",
       "error"},
      {"downloaded .torrent file",
       "fetching_metadata",
       {File(Temp() / "Game.TORRENT", 10)},
       false,
       false,
       "",
       {},
       (Temp() / "Game.TORRENT").string(),
       false,
       "",
       ""},
      {"torrent selection unavailable",
       "fetching_metadata",
       {File(Temp() / "Game.torrent", 10)},
       false,
       false,
       "",
       Fail("torrent file selection is not available"),
       (Temp() / "Game.torrent").string(),
       false,
       "torrent file selection is not available",
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    // Clears the calls of the previous case and also sets the preset results back to success, so
    // it has to come before the two assignments below.
    follow_ = RecordingFollowups{};
    follow_.metadata_result = c.followup_result;
    follow_.fetched_result = c.followup_result;
    const db::Download row = NewRow("", c.row_status);
    aria2::DownloadStatus st = Job(c.files);
    st.IsTorrent = c.is_torrent;
    if (c.bt_info) st.BittorrentInfo = aria2::BittorrentInfo{.Name = "G"};
    st.InfoHash = c.info_hash;

    const Status result = completion_->HandleComplete(row, st);

    EXPECT_EQ(bool(result), c.want_error.empty());
    if (c.want_fetched.empty()) {
      EXPECT_TRUE(follow_.torrent_fetched.empty());
    } else {
      ASSERT_EQ(follow_.torrent_fetched.size(), 1u);
      EXPECT_EQ(follow_.torrent_fetched[0].first, row.ID);
      EXPECT_EQ(follow_.torrent_fetched[0].second, c.want_fetched);
    }
    // Also 1 when the hand-off fails, because the call itself did take place.
    EXPECT_EQ(follow_.metadata_ready.size(), c.want_metadata ? 1u : 0u);
    if (!c.want_error.empty()) {
      ASSERT_NO_FATAL_FAILURE(ExpectFailed(row, c.want_error));
      continue;
    }
    // HandleComplete must not mark such a row as completed.
    EXPECT_EQ(Reread(row.ID).Status, c.row_status);
    if (c.want_event.empty()) {
      EXPECT_TRUE(events_.empty());
    } else {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].type, c.want_event);
      EXPECT_EQ(events_[0].gid, kGid);
      // The only case in the table that expects an event lists three files.
      EXPECT_EQ(events_[0].data, (Json{{"file_count", 3}}));
    }
  }
}

// The torrent name is tried first, then the row's file name, then the base name of the file.
// Cleaning "0042 - Other Game (Europe).sfc" removes the number, the region and the extension and
// gives "Other Game". A torrent name that is just a long hex string is skipped, and so is a row
// name ending in .torrent. If only a number is left, as in "1234.bin", the name is used uncleaned.
TEST(DisplayTitle, FollowsTheTitleChain) {
  struct Case {
    std::string torrent, row_filename, base, want;
  };
  const std::vector<Case> cases = {
      {"Some Game (USA) [!]", "ignored.sfc", "file.sfc", "Some Game"},
      {"", "0042 - Other Game (Europe).sfc", "file.sfc", "Other Game"},
      // A garbage name is no title: the row's name is still used as it is.
      {"", "12345", "Base Game.sfc", "12345"},
      {"d41d8cd98f00b204e9800998ecf8427e", "Row Game.iso", "file.iso", "Row Game"},
      {"", "Magnet.TORRENT", "Base Game (USA).sfc", "Base Game"},
      {"", "", "Base Game (USA).sfc", "Base Game"},
      {"", "", "1234.bin", "1234.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.torrent + "|" + c.row_filename + "|" + c.base);
    EXPECT_EQ(DisplayTitle(c.torrent, c.row_filename, c.base), c.want);
  }
}

TEST_F(CompletionTest, FinishingRecordsTheRowAndTheCompletedEvent) {
  // The row's name supplies the title "Some Game", while the file in the library keeps the name it
  // had on disk, region included.
  const db::Download row = NewRow("", "active", "0042 - Some Game (USA).sfc");
  // Leaves old progress on the row, so the 1234 bytes and the zero speed and connections checked
  // below can only come from finishing.
  ASSERT_TRUE(db_->UpdateDownloadProgress(row.ID, 0, 500, 900, 4));
  aria2::DownloadStatus st = Downloaded("Some Game (USA).sfc", std::string(1234, 's'));

  ASSERT_TRUE(completion_->HandleComplete(row, st));

  const db::Download done = Reread(row.ID);
  const std::string dest = (Root() / "ROMs/SNES/Some Game (USA).sfc").string();
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Filename.value_or(""), "Some Game");
  EXPECT_EQ(done.Category.value_or(""), "ROMs/SNES");
  EXPECT_EQ(done.Subdir.value_or(""), "ROMs/SNES");
  // The temporary path is cleared once the file has moved, so the row no longer points at it.
  EXPECT_FALSE(done.TempPath.has_value());
  EXPECT_EQ(done.TotalBytes, 1234);
  EXPECT_EQ(done.CompletedBytes, 1234);
  EXPECT_EQ(done.DownloadSpeed, 0);
  EXPECT_EQ(done.Connections, 0);
  EXPECT_EQ(done.DestPath.value_or(""), dest);
  EXPECT_TRUE(done.CompletedAt.has_value());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, "completed");
  EXPECT_EQ(events_[0].download_id, row.ID);
  EXPECT_EQ(events_[0].gid, kGid);
  // Compares the whole object, so adding a key to the event also means changing this test.
  EXPECT_EQ(events_[0].data, (Json{{"dest_path", dest},
                                   {"category", "ROMs/SNES"},
                                   {"filename", "Some Game"},
                                   {"total_bytes", 1234}}));
}

// Enrichment needs box art to be switched on and a category below ROMs: a .txt file gets none, and
// neither does a game placed in "ROMs" itself. The share and the linked-wishlist call happen in
// all four cases.
TEST_F(CompletionTest, FollowUpsDependOnBoxArtCategoryAndWishlistLink) {
  struct Case {
    const char* what;
    bool fetch_boxart;
    std::string name;
    std::string override_category;
    bool linked;
    bool want_enrich;
  };
  const std::vector<Case> cases = {
      {"game with box art on", true, "Game.sfc", "", false, true},
      {"game with box art off", false, "Game.sfc", "", true, false},
      {"not a game", true, "notes.txt", "", false, false},
      {"the games folder itself", true, "Game.sfc", "ROMs", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    follow_ = RecordingFollowups{};
    follow_.linked = c.linked;
    // Set on the shared config after completion_ was built, so it must be read when a download
    // finishes, not when Completion is created.
    config_.FetchBoxart = c.fetch_boxart;
    spawned_ = 0;
    const db::Download row = NewRow(c.override_category);

    ASSERT_TRUE(completion_->HandleComplete(row, Downloaded(c.name, "bytes")));

    const db::Download done = Reread(row.ID);
    ASSERT_EQ(follow_.shares.size(), 1u);
    EXPECT_EQ(follow_.shares[0].id, row.ID);
    EXPECT_EQ(follow_.shares[0].paths, std::vector<fs::path>{done.DestPath.value_or("")});
    EXPECT_EQ(follow_.shares[0].subdir, done.Subdir.value_or(""));
    // The share waits only if there is enrichment to wait for.
    EXPECT_EQ(follow_.shares[0].wait, c.want_enrich);
    EXPECT_EQ(follow_.completed_linked, std::vector<int64_t>{row.ID});
    if (c.linked) {
      // Once a linked entry has been completed there is nothing left to match by title.
      EXPECT_TRUE(follow_.wishlist_checks.empty());
    } else {
      ASSERT_EQ(follow_.wishlist_checks.size(), 1u);
      EXPECT_EQ(follow_.wishlist_checks[0].second, done.Filename.value_or(""));
    }
    if (c.want_enrich) {
      ASSERT_EQ(follow_.enriched.size(), 1u);
      EXPECT_EQ(follow_.enriched[0].path, done.DestPath.value_or(""));
      EXPECT_EQ(follow_.enriched[0].category, done.Category.value_or(""));
      EXPECT_EQ(follow_.enriched[0].title, done.Filename.value_or(""));
    } else {
      EXPECT_TRUE(follow_.enriched.empty());
    }
    // Slow follow-ups run on tasks of their own.
    EXPECT_EQ(spawned_, (c.linked ? 0 : 1) + (c.want_enrich ? 1 : 0));
    fs::remove(done.DestPath.value_or(""));
  }
}

// Whether the folder cannot be created or the category is refused, the row must end in error and
// the download must stay where it is.
TEST_F(CompletionTest, NoUsableDestinationEndsInErrorNeverCompleted) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string override_category;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"library root under a regular file",
       [&] {
         WriteBytes(tmp_ / "plain-file", "x");
         // No directory can be created below a regular file, so making the destination fails.
         config_.SetRoot((tmp_ / "plain-file" / "lib").string());
       },
       "", "create dir: "},
      {"category that climbs out of the library", [] {}, "ROMs/../../escape", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    follow_.released.clear();
    // Undoes the root that the first case sets, and must run before arrange() for that reason.
    config_.SetRoot(Root().string());
    c.arrange();
    const db::Download row = NewRow(c.override_category);

    ASSERT_FALSE(completion_->HandleComplete(row, Downloaded("Game.sfc", "rom")));

    const std::string stored = Reread(row.ID).ErrorMessage.value_or("");
    // An empty error_prefix matches anything, so this is what requires a message in the second
    // case.
    EXPECT_FALSE(stored.empty());
    EXPECT_TRUE(stored.starts_with(c.error_prefix)) << stored;
    ASSERT_NO_FATAL_FAILURE(ExpectFailed(row, stored));
    EXPECT_EQ(ReadBytes(Temp() / "Game.sfc"), "rom");
    // From the library root, "ROMs/../../escape" resolves to this path, one level above the
    // library.
    EXPECT_FALSE(fs::exists(tmp_ / "escape"));
    // Stricter than FilesUnder, because an empty category folder left in the library would fail it
    // as well.
    EXPECT_TRUE(fs::is_empty(Root()));
  }
}

TEST_F(CompletionTest, AJobWithoutAFilePathFails) {
  const db::Download row = NewRow();
  // Both entries have an empty path, so there is nothing to look up on disk and the error names
  // the engine's report instead of a stat failure.
  ASSERT_FALSE(completion_->HandleComplete(row, Job({File("", 0), File("", 0)})));
  ASSERT_NO_FATAL_FAILURE(
      ExpectFailed(row, "downloaded file unavailable: the engine reported no file"));
}

// With one file selected, the torrent is handled like a plain download. Other.sfc is larger and
// listed first, yet it is ignored because it is not selected, and it is deleted along with the
// folder and the control file.
TEST_F(CompletionTest, OneSelectedFileOfATorrentCompletesAsASingleFile) {
  fs::create_directories(Temp() / "Pack");
  WriteBytes(Temp() / "Pack/Game.sfc", "rom");
  WriteBytes(Temp() / "Pack/Other.sfc", "partial");
  WriteBytes(Temp() / "Pack.aria2", "control");
  const db::Download row = NewRow();
  aria2::DownloadStatus st = Job(
      {File(Temp() / "Pack/Other.sfc", 7, 1, false), File(Temp() / "Pack/Game.sfc", 3, 2, true)},
      3);
  st.IsTorrent = true;
  st.BittorrentInfo = aria2::BittorrentInfo{.Name = "Pack"};

  ASSERT_TRUE(completion_->HandleComplete(row, st));

  EXPECT_EQ(FilesUnder(tmp_.path()), std::set<std::string>{"lib/ROMs/SNES/Game.sfc"});
  // A single file's torrent name is the file itself.
  EXPECT_EQ(Reread(row.ID).Filename.value_or(""), "Game");
}

// Calls the check directly. It returns the error message to show, or an empty string when the file
// may pass. The .XHTML case shows that page extensions are matched without regard to letter case.
TEST(HtmlInsteadOfFile, LooksOnlyAtSmallFilesThatShouldNotBePages) {
  moxel::testing::TempDir tmp;
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Six bytes of tag plus 524288 blanks is just over the 512 KiB limit, so the file passes
  // although it starts like a page.
  const std::string big = "<html>" + std::string(512 * 1024, ' ');
  // A page is recognised by how the content begins: in "a real file" the tag comes after other
  // bytes and does not count. That literal is split because "\x7f" would otherwise take the
  // following E as another hex digit.
  const std::vector<Case> cases = {
      {"page", "a.bin", "<html><body>x</body></html>", kWebPage},
      {"too many users", "a.bin", "\n<!doctype html>Too Many Users have viewed", kDriveQuota},
      {"xhtml is allowed to be a page", "a.XHTML", "<html></html>", ""},
      {"a real file", "a.bin",
       "\x7f"
       "ELF<html>",
       ""},
      {"larger than 512 KiB", "a.bin", big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(tmp / c.name, c.bytes);
    EXPECT_EQ(HtmlInsteadOfFile(tmp / c.name, static_cast<int64_t>(c.bytes.size())), c.want);
  }
  // A file that cannot be read gives no message here; HandleComplete reports it through its own
  // stat error.
  EXPECT_EQ(HtmlInsteadOfFile(tmp / "missing.bin", 10), "");
}

}  // namespace
}  // namespace moxel::queue
