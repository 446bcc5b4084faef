// The queue's torrent entry points against a real database file, real .torrent files and the
// scripted engine, which reads the torrents it is given for real.
#include "queue/torrent_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "nativedl/engine.h"
#include "queue/manager.h"
#include "queue/manager_test_util.h"
#include "testing/file_helpers.h"
#include "testing/make_torrent.h"
#include "torrent/metainfo.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::ReadBytes;
using testing::WriteBytes;

// The two sizes, 4 and 2 bytes, differ, so swapped entries would show up in the size checks.
const std::vector<testing::TorrentFileSpec> kGame = {{"Game/a.bin", "aaaa"}, {"Game/b.cue", "bb"}};

// Builds a real torrent for each test and takes its info hash from a test helper rather than from
// the manager, so the saved file's name is checked independently.
class TorrentEntryTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto bytes = testing::MakeTorrent(kGame);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    bytes_ = *bytes;
    auto hash = testing::V1InfoHash(bytes_);
    ASSERT_TRUE(hash) << hash.error().Text();
    hash_ = *hash;
  }

  // The manager with the real torrent hand-offs and waits short enough for a test.
  Manager& MakeReal(std::chrono::milliseconds budget = std::chrono::milliseconds(3)) {
    return Make([budget](ManagerDeps& deps) {
      deps.torrent_handoffs = {};
      // Two rounds of 1 ms and then, with the default budget, 3 / 1 = 3 further polls: a hidden
      // file list fails the row after about 5 ms.
      deps.timing.upload_wait_rounds = 2;
      deps.timing.upload_wait_step = std::chrono::milliseconds(1);
      deps.timing.upload_list_poll = std::chrono::milliseconds(1);
      deps.timing.upload_list_budget = budget;
      deps.timing.readd_wait = std::chrono::milliseconds(1);
    });
  }

  // Pops events until one of `type` for the row arrives; the others are kept in `seen_`.
  std::optional<Event> WaitEvent(const std::string& type, int64_t id) {
    return WaitEventOf(*mgr_, type, id);
  }
  std::optional<Event> WaitEventOf(Manager& mgr, const std::string& type, int64_t id) {
    // The deadline only keeps a broken test from hanging.
    const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    while (true) {
      auto e = mgr.Events().Pop(ctx);
      // An empty result lets the caller's ASSERT_TRUE stop the test when the event never came.
      if (!e) return std::nullopt;
      if (e->type == type && e->download_id == id) return *e;
      // Events that do not match are taken off the channel for good, so a later wait cannot find
      // them there.
      seen_.push_back(*e);
    }
  }

  // The types of the events for the row still in the channel, in order.
  std::vector<std::string> DrainTypes(int64_t id) {
    std::vector<std::string> out;
    for (const Event& e : TakeEvents()) {
      if (e.download_id == id) out.push_back(e.type);
    }
    return out;
  }

  // GIDs in call order, gathered since the engine was created; loops that share one engine see the
  // calls of earlier cases too.
  std::vector<std::string> CallsOf(FakeEngine::Op op) {
    std::vector<std::string> out;
    for (const auto& call : engine_.Calls()) {
      if (call.op == op) out.push_back(call.gid);
    }
    return out;
  }

  std::string bytes_;
  std::string hash_;
  std::vector<Event> seen_;
};

