// A torrent run waits on its client's alerts: it learns of its torrent's end as soon as the library
// posts it, and of its context's end at once, not at its next progress sample. The progress
// interval is made an hour long, so a run can only come back through those wake-ups. A full disk
// is news too. And a run ends only once the library let go of its torrent's storage.
#include <sys/mount.h>

#include <condition_variable>
#include <future>
#include <libtorrent/torrent_info.hpp>
#include <mutex>

#include "nativedl/bt_session.h"
#include "nativedl/bt_test_support.h"
#include "testing/eventually.h"
#include "testing/private_mount.h"

namespace moxel::nativedl::bttest {
namespace {

constexpr auto kNoSample = std::chrono::hours(1);
// Only bounds a broken run, so that it fails instead of hanging the test binary.
constexpr auto kGuard = std::chrono::seconds(120);

// One torrent run on a shared client, with the job's fields a run fills, and a way to wait until
// it has reached its download (its total set).
class TorrentRun {
 public:
  TorrentRun(BtClient& client, const Options& opts, const fs::path& meta, const fs::path& folder,
             std::set<int64_t> selected) {
    env_.client = &client;
    env_.opts = &opts;
    env_.bt = std::make_shared<BtPart>();
    env_.bt->selected = std::move(selected);
    env_.folder = folder.string();
    env_.meta_path = meta.string();
    env_.done_bytes = &done_;
    env_.conns = &conns_;
    env_.job_opts = &job_opts_;
    env_.job_total = &total_;
    env_.removed = [] { return false; };
    env_.locked = [this](const std::function<void()>& fn) {
      {
        std::lock_guard lock(mu_);
        fn();
      }
      cv_.notify_all();
    };
  }

  std::future<Status> Start(const Context& ctx) {
    return std::async(std::launch::async, [this, ctx] { return RunBt(env_, ctx); });
  }
  // True once the run has set its total, which it does right before following the download.
  bool WaitForDownload() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return total_ >= 0; });
  }
  int64_t done() const { return done_.load(); }

 private:
  BtEnv env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> done_{0};
  std::atomic<int32_t> conns_{0};
  aria2::OptionMap job_opts_;
  int64_t total_ = -1;
};

class BtWakeTest : public BtTest {
 protected:
  std::shared_ptr<BtClient> Client(const Options& o) {
    auto client = BtClient::New(o);
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    if (!client) return nullptr;
    (*client)->impl().progress_every = kNoSample;
    return *client;
  }
  fs::path SaveMeta(const Fixture& t, const std::string& name) {
    const fs::path path = tmp_ / (name + ".torrent");
    WriteBytes(path, t.bytes);
    return path;
  }
};

struct Wanted {
  Fixture torrent;
  std::set<int64_t> selected;  // empty: every file
};

