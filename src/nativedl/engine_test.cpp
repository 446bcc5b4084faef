/*
 * Checks the engine's queue order, concurrency limit, job states and session file with no real
 * transfer in most cases. The EngineTest fixture installs a Gate as the run hook, so a started job
 * blocks inside Gate::Run until the test ends it or its context is cancelled. The engine's own
 * threads start and finish jobs, so a test first waits through WaitStarted or WaitState and only
 * then reads the table. Session tests compare what the engine reports with the JSON on disk.
 */
#include "nativedl/engine.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const Context kCtx = Context::Background();

// Stands in for the transfer: a started job waits until the test ends it or the engine stops it.
class Gate {
 public:
  Status Run(const Context& ctx, const std::string& gid) {
    // Registered before mu_ is locked because the callback locks it too. Taking the lock before
    // notifying keeps a cancellation from slipping in between the predicate's check and the sleep,
    // which would lose the wake-up and hang the job.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Start order is kept here, so a test can ask which job came second. The notify below wakes
    // WaitStarted.
    started_.push_back(gid);
    cv_.notify_all();
    cv_.wait(lock, [&] { return ctx.Done() || results_.contains(gid) || all_ok_; });
    // Cancellation is checked first, so a stopped job returns the context's error even if a result
    // was also set.
    if (ctx.Done()) return ctx.Err();
    // A result given for this GID wins over EndAll. Past this line the wait's predicate guarantees
    // an entry, so at() cannot throw.
    if (all_ok_ && !results_.contains(gid)) return {};
    return results_.at(gid);
  }
  void End(const std::string& gid, Status result = {}) {
    std::lock_guard lock(mu_);
    // The result stays stored, so End may come before the job starts, and a job started again with
    // the same GID would end at once.
    results_.insert_or_assign(gid, std::move(result));
    cv_.notify_all();
  }
  void EndAll() {
    std::lock_guard lock(mu_);
    all_ok_ = true;
    cv_.notify_all();
  }
  // Counts every start since the gate was made, not the jobs running now; a job that starts twice
  // counts twice. Gives up with false after 20 seconds.
  bool WaitStarted(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= count; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, Status> results_;
  bool all_ok_ = false;
};

class EngineTest : public moxel::testing::TempDirTest {
 protected:
  Options Opts(int max_concurrent = 0) {
    Options o;
    o.Dir = (tmp_ / "tmp").string();
    // The session has a folder of its own, so a test can list it and find stray files. Tests that
    // plant a session create the folder first.
    o.SessionFile = (tmp_ / "data" / "native-session.json").string();
    o.MaxConcurrent = max_concurrent;
    o.RunHook = [this](const Context& ctx, const std::string& gid, const std::string&) {
      return gate_.Run(ctx, gid);
    };
    return o;
  }
  std::unique_ptr<Engine> Make(Options o) {
    auto engine = Engine::New(std::move(o));
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().Text());
    return std::move(*engine);
  }
  // All jobs share one link and are told apart by GID alone. EXPECT is used because ASSERT needs a
  // function returning void.
  std::string Add(Engine& e, const aria2::OptionMap& opts = {}) {
    auto gid = e.AddURI(kCtx, "http://example.com/f", opts);
    EXPECT_TRUE(gid.has_value());
    return gid.value_or("");
  }
  // Waits until the job reaches the state; the engine's own threads move it.
  bool WaitState(Engine& e, const std::string& gid, std::string_view state) {
    // Polls every 5 ms, so a state the job only passes through can be missed; wait for one in
    // which it stays put.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      auto st = e.TellStatus(kCtx, gid);
      if (st && st->Status == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  Json ReadSession() {
    auto doc = ParseJson(moxel::testing::ReadBytes(tmp_ / "data" / "native-session.json"));
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(Json());
  }

  // The run hook reaches this through the fixture. Engines are locals of the test body, so they
  // are destroyed before the gate goes away.
  Gate gate_;
};

TEST(WindowTest, Table) {
  const std::vector<int> list = {1, 2, 3, 4};
  struct Case {
    int offset, count;
    // A negative offset counts as 0, a negative count means up to the end, and both are cut to the
    // list: offset 2 with count 99 gives {3, 4}, and offset 4 is already past the last index.
    std::vector<int> want;
  } cases[] = {
      {-2, 2, {1, 2}}, {4, 1, {}}, {9, -1, {}},          {1, -1, {2, 3, 4}},
      {2, 99, {3, 4}}, {0, 0, {}}, {0, 4, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "," << c.count);
    EXPECT_EQ(aria2::Window(list, c.offset, c.count), c.want);
  }
}

TEST_F(EngineTest, NewNeedsDir) {
  auto engine = Engine::New(Options{});
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().Text(), "nativedl: Dir vazio");
}

TEST_F(EngineTest, UnknownGidFailsEverywhere) {
  auto e = Make(Opts());
  const std::string gid = "0123456789abcdef";
  const std::string want = "GID 0123456789abcdef não encontrado";
  EXPECT_EQ(e->TellStatus(kCtx, gid).error().Text(), want);
  EXPECT_EQ(e->Pause(kCtx, gid).error().Text(), want);
  EXPECT_EQ(e->Unpause(kCtx, gid).error().Text(), want);
  EXPECT_EQ(e->Remove(kCtx, gid).error().Text(), want);
  EXPECT_EQ(e->ForceRemove(kCtx, gid).error().Text(), want);
  EXPECT_EQ(e->ChangeOption(kCtx, gid, {{"out", "x"}}).error().Text(), want);
  EXPECT_FALSE(e->Has(gid));
}

TEST_F(EngineTest, PauseOptionOnlyExactTrue) {
  auto e = Make(Opts(1));
  // Holds the only slot, so the unpaused jobs below stay "waiting" instead of turning "active"
  // before they are read.
  const std::string blocker = Add(*e);
  ASSERT_TRUE(WaitState(*e, blocker, "active"));
  struct Case {
    std::string value, want;
  } cases[] = {{"true", "paused"}, {"TRUE", "waiting"}, {"1", "waiting"}, {"", "waiting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string gid = Add(*e, {{"pause", c.value}});
    EXPECT_EQ(e->TellStatus(kCtx, gid)->Status, c.want);
    EXPECT_EQ(gid.size(), 16u);
    EXPECT_EQ(gid.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(EngineTest, LinkForms) {
  auto e = Make(Opts(1));
  auto ftp = e->AddURI(kCtx, "ftp://x", {});
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Text(), "endereço não suportado: ftp://x/");
  auto signed_link = e->AddURI(kCtx, "ftp://u:secret@x/f?token=abc", {});
  ASSERT_FALSE(signed_link.has_value());
  // User, password and query are gone from the message, so showing or logging it does not reveal
  // them.
  EXPECT_EQ(signed_link.error().Text(), "endereço não suportado: ftp://x/f?[redacted]");
  // A refused link must leave no job behind.
  auto waiting = e->TellWaiting(kCtx, 0, -1);
  EXPECT_TRUE(waiting->empty());

  // Blanks and capitals in the scheme are accepted, yet the session keeps the link exactly as
  // given. Adding it paused keeps it from starting.
  auto gid = e->AddURI(kCtx, "  HTTPS://Example.com/A", {{"pause", "true"}});
  ASSERT_TRUE(gid.has_value());
  ASSERT_TRUE(e->SaveSession(kCtx).has_value());
  const Json doc = ReadSession();
  EXPECT_EQ(doc["jobs"][0]["uri"], "  HTTPS://Example.com/A");
  for (const char* link : {"magnet:?xt=urn:btih:abc", "smb://host/share/f", "http://a/b"}) {
    EXPECT_TRUE(e->AddURI(kCtx, link, {{"pause", "true"}}).has_value()) << link;
  }
}

TEST_F(EngineTest, DefaultConcurrencyRunsThreeThenTheFourth) {
  auto e = Make(Opts(0));
  std::vector<std::string> gids;
  for (int i = 0; i < 4; ++i) gids.push_back(Add(*e));
  ASSERT_TRUE(gate_.WaitStarted(3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitState(*e, gids[i], "active"));
  EXPECT_EQ(e->TellStatus(kCtx, gids[3])->Status, "waiting");
  EXPECT_EQ(gate_.Started().size(), 3u);

  // Ending the second job rather than the first shows that whichever slot frees up admits the next
  // waiting job.
  gate_.End(gids[1]);
  ASSERT_TRUE(gate_.WaitStarted(4));
  EXPECT_EQ(gate_.Started()[3], gids[3]);
  EXPECT_TRUE(WaitState(*e, gids[1], "complete"));
  EXPECT_TRUE(WaitState(*e, gids[3], "active"));
}

TEST_F(EngineTest, PauseAndUnpauseKeepQueuePlace) {
  auto e = Make(Opts(1));
  const std::string a = Add(*e);
  ASSERT_TRUE(WaitState(*e, a, "active"));
  const std::string b = Add(*e);
  const std::string c = Add(*e);
  // b is paused before d is added and resumed after it. Going to the back of the queue would give
  // c, d, b; keeping its place gives b, c, d. The active a is not part of the waiting list.
  ASSERT_TRUE(e->Pause(kCtx, b).has_value());
  const std::string d = Add(*e);
  ASSERT_TRUE(e->Unpause(kCtx, b).has_value());
  auto waiting = e->TellWaiting(kCtx, 0, -1);
  std::vector<std::string> order;
  for (const auto& st : *waiting) order.push_back(st.GID);
  EXPECT_THAT(order, ElementsAre(b, c, d));

  // Pausing the active job stops it and lets the next one in.
  ASSERT_TRUE(e->Pause(kCtx, a).has_value());
  ASSERT_TRUE(gate_.WaitStarted(2));
  EXPECT_EQ(gate_.Started()[1], b);
  // The cancelled gate returns the context's error, but a pause must not end up as "error".
  EXPECT_EQ(e->TellStatus(kCtx, a)->Status, "paused");
  EXPECT_EQ(e->Pause(kCtx, a).error().Text(),
            fmt::format("GID {} não pode ser pausado (paused)", a));
  EXPECT_EQ(e->Unpause(kCtx, c).error().Text(),
            fmt::format("GID {} não está pausado (waiting)", c));
}

TEST_F(EngineTest, GlobalStatCounts) {
  auto e = Make(Opts(3));
  const std::string done1 = Add(*e);
  const std::string done2 = Add(*e);
  ASSERT_TRUE(gate_.WaitStarted(2));
  gate_.End(done1);
  gate_.End(done2);
  ASSERT_TRUE(WaitState(*e, done1, "complete"));
  ASSERT_TRUE(WaitState(*e, done2, "complete"));
  const std::string active = Add(*e);
  ASSERT_TRUE(WaitState(*e, active, "active"));
  // A paused job is counted under NumWaiting, which is why that is 1 with nothing else queued.
  Add(*e, {{"pause", "true"}});
  auto stat = e->GetGlobalStat(kCtx);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->NumActive, 1);
  EXPECT_EQ(stat->NumWaiting, 1);
  EXPECT_EQ(stat->NumStopped, 2);
  EXPECT_EQ(stat->UploadSpeed, 0);
}

TEST_F(EngineTest, RemoveTwiceAndErrorsAreFinal) {
  auto e = Make(Opts(2));
  const std::string a = Add(*e);
  const std::string b = Add(*e);
  ASSERT_TRUE(WaitState(*e, a, "active"));
  // The job is still blocked in the gate here; "removed" must show at once and stay final, so a
  // second removal fails.
  ASSERT_TRUE(e->Remove(kCtx, a).has_value());
  EXPECT_EQ(e->TellStatus(kCtx, a)->Status, "removed");
  EXPECT_EQ(e->Remove(kCtx, a).error().Text(), fmt::format("GID {} já terminou (removed)", a));
  EXPECT_EQ(e->ForceRemove(kCtx, a).error().Text(), fmt::format("GID {} já terminou (removed)", a));

  ASSERT_TRUE(WaitState(*e, b, "active"));
  gate_.End(b, Fail("boom"));
  ASSERT_TRUE(WaitState(*e, b, "error"));
  EXPECT_EQ(e->TellStatus(kCtx, b)->ErrorMessage, "boom");
  auto stopped = e->TellStopped(kCtx, 0, -1);
  ASSERT_EQ(stopped->size(), 2u);
  EXPECT_EQ((*stopped)[0].GID, b);  // newest first
  EXPECT_EQ((*stopped)[1].GID, a);
  EXPECT_EQ(gate_.Started().size(), 2u);  // the failed job is not restarted
}

TEST_F(EngineTest, SessionRestoresActiveAsWaitingWithOrderAndOptions) {
  fs::create_directories(tmp_ / "data");
  // The order names ffffffffffffffff, which has no job, and leaves out the finished
  // dddddddddddddddd. The paused c stands ahead of a, so with one slot a must be the first to
  // start.
  moxel::testing::WriteBytes(tmp_ / "data" / "native-session.json", R"({
    "order": ["cccccccccccccccc", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "ffffffffffffffff"],
    "jobs": [
      {"gid": "aaaaaaaaaaaaaaaa", "uri": "http://h/a", "status": "active",
       "opts": {"out": "a.bin", "header": "Cookie: x=1"}, "completed": 10},
      {"gid": "bbbbbbbbbbbbbbbb", "uri": "http://h/b", "status": "waiting"},
      {"gid": "cccccccccccccccc", "uri": "http://h/c", "status": "paused"},
      {"gid": "dddddddddddddddd", "uri": "http://h/d", "status": "complete", "stopped_seq": 7}
    ]})");
  auto e = Make(Opts(1));
  ASSERT_TRUE(gate_.WaitStarted(1));
  EXPECT_EQ(gate_.Started()[0], "aaaaaaaaaaaaaaaa");
  auto waiting = e->TellWaiting(kCtx, 0, -1);
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].GID, "cccccccccccccccc");
  EXPECT_EQ((*waiting)[1].GID, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(e->TellStatus(kCtx, "aaaaaaaaaaaaaaaa")->CompletedLength, 10);
  EXPECT_EQ(e->TellStopped(kCtx, 0, -1)->at(0).GID, "dddddddddddddddd");

  ASSERT_TRUE(e->Close().has_value());
  const Json doc = ReadSession();
  // The GID without a job has been dropped, and the finished job does not enter the order.
  EXPECT_EQ(doc["order"], Json({"cccccccccccccccc", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}));
  bool found = false;
  for (const Json& job : doc["jobs"]) {
    if (job["gid"] != "aaaaaaaaaaaaaaaa") continue;
    found = true;
    EXPECT_EQ(job["status"], "waiting");
    EXPECT_EQ(job["opts"]["out"], "a.bin");
    EXPECT_EQ(job["opts"]["header"], "Cookie: x=1");
  }
  EXPECT_TRUE(found);
  // Saved options can hold cookies, so only the owner may read the file.
  EXPECT_EQ(moxel::testing::FileMode(tmp_ / "data" / "native-session.json"), 0600);
}

TEST_F(EngineTest, SavingDropsFinishedJobsBeyondTwoHundred) {
  // Set before the engine exists, so each job ends as soon as it starts.
  gate_.EndAll();
  auto e = Make(Opts(3));
  std::vector<std::string> gids;
  for (int i = 0; i < 201; ++i) {
    gids.push_back(Add(*e));
    // Waiting for each job before adding the next makes the finishing order equal the adding
    // order, so gids[0] is the oldest.
    ASSERT_TRUE(WaitState(*e, gids.back(), "complete"));
  }
  EXPECT_EQ(e->TellStopped(kCtx, 0, -1)->size(), 201u);
  // Finishing alone trimmed nothing: 201 jobs were still listed. The save drops the oldest from
  // memory as well as from the file, leaving gids[1] to gids[200].
  ASSERT_TRUE(e->SaveSession(kCtx).has_value());
  auto stopped = e->TellStopped(kCtx, 0, -1);
  ASSERT_EQ(stopped->size(), 200u);
  EXPECT_EQ(stopped->front().GID, gids.back());
  EXPECT_EQ(stopped->back().GID, gids[1]);
  EXPECT_FALSE(e->Has(gids[0]));
  const Json doc = ReadSession();
  EXPECT_EQ(doc["jobs"].size(), 200u);
  // With no unfinished job left, the order reads as null rather than as an empty list.
  EXPECT_TRUE(doc["order"].is_null());
}

TEST_F(EngineTest, BrokenSessionIsLoggedAndIgnored) {
  fs::create_directories(tmp_ / "data");
  moxel::testing::WriteBytes(tmp_ / "data" / "native-session.json", "Cookie: secret=1 {not json");
  ::testing::internal::CaptureStderr();
  // The session is read while the engine is being made, so stderr is captured around this call.
  // The log must not quote the file, whose text may contain cookies.
  auto e = Make(Opts());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("nativedl: sessão ignorada: "));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("secret")));
  EXPECT_TRUE(e->TellWaiting(kCtx, 0, -1)->empty());
  EXPECT_TRUE(e->Ping(kCtx).has_value());
}