// Follows one upload from the returned row to the restarted job, checking the database, the saved
// file and the engine's call log at each stage.
TEST_F(TorrentEntryTest, UploadWaitsForTheUsersChoiceThenFetchesOnlyTheChosenFiles) {
  Manager& mgr = MakeReal();
  auto made = mgr.EnqueueTorrentFile(Context::Background(), bytes_, "");
  ASSERT_TRUE(made) << made.error().Text();
  const int64_t id = made->ID;
  EXPECT_EQ(made->URL, kUploadLink);
  EXPECT_EQ(made->SourceKind.value_or(""), "torrent");
  EXPECT_EQ(made->Filename.value_or(""), kUploadPlaceholder);
  EXPECT_EQ(made->TempPath.value_or(""), TempDir().string());
  // The task may already have moved the row on, so the exact status is left open; it just must not
  // look queued.
  EXPECT_NE(made->Status, "queued");

  // The event is emitted last, so the row and file list below are settled once it arrives.
  auto ready = WaitEvent("files_ready", id);
  ASSERT_TRUE(ready);
  const std::string first_gid = FakeEngine::Gid(1);
  EXPECT_EQ(ready->gid, first_gid);
  EXPECT_EQ(ready->data->dump(), R"({"file_count":2})");

  db::Download row = Row(id);
  EXPECT_EQ(row.Status, "awaiting_selection");
  EXPECT_EQ(row.GID.value_or(""), first_gid);
  auto files = db_->GetTorrentFiles(id);
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 2u);
  for (size_t i = 0; i < kGame.size(); ++i) {
    // Engine indices start at 1: a.bin is 1 and b.cue is 2.
    EXPECT_EQ((*files)[i].IndexN, static_cast<int64_t>(i + 1));
    // The torrent's top folder is not part of the stored path: "Game/a.bin" is listed as "a.bin".
    EXPECT_EQ((*files)[i].Path, fs::path(kGame[i].path).filename().string());
    EXPECT_EQ((*files)[i].SizeBytes, static_cast<int64_t>(kGame[i].content.size()));
    // Nothing is selected in advance; the choice is left to the user.
    EXPECT_FALSE((*files)[i].Selected);
  }
  // Saved under the hash libtorrent itself gives the fixture, byte for byte.
  EXPECT_EQ(ReadBytes(TempDir() / (hash_ + ".torrent")), bytes_);

  auto added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].torrent);
  // The engine gets the uploaded bytes unchanged, encoded as Base64.
  EXPECT_EQ(added[0].uri, EncodeBase64(bytes_));
  EXPECT_EQ(added[0].options,
            (aria2::OptionMap{
                {"follow-torrent", "false"}, {"pause", "true"}, {"dir", TempDir().string()}}));

  // An index the torrent does not have is refused while the paused job is still there.
  auto bad = mgr.ApplyTorrentSelection(Context::Background(), id, {2, 7});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid file index 7");
  // The bad index was found before the engine was touched, so the paused job can still take a
  // second try.
  EXPECT_TRUE(CallsOf(FakeEngine::Op::kForceRemove).empty());

  auto applied = mgr.ApplyTorrentSelection(Context::Background(), id, {2});
  ASSERT_TRUE(applied) << applied.error().Text();
  // A choice replaces the paused job instead of changing it: the first GID is removed and the same
  // torrent is added again.
  EXPECT_EQ(CallsOf(FakeEngine::Op::kForceRemove), std::vector<std::string>{first_gid});
  added = engine_.AddedJobs();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1].uri, added[0].uri);
  // Only b.cue is asked for, and pause is now "false" so that the new job starts by itself.
  EXPECT_EQ(
      added[1].options,
      (aria2::OptionMap{{"pause", "false"}, {"select-file", "2"}, {"dir", TempDir().string()}}));
  // The old job went before the new one came.
  std::vector<FakeEngine::Op> order;
  // The other calls, such as status polls, vary with timing, so only adds and removals are
  // compared.
  for (const auto& call : engine_.Calls()) {
    if (call.op == FakeEngine::Op::kForceRemove || call.op == FakeEngine::Op::kAddTorrent) {
      order.push_back(call.op);
    }
  }
  EXPECT_EQ(order,
            (std::vector<FakeEngine::Op>{FakeEngine::Op::kAddTorrent, FakeEngine::Op::kForceRemove,
                                         FakeEngine::Op::kAddTorrent}));
  row = Row(id);
  EXPECT_EQ(row.Status, "active");
  // The row follows the replacement job; the first GID is no longer in the engine.
  EXPECT_EQ(row.GID.value_or(""), added[1].gid);
  files = db_->GetTorrentFiles(id);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // Both files stay listed after the choice; only their flags differ.
  EXPECT_FALSE((*files)[0].Selected);
  EXPECT_TRUE((*files)[1].Selected);
}