TEST_F(BtWakeTest, FinishedTorrentsEndTheirRunsWithoutAProgressSample) {
  const Fixture single = Make({{"One.bin", Content(3 * kMiB, 5)}});
  const Fixture pack = Pack();
  const Fixture other = Make({{"Other/c.bin", Content(kMiB + 17, 7)}});
  struct Case {
    std::string name;
    std::vector<Wanted> runs;  // all on one client, at the same time
  };
  const std::vector<Case> cases = {
      {"one run, every file", {{single, {}}}},
      {"one run, one file chosen", {{pack, {2}}}},
      {"two runs on one client", {{single, {}}, {other, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BtSeeder seeder;
    Options o = Opts();
    o.BitTorrent.peers = {seeder.Address()};
    auto client = Client(o);
    ASSERT_NE(client, nullptr);
    std::vector<std::unique_ptr<TorrentRun>> runs;
    std::vector<std::future<Status>> outcomes;
    const Context ctx = Context::WithTimeout(kCtx, kGuard);
    for (size_t i = 0; i < c.runs.size(); ++i) {
      const Wanted& w = c.runs[i];
      ASSERT_TRUE(seeder.Seed(w.torrent.bytes, w.torrent.files).has_value());
      const fs::path folder = tmp_ / fmt::format("{}-{}", c.name, i);
      runs.push_back(std::make_unique<TorrentRun>(
          *client, o, SaveMeta(w.torrent, fmt::format("t{}", i)), folder, w.selected));
    }
    for (auto& run : runs) outcomes.push_back(run->Start(ctx));
    for (size_t i = 0; i < runs.size(); ++i) {
      const Status st = outcomes[i].get();
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const Wanted& w = c.runs[i];
      const fs::path folder = tmp_ / fmt::format("{}-{}", c.name, i);
      int64_t wanted = 0;
      for (size_t f = 0; f < w.torrent.files.size(); ++f) {
        const int64_t number = static_cast<int64_t>(f) + 1;
        if (!w.selected.empty() && !w.selected.contains(number)) continue;
        const TorrentFileSpec& spec = w.torrent.files[f];
        EXPECT_EQ(ReadBytes(folder / spec.path), spec.content) << spec.path;
        wanted += std::ssize(spec.content);
      }
      EXPECT_EQ(runs[i]->done(), wanted);
    }
    // Every wait ended on news of its torrent (or the run's own end), none on the interval.
    const BtClient::Impl& impl = client->impl();
    EXPECT_EQ(impl.wakes_by_interval.load(), 0);
    EXPECT_GE(impl.wakes_by_news.load(), std::ssize(c.runs));
  }
}

TEST_F(BtWakeTest, CancelEndsARunWaitingForItsTorrent) {
  // No peer ever comes: the run waits for news that never arrives.
  const Fixture t = Make({{"Lonely.bin", Content(kMiB, 9)}});
  struct Case {
    std::string name;
    bool cancel_parent;
  };
  for (const Case& c : {Case{"the run's context", false}, Case{"its parent", true}}) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    auto client = Client(o);
    ASSERT_NE(client, nullptr);
    const Context parent = Context::WithCancel(kCtx);
    const Context ctx = Context::WithCancel(parent);
    TorrentRun run(*client, o, SaveMeta(t, "lonely"), tmp_ / c.name, {});
    std::future<Status> outcome = run.Start(ctx);
    ASSERT_TRUE(run.WaitForDownload());
    (c.cancel_parent ? parent : ctx).Cancel();
    const Status st = outcome.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "context canceled");
    EXPECT_EQ(client->impl().wakes_by_interval.load(), 0);
  }
}

TEST_F(BtWakeTest, ARunEndsOnlyOnceTheLibraryLetGoOfItsStorage) {
  // A throttled seeder keeps blocks coming when the run is cancelled: the torrent leaves the
  // client's list at once, but the library holds its storage until its last disk jobs are
  // answered, and writes the part file a last time then. The run must outlast that.
  const Fixture slow = Make({{"Slow.bin", Content(4 * kMiB, 6)}});
  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(slow.bytes, slow.files, {.upload_limit = 256 << 10}).has_value());
  Options o = Opts();
  o.BitTorrent.peers = {seeder.Address()};
  auto client = Client(o);
  ASSERT_NE(client, nullptr);
  const fs::path folder = tmp_ / "slow";
  const Context ctx = Context::WithCancel(kCtx);
  TorrentRun run(*client, o, SaveMeta(slow, "slow"), folder, {});
  std::future<Status> outcome = run.Start(ctx);
  ASSERT_TRUE(run.WaitForDownload());
  ASSERT_TRUE(moxel::testing::Eventually([&] {
    std::error_code ec;
    return fs::file_size(folder / "Slow.bin", ec) > 0 && !ec;
  })) << "no block arrived";
  ctx.Cancel();
  EXPECT_FALSE(outcome.get().has_value());
  const lt::torrent_info info(lt::span<char const>(slow.bytes.data(), std::ssize(slow.bytes)),
                              lt::from_span);
  EXPECT_TRUE(client->impl().storages->AwaitGone(info.info_hashes().get_best(),
                                                 std::chrono::milliseconds(0)));
}

TEST_F(BtWakeTest, FullDiskEndsTheRunOnTheLibrarysNews) {
  // Before any thread exists: a private mount namespace holds a 2 MiB file system.
  const fs::path full = tmp_ / "full";
  fs::create_directories(full);
  if (const std::string why = moxel::testing::PrivateTmpfs(full, "2m"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  {
    const Fixture big = Make({{"Big.iso", Content(8 * kMiB, 4)}});
    BtSeeder seeder;
    ASSERT_TRUE(seeder.Seed(big.bytes, big.files).has_value());
    Options o = Opts();
    o.BitTorrent.peers = {seeder.Address()};
    auto client = Client(o);
    ASSERT_NE(client, nullptr);
    TorrentRun run(*client, o, SaveMeta(big, "big"), full, {});
    const Status st = run.Start(Context::WithTimeout(kCtx, kGuard)).get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "torrent: Big.iso: No space left on device");
    EXPECT_EQ(client->impl().wakes_by_interval.load(), 0);
  }
  ::umount2(full.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace moxel::nativedl::bttest
