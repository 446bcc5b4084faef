/*
 * Drives the fake engine through its public calls and checks the answers, the GIDs and the call
 * log. Each test builds its own engine, or one for each table case, so GIDs start again from 1 and
 * no script leaks between them. The torrent tests make real torrent bytes, send them as Base64 and
 * read the resulting job back through TellStatus. Expected GIDs and logs depend on the exact order
 * of calls, so an added or moved engine call changes the values that follow.
 */
#include "testing/fake_engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "testing/make_torrent.h"

namespace moxel::testing {
namespace {

using aria2::DownloadStatus;
using Op = FakeEngine::Op;

// Sets only the fields these tests read; speed matters just for the active jobs that GetGlobalStat
// sums.
DownloadStatus Job(const std::string& gid, std::string_view state, int64_t speed = 0) {
  DownloadStatus s;
  s.GID = gid;
  s.Status = std::string(state);
  s.DownloadSpeed = speed;
  return s;
}

// An error gives an empty vector, so comparing with a non-empty list also proves that the call
// succeeded. To expect an empty list, tests check the Result itself.
std::vector<std::string> Gids(const Result<FakeEngine::StatusList>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& s : *list) out.push_back(s.GID);
  }
  return out;
}

TEST(FakeEngineTest, AddRecordsLinksAndOptionsAndRunsTheHookUnlocked) {
  FakeEngine engine;
  const Context ctx = Context::Background();
  // The hook calls back into the engine, as a poll pass forced inside AddURI would.
  std::vector<std::string> seen_in_hook;
  engine.SetAddHook([&](const FakeEngine::Added& added) {
    seen_in_hook.push_back(added.gid);
    // This would hang if the add still held the engine's mutex while running the hook. The call
    // also counts as a pass.
    EXPECT_TRUE(engine.TellActive(ctx).has_value());
  });

  auto first = engine.AddURI(ctx, "https://a.test/x.sfc", {{"dir", "/tmp/d"}, {"out", "x.sfc"}});
  // Queued after the first add, so it hits exactly the second one.
  engine.FailNext(Op::kAddURI, Error("engine refused"));
  auto refused = engine.AddURI(ctx, "https://a.test/bad", {});
  auto second = engine.AddTorrent(ctx, "ZDg6", {{"bt-save-metadata", "true"}});

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "0000000000000001");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "engine refused");
  ASSERT_TRUE(second.has_value());
  // Second number though third call: the refused add took none.
  EXPECT_EQ(*second, FakeEngine::Gid(2));
  // Two entries for three adds, as the hook does not run for the refused one.
  EXPECT_EQ(seen_in_hook, (std::vector<std::string>{*first, *second}));

  const auto added = engine.AddedJobs();
  // The refused call is recorded too, in its place between the two that worked.
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].uri, "https://a.test/x.sfc");
  EXPECT_EQ(added[0].options, (aria2::OptionMap{{"dir", "/tmp/d"}, {"out", "x.sfc"}}));
  EXPECT_EQ(added[1].gid, "");
  EXPECT_EQ(added[1].uri, "https://a.test/bad");
  EXPECT_TRUE(added[2].torrent);
  // Three adds are already in, so this returns without waiting.
  EXPECT_TRUE(engine.WaitForAdded(3));

  // The failure was one-shot; a standing one holds until cleared.
  engine.SetError(Op::kAddURI, Error("down"));
  EXPECT_FALSE(engine.AddURI(ctx, "u", {}).has_value());
  EXPECT_FALSE(engine.AddURI(ctx, "u", {}).has_value());
  engine.SetError(Op::kAddURI, std::nullopt);
  // Neither of the two failures under the standing error used a number, so the count goes on from
  // 2 to 3.
  EXPECT_EQ(engine.AddURI(ctx, "u", {}).value_or(""), FakeEngine::Gid(3));
}

