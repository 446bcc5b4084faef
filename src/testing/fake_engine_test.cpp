#include "testing/fake_engine.h"

#include <gtest/gtest.h>

#include <thread>

namespace moxel::testing {
namespace {

using aria2::DownloadStatus;
using Op = FakeEngine::Op;

DownloadStatus Job(const std::string& gid, std::string_view state, int64_t speed = 0) {
  DownloadStatus s;
  s.GID = gid;
  s.Status = std::string(state);
  s.DownloadSpeed = speed;
  return s;
}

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
    EXPECT_TRUE(engine.TellActive(ctx).has_value());
  });

  auto first = engine.AddURI(ctx, "https://a.test/x.sfc", {{"dir", "/tmp/d"}, {"out", "x.sfc"}});
  engine.FailNext(Op::kAddURI, Error("engine refused"));
  auto refused = engine.AddURI(ctx, "https://a.test/bad", {});
  auto second = engine.AddTorrent(ctx, "ZDg6", {{"bt-save-metadata", "true"}});

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "0000000000000001");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "engine refused");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, FakeEngine::Gid(2));
  EXPECT_EQ(seen_in_hook, (std::vector<std::string>{*first, *second}));

  const auto added = engine.AddedJobs();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].uri, "https://a.test/x.sfc");
  EXPECT_EQ(added[0].options, (aria2::OptionMap{{"dir", "/tmp/d"}, {"out", "x.sfc"}}));
  EXPECT_EQ(added[1].gid, "");
  EXPECT_EQ(added[1].uri, "https://a.test/bad");
  EXPECT_TRUE(added[2].torrent);
  EXPECT_TRUE(engine.WaitForAdded(3));

  // The failure was one-shot; a standing one holds until cleared.
  engine.SetError(Op::kAddURI, Error("down"));
  EXPECT_FALSE(engine.AddURI(ctx, "u", {}).has_value());
  EXPECT_FALSE(engine.AddURI(ctx, "u", {}).has_value());
  engine.SetError(Op::kAddURI, std::nullopt);
  EXPECT_EQ(engine.AddURI(ctx, "u", {}).value_or(""), FakeEngine::Gid(3));
}

TEST(FakeEngineTest, PassesPlayInOrderAndTheLastOneStays) {
  FakeEngine engine;
  const Context ctx = Context::Background();
  const std::string a = FakeEngine::Gid(1), b = FakeEngine::Gid(2), c = FakeEngine::Gid(3);

  // Before any pass everything is empty.
  EXPECT_TRUE(engine.TellActive(ctx).value().empty());

  engine.AddPass({.active = FakeEngine::StatusList{Job(a, "active", 100), Job(b, "active", 50)},
                  .waiting = FakeEngine::StatusList{Job(c, "waiting")}});
  engine.AddPass({.active = Fail("connection refused")});
  engine.AddPass(
      {.stopped = FakeEngine::StatusList{Job(a, "complete"), Job(b, "error"), Job(c, "removed")}});

  EXPECT_EQ(Gids(engine.TellActive(ctx)), (std::vector<std::string>{a, b}));
  EXPECT_EQ(Gids(engine.TellWaiting(ctx, 0, 100)), (std::vector<std::string>{c}));
  auto stat = engine.GetGlobalStat(ctx);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->DownloadSpeed, 150);
  EXPECT_EQ(stat->NumActive, 2);
  EXPECT_EQ(stat->NumWaiting, 1);
  EXPECT_EQ(engine.TellStatus(ctx, c).value().Status, "waiting");

  auto failed = engine.TellActive(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "connection refused");

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_TRUE(engine.TellActive(ctx).value().empty());
    EXPECT_EQ(Gids(engine.TellStopped(ctx, 1, 1)), (std::vector<std::string>{b}));
    EXPECT_EQ(Gids(engine.TellStopped(ctx, 0, 500)), (std::vector<std::string>{a, b, c}));
  }
  EXPECT_EQ(engine.PassesStarted(), 5u);
  EXPECT_TRUE(engine.WaitForPasses(5));
}

TEST(FakeEngineTest, StatusAnswersAndJobCalls) {
  FakeEngine engine;
  const Context ctx = Context::Background();
  const std::string known = *engine.AddURI(ctx, "u", {});
  const std::string scripted = "00000000000000aa";
  const std::string unknown = "00000000000000ff";

  DownloadStatus done = Job(scripted, "complete");
  done.TotalLength = 42;
  engine.SetStatus(scripted, done);
  engine.SetStatus(known, Fail("rpc timeout"));

  EXPECT_EQ(engine.TellStatus(ctx, scripted).value().TotalLength, 42);
  EXPECT_EQ(engine.TellStatus(ctx, known).error().Text(), "rpc timeout");
  EXPECT_EQ(engine.TellStatus(ctx, unknown).error().Text(), "GID 00000000000000ff is not found");

  EXPECT_TRUE(engine.Pause(ctx, known).has_value());
  EXPECT_TRUE(engine.Unpause(ctx, scripted).has_value());
  EXPECT_FALSE(engine.Remove(ctx, unknown).has_value());
  engine.SetError(Op::kPause, Error("cannot pause"));
  EXPECT_EQ(engine.Pause(ctx, known).error().Text(), "cannot pause");
  EXPECT_TRUE(engine.ForceRemove(ctx, known).has_value());

  const std::vector<FakeEngine::Call> want = {
      {Op::kAddURI, ""},          {Op::kTellStatus, scripted}, {Op::kTellStatus, known},
      {Op::kTellStatus, unknown}, {Op::kPause, known},         {Op::kUnpause, scripted},
      {Op::kRemove, unknown},     {Op::kPause, known},         {Op::kForceRemove, known},
  };
  EXPECT_EQ(engine.Calls(), want);
}

TEST(FakeEngineTest, WaitForAddedSeesAnotherThread) {
  FakeEngine engine;
  std::jthread adder([&] {
    for (int i = 0; i < 3; ++i) (void)engine.AddURI(Context::Background(), "u", {});
  });
  EXPECT_TRUE(engine.WaitForAdded(3));
  EXPECT_EQ(engine.AddedJobs().size(), 3u);
}

}  // namespace
}  // namespace moxel::testing