// Each failure comes from the background task, after EnqueueTorrentFile has already succeeded, so
// it can be seen only in the row and its event.
TEST_F(TorrentEntryTest, UploadFailuresEndTheRowInErrorWithAnEvent) {
  struct Case {
    const char* what;
    bool valid_bytes;
    std::function<void(FakeEngine&)> script;
    std::string want;  // the row's message, or its start when `prefix`
    bool prefix;
    bool job_removed;
  };
  // The order matters. The hidden file list is never switched back on, and the recorded removals
  // add up over the loop, so the case that removes a job has to be last.
  const std::vector<Case> cases = {
      {"bytes that are no torrent", false, {}, "arquivo .torrent inválido: ", true, false},
      {"the engine refuses the torrent", true,
       [](FakeEngine& e) { e.FailNext(FakeEngine::Op::kAddTorrent, Error("engine says no")); },
       "engine says no", false, false},
      {"the file list never appears", true, [](FakeEngine& e) { e.SetHideTorrentFiles(true); },
       std::string(kNoTorrentFileList), false, true},
  };
  Manager& mgr = MakeReal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.script) c.script(engine_);
    const size_t adds_before = engine_.AddedJobs().size();
    auto made =
        mgr.EnqueueTorrentFile(Context::Background(), c.valid_bytes ? bytes_ : "not a torrent", "");
    ASSERT_TRUE(made) << made.error().Text();
    const int64_t id = made->ID;

    // Waiting for the event also makes sure that the task has written its message before the row
    // is read.
    auto failed = WaitEvent("error", id);
    ASSERT_TRUE(failed);
    const db::Download row = Row(id);
    EXPECT_EQ(row.Status, "error");
    const std::string message = row.ErrorMessage.value_or("");
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.want)) << message;
    } else {
      EXPECT_EQ(message, c.want);
    }
    // The event carries the same text as the row, so a client need not load the row to show it.
    EXPECT_EQ((*failed->data)["error"], message);
    // A wishlist entry tied to the download is released, or it would stay bound to a failed row.
    EXPECT_TRUE(followups_->Has(fmt::format("release {}", id)));
    const auto added = engine_.AddedJobs();
    const std::vector<std::string> removed = CallsOf(FakeEngine::Op::kForceRemove);
    if (c.job_removed) {
      ASSERT_EQ(added.size(), adds_before + 1);
      EXPECT_EQ(removed, std::vector<std::string>{added.back().gid});
      // The failed row keeps the GID of the job that was removed.
      EXPECT_EQ(row.GID.value_or(""), added.back().gid);
    } else {
      // Bad bytes never reach the engine and a refused torrent makes no job, so there is nothing
      // to remove.
      EXPECT_TRUE(removed.empty());
    }
  }
}

// The refusal has to come from the call itself, before the database or a task is involved.
TEST_F(TorrentEntryTest, UploadIsRefusedBeforeAnyRowForAnOverrideLeavingTheLibrary) {
  Manager& mgr = MakeReal();
  auto made = mgr.EnqueueTorrentFile(Context::Background(), bytes_, "../../.config/autostart");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "invalid category override: ../../.config/autostart");
  // Counts the whole table, since a refused call returns no id to look up.
  auto rows = db_->QueryRow("SELECT count(*) FROM downloads");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int(0), 0);

  auto with_override = mgr.EnqueueTorrentFile(Context::Background(), bytes_, "ROMs/PS2");
  ASSERT_TRUE(with_override) << with_override.error().Text();
  // One valid override fills three columns: the override itself, the category and the subfolder.
  EXPECT_EQ(with_override->CategoryOverride.value_or(""), "ROMs/PS2");
  EXPECT_EQ(with_override->Category.value_or(""), "ROMs/PS2");
  EXPECT_EQ(with_override->Subdir.value_or(""), "ROMs/PS2");
  // Lets the background task finish its work before the test ends.
  ASSERT_TRUE(WaitEvent("files_ready", with_override->ID));
}

TEST_F(TorrentEntryTest, CloseEndsAnUploadStillWaitingForItsFileList) {
  // With an hour of budget and a 1 ms interval, 3,600,000 polls would follow, so the task cannot
  // run out of rounds during the test.
  Manager& mgr = MakeReal(std::chrono::hours(1));
  engine_.SetHideTorrentFiles(true);
  // A run context that never ends: Close alone must stop the task.
  mgr.Start(Context::WithCancel(Context::Background()));
  auto made = mgr.EnqueueTorrentFile(Context::Background(), bytes_, "");
  ASSERT_TRUE(made);
  // The torrent must have reached the engine first; otherwise Close could win before the task
  // waits for a file list.
  ASSERT_TRUE(engine_.WaitForAdded(1));
  mgr.Close();
  // A cancelled task changes nothing: the row has no error and the engine's job is not removed.
  EXPECT_EQ(Row(made->ID).Status, "fetching_metadata");
  EXPECT_TRUE(CallsOf(FakeEngine::Op::kForceRemove).empty());
}