TEST(FakeEngineTest, PassesPlayInOrderAndTheLastOneStays) {
  FakeEngine engine;
  const Context ctx = Context::Background();
  const std::string a = FakeEngine::Gid(1), b = FakeEngine::Gid(2), c = FakeEngine::Gid(3);

  // Before any pass everything is empty.
  EXPECT_TRUE(engine.TellActive(ctx).value().empty());

  // Fields left out of the braces keep their default, an empty list, so this pass has no stopped
  // jobs.
  engine.AddPass({.active = FakeEngine::StatusList{Job(a, "active", 100), Job(b, "active", 50)},
                  .waiting = FakeEngine::StatusList{Job(c, "waiting")}});
  // Only the active list fails in this pass; its waiting and stopped lists are empty successes.
  engine.AddPass({.active = Fail("connection refused")});
  engine.AddPass(
      {.stopped = FakeEngine::StatusList{Job(a, "complete"), Job(b, "error"), Job(c, "removed")}});

  // Starts the first queued pass. The calls that follow, up to the next TellActive, answer from
  // it.
  EXPECT_EQ(Gids(engine.TellActive(ctx)), (std::vector<std::string>{a, b}));
  EXPECT_EQ(Gids(engine.TellWaiting(ctx, 0, 100)), (std::vector<std::string>{c}));
  auto stat = engine.GetGlobalStat(ctx);
  ASSERT_TRUE(stat.has_value());
  // 100 from a plus 50 from b. The figures come from the pass, as no SetGlobalStat was made.
  EXPECT_EQ(stat->DownloadSpeed, 150);
  EXPECT_EQ(stat->NumActive, 2);
  EXPECT_EQ(stat->NumWaiting, 1);
  // Found through the waiting list alone: c was neither added nor scripted.
  EXPECT_EQ(engine.TellStatus(ctx, c).value().Status, "waiting");

  auto failed = engine.TellActive(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "connection refused");

  // The first round takes the last queued pass. The second finds the queue empty and must see the
  // same lists again.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_TRUE(engine.TellActive(ctx).value().empty());
    // Offset 1 with count 1 skips a and stops before c. The next line asks for more than there is
    // and gets the whole list.
    EXPECT_EQ(Gids(engine.TellStopped(ctx, 1, 1)), (std::vector<std::string>{b}));
    EXPECT_EQ(Gids(engine.TellStopped(ctx, 0, 500)), (std::vector<std::string>{a, b, c}));
  }
  // One call before any pass was queued, one for each of the first two queued passes, and two in
  // the loop.
  EXPECT_EQ(engine.PassesStarted(), 5u);
  EXPECT_TRUE(engine.WaitForPasses(5));
}

TEST(FakeEngineTest, StatusAnswersAndJobCalls) {
  FakeEngine engine;
  const Context ctx = Context::Background();
  // Takes Gid(1), so it cannot clash with the two fixed GIDs below.
  const std::string known = *engine.AddURI(ctx, "u", {});
  const std::string scripted = "00000000000000aa";
  const std::string unknown = "00000000000000ff";

  DownloadStatus done = Job(scripted, "complete");
  done.TotalLength = 42;
  engine.SetStatus(scripted, done);
  // The script also overrides a GID that was handed out, here with a failure.
  engine.SetStatus(known, Fail("rpc timeout"));

  EXPECT_EQ(engine.TellStatus(ctx, scripted).value().TotalLength, 42);
  EXPECT_EQ(engine.TellStatus(ctx, known).error().Text(), "rpc timeout");
  EXPECT_EQ(engine.TellStatus(ctx, unknown).error().Text(), "GID 00000000000000ff is not found");

  // Works although TellStatus fails for this GID: job calls ask only whether the GID is known. The
  // next line passes because scripting a status is enough to make it known.
  EXPECT_TRUE(engine.Pause(ctx, known).has_value());
  EXPECT_TRUE(engine.Unpause(ctx, scripted).has_value());
  EXPECT_FALSE(engine.Remove(ctx, unknown).has_value());
  // Bound to one operation: Pause now fails, while ForceRemove on the same job still works.
  engine.SetError(Op::kPause, Error("cannot pause"));
  EXPECT_EQ(engine.Pause(ctx, known).error().Text(), "cannot pause");
  EXPECT_TRUE(engine.ForceRemove(ctx, known).has_value());

  // Holds the failed calls as well, such as Remove on the unknown GID and the second Pause.
  // Scripting calls like SetStatus and SetError leave no entry.
  const std::vector<FakeEngine::Call> want = {
      {Op::kAddURI, ""},          {Op::kTellStatus, scripted}, {Op::kTellStatus, known},
      {Op::kTellStatus, unknown}, {Op::kPause, known},         {Op::kUnpause, scripted},
      {Op::kRemove, unknown},     {Op::kPause, known},         {Op::kForceRemove, known},
  };
  EXPECT_EQ(engine.Calls(), want);
}