TEST_F(EngineTest, ConcurrentSavesNeverTearTheFile) {
  auto e = Make(Opts(2));
  std::vector<std::string> gids;
  for (int i = 0; i < 6; ++i) gids.push_back(Add(*e, {{"header", "Cookie: k=v"}}));
  // Puts a complete file in place before the reader starts parsing.
  ASSERT_TRUE(e->SaveSession(kCtx).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = moxel::testing::ReadBytes(tmp_ / "data" / "native-session.json");
      if (!ParseJson(text)) ++bad;
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Threads overlap on the same jobs: thread 0 at step 1 and thread 1 at step 0 both pick
        // gids[1].
        const std::string& gid = gids[static_cast<size_t>((t + i) % 6)];
        // Results are ignored because another thread may already have paused or resumed the job,
        // which makes the call fail.
        if (i % 3 == 0) (void)e->Pause(kCtx, gid);
        if (i % 3 == 1) (void)e->Unpause(kCtx, gid);
        EXPECT_TRUE(e->SaveSession(kCtx).has_value());
      }
    });
  }
  for (auto& t : savers) t.join();
  ASSERT_TRUE(e->Remove(kCtx, gids[0]).has_value());
  ASSERT_TRUE(e->SaveSession(kCtx).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);

  const Json doc = ReadSession();
  std::map<std::string, std::string> in_file;
  for (const Json& job : doc["jobs"]) in_file[job["gid"]] = job["status"];
  // The last save must match memory for all six jobs, including the removed one, which is still
  // written with its final status.
  for (const std::string& gid : gids) {
    EXPECT_EQ(in_file[gid], e->TellStatus(kCtx, gid)->Status) << gid;
  }
  // A temporary file left over from a save would show up here.
  for (const auto& entry : fs::directory_iterator(tmp_ / "data")) {
    EXPECT_EQ(entry.path().filename(), "native-session.json");
  }
}