// Runs each outcome of a finished .torrent download through the completer and checks the row, the
// events, the fetched file and the job that replaced the old one.
TEST_F(TorrentEntryTest, AFetchedTorrentFileIsAddedPausedInItsJobsPlace) {
  // Where the finished job says its file lies; this decides whether the manager may delete it.
  enum class Where { kTemp, kOutside, kMissing, kSavedMeta };
  struct Case {
    const char* what;
    Where where;
    bool valid;
    std::function<void(FakeEngine&)> script;
    std::string want_status;
    std::string want_error;  // start of the row's message
    bool want_error_event;
    bool want_file_kept;
  };
  // "File gone" has to come before "not a torrent": both use the same path, and the latter leaves
  // its file there.
  const std::vector<Case> cases = {
      {"fetched into the temporary folder",
       Where::kTemp,
       true,
       {},
       "awaiting_selection",
       "",
       false,
       false},
      {"reported outside the temporary folder",
       Where::kOutside,
       true,
       {},
       "awaiting_selection",
       "",
       false,
       true},
      {"a magnet's saved metadata",
       Where::kSavedMeta,
       true,
       {},
       "awaiting_selection",
       "",
       false,
       true},
      {"file gone",
       Where::kMissing,
       true,
       {},
       "error",
       "cannot read .torrent file: ",
       false,
       false},
      {"not a torrent",
       Where::kTemp,
       false,
       {},
       "error",
       "arquivo .torrent inválido: ",
       true,
       true},
      {"engine refuses, inside", Where::kTemp, true,
       [](FakeEngine& e) { e.FailNext(FakeEngine::Op::kAddTorrent, Error("boom")); }, "error",
       "addTorrent failed: boom", false, false},
      {"engine refuses, outside", Where::kOutside, true,
       [](FakeEngine& e) { e.FailNext(FakeEngine::Op::kAddTorrent, Error("boom")); }, "error",
       "addTorrent failed: boom", false, true},
      {"no file list", Where::kTemp, true, [](FakeEngine& e) { e.SetHideTorrentFiles(true); },
       "error", std::string(kNoTorrentFileList), false, true},
  };
  Manager& mgr = MakeReal();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the hidden list of an earlier case, since the engine is shared by the loop.
    engine_.SetHideTorrentFiles(false);
    if (c.script) c.script(engine_);
    // The hash is the same in each case, so the saved copy is cleared to prove that this case
    // wrote its own.
    fs::remove(TempDir() / (hash_ + ".torrent"));
    // A fresh GID for each row, ending in 01 for the first case and 08 for the eighth.
    const std::string old_gid = fmt::format("ffffffffffffff{:02x}", ++n);
    const int64_t id = AddRow("fetching_metadata", old_gid, "https://x.test/Game.torrent");

    aria2::DownloadStatus st = Job(old_gid, aria2::kStateComplete);
    fs::path file;
    switch (c.where) {
      case Where::kTemp:
      // The path is the same as for a present file; it is just not written below.
      case Where::kMissing:
        file = TempDir() / "Game.torrent";
        break;
      case Where::kOutside:
        // Beside the temporary folder rather than in it, so the manager may read the file but must
        // not remove it.
        file = tmp_ / "elsewhere" / "Game.torrent";
        break;
      case Where::kSavedMeta:
        file = torrent::MetaPath(TempDir(), hash_);
        break;
    }
    if (c.where != Where::kMissing) {
      fs::create_directories(file.parent_path());
      WriteBytes(file, c.valid ? bytes_ : "not a torrent");
    }
    // A magnet's finished job names its metadata by prefix and hash instead of a real path, so the
    // completer has to find the saved file by the hash.
    if (c.where == Where::kSavedMeta) {
      st.IsTorrent = true;
      st.InfoHash = hash_;
      st.Files.push_back(
          aria2::FileInfo{1, std::string(aria2::kMetadataPathPrefix) + hash_, 0, true});
    } else {
      st.Files.push_back(aria2::FileInfo{1, file.string(), 10, true});
    }
    const size_t adds_before = engine_.AddedJobs().size();

    (void)mgr.Completer().HandleComplete(Row(id), st);

    const db::Download row = Row(id);
    EXPECT_EQ(row.Status, c.want_status);
    const std::vector<std::string> events = DrainTypes(id);
    auto count = [&](const char* type) { return std::count(events.begin(), events.end(), type); };
    // Only unreadable torrent bytes give an event here. The other failures are written to the row
    // and reported as handled, which emits none.
    EXPECT_EQ(count("error"), c.want_error_event ? 1 : 0);
    // The file is deleted only inside the temporary folder, and never when it is the saved
    // metadata. Bytes that are no torrent and a missing file list leave it in place; for "file
    // gone" it never existed.
    EXPECT_EQ(fs::exists(file), c.want_file_kept);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(row.ErrorMessage.value_or("").starts_with(c.want_error))
          << row.ErrorMessage.value_or("");
      EXPECT_TRUE(followups_->Has(fmt::format("release {}", id)));
      EXPECT_EQ(count("files_ready"), 0);
      continue;
    }
    const auto added = engine_.AddedJobs();
    // One new job is added to the engine for the finished one.
    ASSERT_EQ(added.size(), adds_before + 1);
    // Unlike an upload, this road sends no follow-torrent option.
    EXPECT_EQ(added.back().options,
              (aria2::OptionMap{{"pause", "true"}, {"dir", TempDir().string()}}));
    // The row moves from the finished HTTP job to the torrent job, keeping its id.
    EXPECT_EQ(row.GID.value_or(""), added.back().gid);
    EXPECT_EQ(count("files_ready"), 1);
    // The saved copy must survive the removal of the fetched file, because the later choice adds
    // the torrent from it.
    EXPECT_EQ(ReadBytes(torrent::MetaPath(TempDir(), hash_)), bytes_);
    auto files = db_->GetTorrentFiles(id);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), kGame.size());

    // The saved metadata is found under the hash although the row's GID changed.
    if (c.where == Where::kSavedMeta) {
      auto applied = mgr.ApplyTorrentSelection(Context::Background(), id, {1});
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_EQ(Row(id).Status, "active");
    }
  }
}