TEST(FakeEngineTest, WaitForAddedSeesAnotherThread) {
  FakeEngine engine;
  // Declared after the engine, so the thread is joined before the engine is destroyed, even when a
  // check fails.
  std::jthread adder([&] {
    for (int i = 0; i < 3; ++i) (void)engine.AddURI(Context::Background(), "u", {});
  });
  // Passes whether the adds finish before the wait starts or during it, since the count is checked
  // first.
  EXPECT_TRUE(engine.WaitForAdded(3));
  EXPECT_EQ(engine.AddedJobs().size(), 3u);
}

// Standard Base64 through OpenSSL, as the program sends torrents.
std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. For 13 bytes that is 4 * 5 + 1 = 21; the call returns 20
  // without the NUL, and the resize below cuts it off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives file entries an equality, so a whole list, order included, is checked in one comparison.
struct Listed {
  int index;
  std::string path;
  int64_t length;
  bool selected;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> ListedFiles(const DownloadStatus& job) {
  std::vector<Listed> out;
  for (const auto& f : job.Files) out.push_back({f.Index, f.Path, f.Length, f.Selected});
  return out;
}

// One torrent serves all the cases; only the options differ. The last file is empty to show that
// it still takes an index and can be selected.
TEST(FakeEngineTest, AddTorrentListsTheTorrentsFilesUnderDir) {
  auto bytes = MakeTorrent({{"Game/a.bin", "alpha"},
                            {"Game/b.cue", "bravo!"},
                            {"Game/sub/c.txt", "charlie"},
                            {"Game/d.bin", ""}});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto hash = V1InfoHash(*bytes);
  ASSERT_TRUE(hash) << hash.error().Text();
  const Context ctx = Context::Background();

  // want_selected follows the torrent's file order, so "2,4" means false, true, false, true. The
  // last case leaves "pause" out and must start as waiting, just like an explicit "false".
  const struct {
    const char* what;
    aria2::OptionMap options;
    std::string want_state;
    std::vector<bool> want_selected;
  } cases[] = {
      {"paused, everything selected",
       {{"pause", "true"}, {"dir", "/tmp/t"}},
       "paused",
       {true, true, true, true}},
      {"running with a choice",
       {{"pause", "false"}, {"dir", "/tmp/t"}, {"select-file", "2,4"}},
       "waiting",
       {false, true, false, true}},
      {"ranges in the choice",
       {{"dir", "/tmp/t"}, {"select-file", "1-3"}},
       "waiting",
       {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new engine for each case keeps the AddedJobs count at 1.
    FakeEngine engine;
    auto gid = engine.AddTorrent(ctx, Base64(*bytes), c.options);
    ASSERT_TRUE(gid) << gid.error().Text();
    auto job = engine.TellStatus(ctx, *gid);
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_EQ(job->GID, *gid);
    EXPECT_EQ(job->Status, c.want_state);
    EXPECT_TRUE(job->IsTorrent);
    // The expected hash is computed from the same bytes by a separate helper, not taken from the
    // engine.
    EXPECT_EQ(job->InfoHash, *hash);
    ASSERT_TRUE(job->BittorrentInfo);
    EXPECT_EQ(job->BittorrentInfo->Name, "Game");
    // 5 + 6 + 7 + 0 bytes. Files that are not selected count too, so the total is the same in
    // every case.
    EXPECT_EQ(job->TotalLength, 18);
    const std::vector<Listed> want = {
        {1, "/tmp/t/Game/a.bin", 5, c.want_selected[0]},
        {2, "/tmp/t/Game/b.cue", 6, c.want_selected[1]},
        {3, "/tmp/t/Game/sub/c.txt", 7, c.want_selected[2]},
        {4, "/tmp/t/Game/d.bin", 0, c.want_selected[3]},
    };
    EXPECT_EQ(ListedFiles(*job), want);
    ASSERT_EQ(engine.AddedJobs().size(), 1u);
    EXPECT_EQ(engine.AddedJobs()[0].options, c.options);
  }
}

// Follows one job through hiding and state changes, then checks which answer wins when an add is
// refused, a status is scripted or the bytes are no torrent.
TEST(FakeEngineTest, TorrentJobsFollowJobCallsAndCanHideTheirFiles) {
  auto bytes = MakeTorrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "bravo"}});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  FakeEngine engine;
  const Context ctx = Context::Background();