TEST_F(EngineTest, CloseKeepsActiveJobsAsWaiting) {
  auto e = Make(Opts(1));
  const std::string a = Add(*e);
  const std::string b = Add(*e);
  ASSERT_TRUE(WaitState(*e, a, "active"));
  ASSERT_TRUE(e->Close().has_value());
  // After Close new work is refused, while TellStatus below still answers from the table.
  EXPECT_EQ(e->Ping(kCtx).error().Text(), "nativedl: motor fechado");
  EXPECT_EQ(e->AddURI(kCtx, "http://x/y", {}).error().Text(), "nativedl: motor fechado");
  EXPECT_TRUE(e->Close().has_value());
  const Json doc = ReadSession();
  // The interrupted job keeps its place ahead of b, so it comes first after a restart.
  EXPECT_EQ(doc["order"], Json({a, b}));
  for (const Json& job : doc["jobs"]) EXPECT_EQ(job["status"], "waiting");
  EXPECT_EQ(e->TellStatus(kCtx, a)->Status, "waiting");
}

TEST_F(EngineTest, SeamsFailPlainly) {
  Options o = Opts(3);
  // Without the hook the engine's real run path is taken. Opts sets no Smb layer, so the link is
  // accepted when added and the job fails only once it runs.
  o.RunHook = nullptr;
  auto e = Make(std::move(o));
  const std::string smb = *e->AddURI(kCtx, "SMB://host/share/f", {});
  ASSERT_TRUE(WaitState(*e, smb, "error")) << smb;
  EXPECT_FALSE(e->TellStatus(kCtx, smb)->ErrorMessage.empty());
}

}  // namespace
}  // namespace moxel::nativedl