// The same road against the built-in engine, which reads, pauses and re-adds the torrent for real.
// Every discovery service is off and the fixture names no tracker, so nothing leaves loopback.
TEST_F(TorrentEntryTest, UploadAndChoiceWorkWithTheBuiltInEngine) {
  nativedl::Options options;
  options.Dir = TempDir().string();
  options.BitTorrent.dht = false;
  options.BitTorrent.lsd = false;
  options.BitTorrent.upnp = false;
  options.BitTorrent.natpmp = false;
  // Needed because the engine listens on loopback only.
  options.BitTorrent.allow_loopback = true;
  // Port 0 lets the system pick a free port, so parallel test runs do not collide.
  options.BitTorrent.listen_interfaces = "127.0.0.1:0";
  auto made_engine = nativedl::Engine::New(std::move(options));
  ASSERT_TRUE(made_engine) << made_engine.error().Text();
  std::unique_ptr<nativedl::Engine> engine = std::move(*made_engine);
  {
    // The inner scope destroys the manager before the engine it refers to is closed.
    ManagerDeps deps;
    deps.followups = followups_;
    // 400 rounds of 5 ms allow about two seconds for the real engine to list the files.
    deps.timing.upload_wait_rounds = 400;
    deps.timing.upload_wait_step = std::chrono::milliseconds(5);
    std::unique_ptr<Manager> mgr = NewManager(*db_, *engine, config_, std::move(deps));

    auto made = mgr->EnqueueTorrentFile(Context::Background(), bytes_, "");
    ASSERT_TRUE(made) << made.error().Text();
    const int64_t id = made->ID;
    auto ready = WaitEventOf(*mgr, "files_ready", id);
    ASSERT_TRUE(ready);
    // Kept because the row's GID is replaced when the choice is applied.
    const std::string first_gid = ready->gid;
    EXPECT_EQ(Row(id).Status, "awaiting_selection");
    auto paused = engine->TellStatus(Context::Background(), first_gid);
    ASSERT_TRUE(paused) << paused.error().Text();
    // The real engine lists the files while paused, which is what the upload's wait relies on.
    EXPECT_EQ(paused->Status, "paused");
    EXPECT_EQ(paused->InfoHash, hash_);
    auto files = db_->GetTorrentFiles(id);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].Path, "a.bin");
    EXPECT_EQ((*files)[1].Path, "b.cue");

    auto applied = mgr->ApplyTorrentSelection(Context::Background(), id, {2});
    ASSERT_TRUE(applied) << applied.error().Text();
    const db::Download row = Row(id);
    EXPECT_EQ(row.Status, "active");
    ASSERT_TRUE(row.GID);
    // The choice made a new job, as it does with the scripted engine.
    EXPECT_NE(*row.GID, first_gid);
    auto chosen = engine->TellStatus(Context::Background(), *row.GID);
    ASSERT_TRUE(chosen) << chosen.error().Text();
    // The exact state depends on how far the engine has got; it only must not have stayed paused.
    EXPECT_NE(chosen->Status, "paused");
    ASSERT_EQ(chosen->Files.size(), 2u);
    // The engine's own flags are checked here, not the database's: index 2 reached it as b.cue
    // alone.
    EXPECT_FALSE(chosen->Files[0].Selected);
    EXPECT_TRUE(chosen->Files[1].Selected);
    auto old = engine->TellStatus(Context::Background(), first_gid);
    // Both answers count as gone: the engine may have forgotten the job or still list it as
    // removed.
    EXPECT_TRUE(!old || old->Status == "removed");
    // Closed explicitly, so no task of the manager still uses the engine when the scope ends.
    mgr->Close();
  }
  ASSERT_TRUE(engine->Close());
}

}  // namespace
}  // namespace moxel::queue