  const std::string first = engine.AddTorrent(ctx, Base64(*bytes), {{"pause", "true"}}).value();
  engine.SetHideTorrentFiles(true);
  auto hidden = engine.TellStatus(ctx, first);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->Files.empty());
  EXPECT_EQ(hidden->Status, "paused");
  engine.SetHideTorrentFiles(false);
  // Both files are back, so hiding did not touch the stored job.
  EXPECT_EQ(engine.TellStatus(ctx, first).value().Files.size(), 2u);

  ASSERT_TRUE(engine.Unpause(ctx, first));
  EXPECT_EQ(engine.TellStatus(ctx, first).value().Status, "waiting");
  ASSERT_TRUE(engine.Pause(ctx, first));
  EXPECT_EQ(engine.TellStatus(ctx, first).value().Status, "paused");
  ASSERT_TRUE(engine.ForceRemove(ctx, first));
  EXPECT_EQ(engine.TellStatus(ctx, first).value().Status, "removed");

  // A refused add makes no job; a scripted answer still wins over the torrent's own.
  engine.FailNext(Op::kAddTorrent, Error("torrent refused"));
  auto refused = engine.AddTorrent(ctx, Base64(*bytes), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "torrent refused");
  // The refused add left Gid(2) unused and unknown. The next successful add gets that same GID, so
  // the log below names it both as Gid(2) and as second.
  EXPECT_FALSE(engine.TellStatus(ctx, FakeEngine::Gid(2)));
  const std::string second = engine.AddTorrent(ctx, Base64(*bytes), {}).value();
  EXPECT_EQ(second, FakeEngine::Gid(2));
  engine.SetStatus(second, Fail("rpc timeout"));
  EXPECT_EQ(engine.TellStatus(ctx, second).error().Text(), "rpc timeout");

  // Bytes that are not a torrent are taken, but no job shows for them.
  const std::string junk = engine.AddTorrent(ctx, Base64("not a torrent"), {}).value();
  // The add succeeded and handed out a GID, yet TellStatus fails, because only readable torrents
  // leave a job behind.
  EXPECT_FALSE(engine.TellStatus(ctx, junk));

  const std::vector<FakeEngine::Call> want = {
      {Op::kAddTorrent, ""},
      {Op::kTellStatus, first},
      {Op::kTellStatus, first},
      {Op::kUnpause, first},
      {Op::kTellStatus, first},
      {Op::kPause, first},
      {Op::kTellStatus, first},
      {Op::kForceRemove, first},
      {Op::kTellStatus, first},
      {Op::kAddTorrent, ""},
      {Op::kTellStatus, FakeEngine::Gid(2)},
      {Op::kAddTorrent, ""},
      {Op::kTellStatus, second},
      {Op::kAddTorrent, ""},
      {Op::kTellStatus, junk},
  };
  EXPECT_EQ(engine.Calls(), want);
}

}  // namespace
}  // namespace moxel::testing
