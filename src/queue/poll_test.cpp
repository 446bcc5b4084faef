/*
 * Tests the poll loop against a scripted engine and a real row store. A typical test adds rows,
 * queues what the engine will list with AddPass, runs one pass through Pass, then checks the rows,
 * the emitted events and the recorded follow-up calls. Table-driven tests give each case its own
 * GID, so that rows left by earlier cases do not match the current job. The last test calls the
 * status rule directly, without a manager or engine.
 */
#include "queue/poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "queue/manager_test_util.h"

namespace moxel::queue {
namespace {

using std::chrono::seconds;
using testing::FakeEngine;
using StatusList = FakeEngine::StatusList;

class PollTest : public ManagerTest {
 protected:
  // The base fixture has to be set up before Make, which the tests rely on for the manager that
  // Pass polls.
  void SetUp() override {
    ManagerTest::SetUp();
    Make();
  }
  // Runs exactly one pass on the test's thread and returns the wait that Watch would use, so no
  // test here has to sleep.
  std::chrono::milliseconds Pass() { return mgr_->Poll(Context::Background()); }
  // The "progress" events of the pass, by row id.
  std::map<int64_t, Json> ProgressOf(const std::vector<Event>& events) {
    // Keyed by row, so a second progress event for the same row would replace the first. A missing
    // key therefore means the pass sent no progress for that row.
    std::map<int64_t, Json> out;
    for (const Event& e : events) {
      if (e.type == "progress") out[e.download_id] = e.data.value_or(Json());
    }
    return out;
  }
};

constexpr const char* kG1 = "0000000000000001";
constexpr const char* kG2 = "0000000000000002";

// Covers the order of Poll's final checks: a moving job gives the shortest wait, two empty lists
// the longest, and the rest falls in between.
TEST_F(PollTest, IntervalFollowsTheEngineLists) {
  struct Case {
    const char* name;
    FakeEngine::Pass pass;
    std::chrono::milliseconds want;
  };
  // Job's trailing numbers are total, completed and speed. The waiting job with speed 9 still gets
  // two seconds, because speed counts just for jobs in the active state. The stopped job does not
  // shorten the wait, and a failed waiting list beside an empty active one counts as nothing to
  // do, hence five seconds.
  const Case cases[] = {
      {"a moving active job", {.active = StatusList{Job(kG1, "active", 100, 10, 50)}}, seconds(1)},
      {"an active job standing still",
       {.active = StatusList{Job(kG1, "active", 100, 10, 0)}},
       seconds(2)},
      {"only waiting jobs", {.waiting = StatusList{Job(kG1, "waiting")}}, seconds(2)},
      {"a fast job that is only waiting",
       {.waiting = StatusList{Job(kG1, "waiting", 9, 1, 9)}},
       seconds(2)},
      {"nothing active or waiting", {.stopped = StatusList{Job(kG2, "complete")}}, seconds(5)},
      {"waiting list fails", {.waiting = std::unexpected(Error("down"))}, seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.AddPass(c.pass);
    EXPECT_EQ(Pass(), c.want);
  }
}

// The waiting list holds a job that would lift the row to "active" and write 50 bytes. An
// unchanged row therefore shows that Poll returned before using that list, and the empty event
// list shows that even the global figures were not sent.
TEST_F(PollTest, EngineDownMeansNoWriteAndNoEvent) {
  const int64_t id = AddRow("queued", kG1);
  engine_.AddPass({.active = std::unexpected(Error("connection refused")),
                   .waiting = StatusList{Job(kG1, "active", 100, 50, 10)}});
  EXPECT_EQ(Pass(), seconds(2));
  const db::Download row = Row(id);
  EXPECT_EQ(row.Status, "queued");
  EXPECT_EQ(row.CompletedBytes, 0);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(PollTest, GlobalStatEventEachPass) {
  engine_.SetGlobalStat(
      {.DownloadSpeed = 10, .UploadSpeed = 2, .NumActive = 1, .NumWaiting = 3, .NumStopped = 7});
  Pass();
  // No rows exist, so the global event is the whole output. Its row id is 0 and its GID is blank,
  // which leaves two spaces before the data. NumStopped is set to 7 but is not part of the event.
  EXPECT_EQ(TakeEventLines(),
            (std::vector<std::string>{
                "global_stat 0  "
                R"({"download_speed":10,"num_active":1,"num_waiting":3,"upload_speed":2})"}));
  // With the statistics call failing, the second pass sends nothing at all.
  engine_.SetError(FakeEngine::Op::kGetGlobalStat, Error("no stats"));
  Pass();
  EXPECT_TRUE(TakeEvents().empty());
}

// Pins both sides of the 1 % threshold and each field that forces a write by itself. The row is
// seeded through the database and the job then reports the second set of figures.
TEST_F(PollTest, ProgressWriteRule) {
  struct Case {
    const char* name;
    int64_t row_total, row_completed, row_speed, row_conns;
    int64_t job_total, job_completed, job_speed, job_conns;
    bool written;
  };
  // The fractions divide by total + 1. From 500 to 510 of 1000 the growth is 10/1001, about
  // 0.00999, so nothing is written; 511 makes it 11/1001, about 0.01099, and is. With a total of
  // 0, 100 bytes give 100/1, far over the threshold.
  const Case cases[] = {
      {"nothing changed", 1000, 500, 10, 2, 1000, 500, 10, 2, false},
      {"fraction fell", 1000, 500, 10, 2, 1000, 100, 10, 2, false},
      {"grew by 1 % or less", 1000, 500, 10, 2, 1000, 510, 10, 2, false},
      {"grew by more than 1 %", 1000, 500, 10, 2, 1000, 511, 10, 2, true},
      {"total changed", 1000, 500, 10, 2, 2000, 500, 10, 2, true},
      {"speed changed", 1000, 500, 10, 2, 1000, 500, 11, 2, true},
      {"connections changed", 1000, 500, 10, 2, 1000, 500, 10, 3, true},
      {"total 0, nothing done", 0, 0, 0, 0, 0, 0, 0, 0, false},
      {"total 0, bytes arrive", 0, 0, 0, 0, 0, 100, 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gid = FakeEngine::Gid(++n);
    const int64_t id = AddRow("active", gid);
    ASSERT_TRUE(
        db_->UpdateDownloadProgress(id, c.row_total, c.row_completed, c.row_speed, c.row_conns));
    // Job takes no connection count, so it is set separately.
    aria2::DownloadStatus job = Job(gid, "active", c.job_total, c.job_completed, c.job_speed);
    job.Connections = static_cast<int>(c.job_conns);
    engine_.AddPass({.active = StatusList{job}});
    Pass();

    const db::Download row = Row(id);
    if (c.written) {
      EXPECT_EQ(row.TotalBytes, c.job_total);
      EXPECT_EQ(row.CompletedBytes, c.job_completed);
      EXPECT_EQ(row.DownloadSpeed, c.job_speed);
      EXPECT_EQ(row.Connections, c.job_conns);
    } else {
      // Completed bytes are enough to tell here: in the unwritten cases the other three figures
      // are equal on both sides.
      EXPECT_EQ(row.CompletedBytes, c.row_completed);
    }
    // The event goes out whether or not the row was written.
    auto progress = ProgressOf(TakeEvents());
    ASSERT_TRUE(progress.contains(id));
    // The event carries the job's figure, not the row's. In the case where the fraction fell, it
    // reports 100 while the row keeps 500.
    EXPECT_EQ(progress[id]["completed"], c.job_completed);
  }
}

// Compares the full data object, so a key added to or dropped from ProgressData fails here. The
// second row checks the metadata phase, where the folder must stay empty although the job already
// names a file.
TEST_F(PollTest, ProgressEventCarriesAllKeys) {
  const int64_t active = AddRow("active", kG1);
  const int64_t fetching = AddRow("fetching_metadata", kG2,
                                  "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  aria2::DownloadStatus job = Job(kG1, "active", 1000, 100, 30, (TempDir() / "Game.sfc").string());
  // Distinct values for each figure, so two swapped fields would show up in the comparison.
  job.UploadSpeed = 4;
  job.UploadLength = 5;
  job.Connections = 6;
  job.NumSeeders = 7;
  aria2::DownloadStatus torrent =
      Job(kG2, "active", 10, 1, 1, (TempDir() / "[METADATA]x").string());
  torrent.IsTorrent = true;
  engine_.AddPass({.active = StatusList{job, torrent}});
  Pass();

  auto progress = ProgressOf(TakeEvents());
  // The expected folder comes from the manager's own destinations, since it depends on the test's
  // setup. The category is the one that the .sfc name is routed to.
  const std::string dest = mgr_->Dests().DestDirPrevisto("ROMs/SNES");
  // Without this, an empty folder on both sides would let the comparison below pass for the wrong
  // reason.
  ASSERT_FALSE(dest.empty());
  EXPECT_EQ(progress[active], (Json{{"total", 1000},
                                    {"completed", 100},
                                    {"speed", 30},
                                    {"upload_speed", 4},
                                    {"uploaded", 5},
                                    {"conns", 6},
                                    {"seeders", 7},
                                    {"is_torrent", false},
                                    {"dest_dir", dest},
                                    {"status", "active"},
                                    {"aria2_status", "active"}}));
  EXPECT_EQ(progress[fetching]["dest_dir"], "");
  EXPECT_EQ(progress[fetching]["status"], "fetching_metadata");
  EXPECT_EQ(progress[fetching]["is_torrent"], true);
  EXPECT_EQ(progress[fetching].size(), 11u);
}

// Runs StatusFromEngine through a whole pass, so that the stored status and the one in the event
// are checked together.
TEST_F(PollTest, StatusStepFromTheCurrentList) {
  struct Case {
    std::string row_status;
    std::string engine;
    std::string want;
    bool progress_event;
  };
  // A paused row goes back to "queued" when its job waits but does not become "active" when its
  // job runs. An engine state of "paused" matches neither rule and changes nothing. The last three
  // rows are skipped before any write or event.
  const Case cases[] = {
      {"queued", "active", "active", true},
      {"resolving", "active", "active", true},
      {"paused", "waiting", "queued", true},
      {"active", "waiting", "queued", true},
      {"queued", "waiting", "queued", true},
      {"fetching_metadata", "waiting", "fetching_metadata", true},
      {"fetching_metadata", "active", "fetching_metadata", true},
      {"active", "paused", "active", true},
      {"paused", "active", "paused", true},
      {"awaiting_selection", "active", "awaiting_selection", false},
      {"awaiting_selection", "waiting", "awaiting_selection", false},
      {"replaced", "waiting", "replaced", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_status + " + engine " + c.engine);
    const std::string gid = FakeEngine::Gid(++n);
    const int64_t id = AddRow(c.row_status, gid);
    const aria2::DownloadStatus job = Job(gid, c.engine, 100, 10, 0);
    // Any state but active is delivered through the waiting list; the poll code goes by the job's
    // own state, not by the list it came from.
    if (c.engine == "active") {
      engine_.AddPass({.active = StatusList{job}});
    } else {
      engine_.AddPass({.waiting = StatusList{job}});
    }
    Pass();
    const db::Download row = Row(id);
    EXPECT_EQ(row.Status, c.want);
    auto progress = ProgressOf(TakeEvents());
    EXPECT_EQ(progress.contains(id), c.progress_event);
    if (c.progress_event) {
      // The event must show the status after the step, which depends on PollCurrent updating its
      // local copy.
      EXPECT_EQ(progress[id]["status"], c.want);
    } else {
      // The job reports 10 completed bytes, so 0 proves that the row was skipped before the
      // progress write.
      EXPECT_EQ(row.CompletedBytes, 0);
    }
  }
}

// A job in the error state among the active ones is settled at once, without waiting for it to
// reach the stopped list.
TEST_F(PollTest, EngineErrorInTheCurrentList) {
  const int64_t id = AddRow("active", kG1);
  aria2::DownloadStatus job = Job(kG1, "error");
  job.ErrorMessage = "disk full";
  engine_.AddPass({.active = StatusList{job}});
  Pass();
  EXPECT_EQ(Row(id).Status, "error");
  EXPECT_EQ(Row(id).ErrorMessage.value_or(""), "disk full");
  EXPECT_TRUE(followups_->Has(fmt::format("release {}", id)));
  const auto lines = TakeRowEventLines();
  ASSERT_EQ(lines.size(), 2u);
  // The progress event comes first because PollCurrent sends it before looking at the error state.
  // Just its prefix is compared; the data is covered elsewhere.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("progress {} {}", id, kG1)));
  EXPECT_EQ(lines[1], fmt::format(R"(error {} {} {{"error":"disk full"}})", id, kG1));
}

// Crosses row statuses with engine states for PollStopped. It checks the new status, the stored
// message, whether an error event was sent and whether the linked wishlist entry was released.
TEST_F(PollTest, StoppedList) {
  struct Case {
    std::string row_status;
    std::string engine;
    std::string message;
    std::string want_status;
    std::string want_error;  // the row's message afterwards
    bool event;
    bool released;
  };
  // A removal cancels the row and releases the wishlist but sends no event. An error without a
  // message takes the fallback text, while "HTTP 404" is kept as it is. A waiting job in this list
  // matches no branch. The settled statuses stay untouched whatever the engine says, and their
  // messages stay empty.
  const Case cases[] = {
      {"active", "removed", "", "cancelled", "", false, true},
      {"paused", "removed", "", "cancelled", "", false, true},
      {"active", "error", "", "error", "download failed in aria2", true, true},
      {"queued", "error", "HTTP 404", "error", "HTTP 404", true, true},
      {"active", "waiting", "", "active", "", false, false},
      {"error", "removed", "", "error", "", false, false},
      {"error", "error", "again", "error", "", false, false},
      {"cancelled", "error", "x", "cancelled", "", false, false},
      {"cancelled", "removed", "", "cancelled", "", false, false},
      {"completed", "removed", "", "completed", "", false, false},
      {"completed", "complete", "", "completed", "", false, false},
      {"awaiting_selection", "complete", "", "awaiting_selection", "", false, false},
      {"awaiting_selection", "removed", "", "awaiting_selection", "", false, false},
      {"replaced", "error", "old failure", "replaced", "", false, false},
      {"replaced", "removed", "", "replaced", "", false, false},
      {"replaced", "complete", "", "replaced", "", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_status + " + engine " + c.engine);
    const std::string gid = FakeEngine::Gid(++n);
    const int64_t id = AddRow(c.row_status, gid);
    aria2::DownloadStatus job = Job(gid, c.engine);
    job.ErrorMessage = c.message;
    engine_.AddPass({.stopped = StatusList{job}});
    Pass();
    const db::Download row = Row(id);
    EXPECT_EQ(row.Status, c.want_status);
    EXPECT_EQ(row.ErrorMessage.value_or(""), c.want_error);
    EXPECT_EQ(followups_->Has(fmt::format("release {}", id)), c.released);
    std::vector<std::string> want_events;
    if (c.event) {
      want_events.push_back(
          fmt::format("error {} {} {}", id, gid, Json{{"error", c.want_error}}.dump()));
    }
    // Comparing the whole list also proves that the stopped path sends no progress events.
    EXPECT_EQ(TakeRowEventLines(), want_events);
  }
}

// Four "active" rows cover the lookup: one whose job has failed, one the engine cannot answer for,
// one without a GID and one that is listed normally.
TEST_F(PollTest, ActiveRowsMissingFromTheListsAreLookedUp) {
  const int64_t lost = AddRow("active", kG1);
  const int64_t unknown = AddRow("active", kG2);
  const int64_t no_gid = AddRow("active", "");
  const std::string listed = "0000000000000003";
  const int64_t listed_id = AddRow("active", listed);
  aria2::DownloadStatus failed = Job(kG1, "error");
  failed.ErrorMessage = "lost connection";
  // This job is in no list, so its error can reach the row just through the lookup by GID.
  engine_.SetStatus(kG1, failed);
  engine_.AddPass({.active = StatusList{Job(listed, "active", 10, 1, 0)}});
  Pass();

  EXPECT_EQ(Row(lost).Status, "error");
  EXPECT_EQ(Row(lost).ErrorMessage.value_or(""), "lost connection");
  // A failed lookup is no verdict on the download, so the row stays "active" and can be asked
  // about again.
  EXPECT_EQ(Row(unknown).Status, "active");
  EXPECT_EQ(Row(no_gid).Status, "active");
  EXPECT_EQ(Row(listed_id).Status, "active");
  std::vector<std::string> looked_up;
  for (const auto& call : engine_.Calls()) {
    if (call.op == FakeEngine::Op::kTellStatus) looked_up.push_back(call.gid);
  }
  // Sorted because the order in which rows are looked up is not part of what is tested. The result
  // must hold neither the empty GID nor the listed job.
  std::sort(looked_up.begin(), looked_up.end());
  EXPECT_EQ(looked_up, (std::vector<std::string>{kG1, kG2}));
}

// A magnet's metadata job whose hand-off succeeds but leaves the row as it was.
aria2::DownloadStatus MetadataJob(const std::string& gid) {
  aria2::DownloadStatus job;
  job.GID = gid;
  job.Status = "complete";
  job.IsTorrent = true;
  job.InfoHash = "0123456789abcdef0123456789abcdef01234567";
  // The info hash set above is what the completion tests expect as the name of the .torrent file,
  // not the name in this entry.
  job.Files.push_back(aria2::FileInfo{1, "[METADATA]0123456789abcdef", 0, true});
  return job;
}

// Follows the last branch of PollStopped: completion reports no settled status and the row keeps
// its GID, so it is forced to "error" instead of being left unfinished.
TEST_F(PollTest, CompletionThatSettlesNothingEndsInErrorFromTheStoppedList) {
  const int64_t id = AddRow("fetching_metadata", kG1);
  engine_.AddPass({.stopped = StatusList{MetadataJob(kG1)}});
  // The log is opened in the test's folder just around the pass, then closed so that the file can
  // be read back below.
  ASSERT_TRUE(log::Init(tmp_.path()));
  Pass();
  log::Reset();

  // Asserted first, since it proves that completion did run; otherwise the error could have come
  // from elsewhere.
  ASSERT_TRUE(followups_->Has(
      fmt::format("torrent-file {} {}", id,
                  (TempDir() / "0123456789abcdef0123456789abcdef01234567.torrent").string())));
  const db::Download row = Row(id);
  EXPECT_EQ(row.Status, "error");
  EXPECT_EQ(row.ErrorMessage.value_or(""), "completion did not place the file in the library");
  EXPECT_FALSE(row.DestPath);
  EXPECT_TRUE(followups_->Has(fmt::format("release {}", id)));
  EXPECT_EQ(TakeRowEventLines(),
            (std::vector<std::string>{fmt::format(
                R"(error {} {} {{"error":"completion did not place the file in the library"}})", id,
                kG1)}));
  auto text = ReadFile(tmp_.path() / "logs" / "moxel-downloader.log");
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(fmt::format(
          "handleComplete for {} did not update status (was fetching_metadata), marking error",
          id)),
      std::string::npos)
      << *text;
}

// The same job in the active list leaves the row as it was: PollCurrent calls completion but does
// not reread the row afterwards.
TEST_F(PollTest, CompletionFromTheCurrentListHasNoFallback) {
  const int64_t id = AddRow("fetching_metadata", kG1);
  engine_.AddPass({.active = StatusList{MetadataJob(kG1)}});
  Pass();
  EXPECT_TRUE(followups_->Has(
      fmt::format("torrent-file {} {}", id,
                  (TempDir() / "0123456789abcdef0123456789abcdef01234567.torrent").string())));
  EXPECT_EQ(Row(id).Status, "fetching_metadata");
}

TEST_F(PollTest, HandOffToANewJobIsNotForcedToError) {
  const int64_t id = AddRow("fetching_metadata", kG1);
  // Stands in for a hand-off that starts the real torrent job: the row gets a new GID while
  // completion is still running.
  followups_->torrent_file_hook = [this](const db::Download& row) {
    return db_->UpdateDownloadGID(row.ID, kG2);
  };
  engine_.AddPass({.stopped = StatusList{MetadataJob(kG1)}});
  Pass();
  const db::Download row = Row(id);
  // The reread row now points to kG2 while the finished job is kG1, so PollStopped leaves before
  // its error branch. Without that GID check the new download would be marked as failed.
  EXPECT_EQ(row.Status, "fetching_metadata");
  EXPECT_EQ(row.GID.value_or(""), kG2);
  EXPECT_TRUE(TakeRowEventLines().empty());
}

TEST_F(PollTest, RemovedByTheEngineThenSkipped) {
  // Once settled, a job that stays in the stopped list is not looked at again.
  const int64_t id = AddRow("active", kG1);
  engine_.AddPass({.stopped = StatusList{Job(kG1, "removed")}});
  Pass();
  Pass();
  EXPECT_EQ(Row(id).Status, "cancelled");
  // One release after two passes: the second one finds the row "cancelled" and returns before
  // calling the follow-ups.
  EXPECT_EQ(followups_->Calls(), (std::vector<std::string>{fmt::format("release {}", id)}));
}

// Lists both sides of the rule, so moving a status from one group to the other fails here.
TEST(PollRulesTest, SettledStatuses) {
  for (const char* s : {"error", "cancelled", "completed", "awaiting_selection", "replaced"}) {
    EXPECT_TRUE(SettledForPoll(s)) << s;
  }
  for (const char* s : {"queued", "resolving", "fetching_metadata", "active", "paused"}) {
    EXPECT_FALSE(SettledForPoll(s)) << s;
  }
}

}  // namespace
}  // namespace moxel::queue
