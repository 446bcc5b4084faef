// The queue end to end: the real database file, the real resolver and the program's own download
// engine fetching from a loopback file server (and torrents from a loopback seeder), with the poll
// loop running on short intervals. Only the address checks are widened, and only in this test: the
// resolver's guard takes the test-only loopback allowance, the engine may connect to 127.0.0.1
// alone, and its BitTorrent client has every discovery service off and loopback allowed.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/json.h"
#include "base/process.h"
#include "db/db_test_fixture.h"
#include "importer/manifest.h"
#include "importer/manifest_json.h"
#include "megacrypt/megacrypt.h"
#include "nativedl/engine.h"
#include "queue/manager.h"
#include "queue/zip_test_helpers.h"
#include "resolver/gdrive.h"
#include "resolver/link_resolver.h"
#include "resolver/mega.h"
#include "social/extrator.h"
#include "testing/bt_seeder.h"
#include "testing/fake_drive.h"
#include "testing/fake_http_server.h"
#include "testing/fake_queue_artwork.h"
#include "testing/fake_romm.h"
#include "testing/fake_share_ops.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"
#include "testing/make_torrent.h"
#include "testing/mega_fixture.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "testing/system_tools.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeHttpServer;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;
using moxel::testing::ServedFile;
using moxel::testing::ServedFileStats;
using std::chrono::milliseconds;

// Long enough that only a broken test reaches it; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(60);
// Serves as each of the manager's poll intervals and as the folder cache's lifetime, so waiting
// for several passes costs a fraction of a second.
constexpr milliseconds kPollEvery(10);
constexpr int64_t kKiB = 1024;

// For calls made by the tests themselves. It is never cancelled; the manager's loop runs under the
// fixture's run_ctx_ instead.
const Context kCtx = Context::Background();

constexpr std::string_view kWebPageMessage =
    "o servidor mandou uma página da web no lugar do arquivo. O link pode ter expirado ou exigir "
    "login.";

// Repeatable pseudo-random bytes: the same size and seed give the same text, so a file can be
// compared with what was served without storing it. The top byte of each state is taken because
// the low bits of such a generator repeat after a short cycle. Unsigned arithmetic wraps, so
// overflow is well defined.
std::string Content(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The engine may reach the test server on 127.0.0.1 and nothing else.
Status LoopbackOnly(const http::IpAddress& ip) {
  if (ip.Unmap().ToString() == "127.0.0.1") return {};
  return Fail(fmt::format("endereço interno bloqueado: {}", ip.ToString()));
}

// The states in which a test stops waiting. "paused" and "awaiting_selection" are not among them,
// since a download can go on from there.
bool IsFinal(const db::Download& row) {
  return row.Status == "completed" || row.Status == "error" || row.Status == "cancelled";
}

// Reads the event feed on a thread of its own for the whole test, so the bounded channel never
// fills up with the poll loop's "global_stat" events and drops the ones under test.
class EventLog {
 public:
  // The thread starts inside the initialiser list. That is sound because reader_ is the last
  // member, so the mutex, the condition variable and the list already exist when Read first uses
  // them.
  explicit EventLog(EventChannel& channel)
      : ctx_(Context::WithCancel(Context::Background())),
        reader_([this, &channel] { Read(channel); }) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // Cancelling makes the blocked Pop return, which lets the thread finish; joining first would
  // wait forever. The channel belongs to the manager, so the log has to go before the manager
  // does.
  ~EventLog() {
    ctx_.Cancel();
    reader_.join();
  }

  // Returns a copy, so callers can walk the list without holding the lock while new events keep
  // arriving.
  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Of(int64_t id) const {
    std::vector<Event> out;
    // Moves out of the temporary copy made by All, not out of the log. The order of arrival is
    // kept, which the order checks depend on.
    for (Event& e : All()) {
      if (e.download_id == id) out.push_back(std::move(e));
    }
    return out;
  }
  size_t Count(const std::function<bool(const Event&)>& match) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), match));
  }
  // Waits until `n` logged events match; false when that never happens.
  bool WaitForCount(const std::function<bool(const Event&)>& match, size_t n) const {
    std::unique_lock lock(mu_);
    // The predicate runs with the lock held, at once and after each notification, so an event
    // logged before the call counts too. A match function must not call back into this log,
    // because the mutex is not recursive.
    return cv_.wait_for(lock, kPatience, [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), match)) >= n;
    });
  }
  bool WaitFor(const std::function<bool(const Event&)>& match) const {
    return WaitForCount(match, 1);
  }
  // Waits for `passes` more poll passes of the running loop, each known by its "global_stat".
  bool WaitForPolls(size_t passes) const {
    auto is_stat = [](const Event& e) { return e.type == "global_stat"; };
    // Counts from the number logged at the moment of the call. With 7 seen and 3 passes asked for
    // it waits for the tenth, so earlier passes are not credited.
    return WaitForCount(is_stat, Count(is_stat) + passes);
  }

 private:
  void Read(EventChannel& channel) {
    while (true) {
      auto event = channel.Pop(ctx_);
      // An empty result, such as after the destructor's cancel, ends the thread.
      if (!event) return;
      {
        // The lock is released before the notification, so a woken waiter can take it straight
        // away.
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*event));
      }
      cv_.notify_all();
    }
  }

  const Context ctx_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
  std::thread reader_;
};

std::function<bool(const Event&)> EventOf(int64_t id, std::string type) {
  // The id and type are captured by value, so the returned function may outlive the caller's
  // variables.
  return [id, type = std::move(type)](const Event& e) {
    return e.download_id == id && e.type == type;
  };
}

// The position of the first event of that type in the list; the list's size when there is none.
size_t IndexOf(const std::vector<Event>& events, std::string_view type) {
  auto it =
      std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.type == type; });
  return static_cast<size_t>(it - events.begin());
}

// Every regular file below the folder, as paths relative to it.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  // Uses the error code form of the iterator, so a folder that does not exist gives an empty list
  // instead of an exception.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders are left out, so an empty result does not prove an empty folder. Tests that need
    // that ask fs::is_empty or walk the tree themselves.
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory order is unspecified; sorting makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Puts the whole queue together for each test: loopback servers, engine, resolver and manager,
// with the poll loop running from SetUp to TearDown. Derived fixtures change it through Lookup,
// Drive and Customize, which SetUp calls, so whatever those return must be ready before the base
// SetUp runs.
class QueueEndToEndTest : public db::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so it has to be checked
    // here before going on without a database.
    if (HasFatalFailure()) return;
    for (const fs::path& dir : {TempDir(), Root(), Home()}) fs::create_directories(dir);
    config_.TempDir = TempDir().string();
    config_.SetRoot(Root().string());

    nativedl::Options options;
    options.Dir = config_.TempDir;
    // Outside TempDir, which must hold nothing once a download has been placed.
    options.SessionFile = (tmp_ / "engine" / "session.json").string();
    // Needed besides the resolver's guard: the engine makes its own connections and checks the
    // address of each by this rule.
    options.Transport.address_policy = &LoopbackOnly;
    options.BitTorrent.dht = false;
    options.BitTorrent.allow_loopback = true;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    options.BitTorrent.listen_interfaces = "127.0.0.1:0";
    // The saved .torrent of a magnet names no peer: the chosen files' job finds the seeder here.
    options.BitTorrent.peers = {seeder_.Address()};
    auto engine = nativedl::Engine::New(std::move(options));
    // Returns from SetUp with mgr_ still null; TearDown tests its pointers for this case.
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = std::move(*engine);

    // Every name is looked up as 127.0.0.1 (MEGA's web host among them), so no test here ever
    // asks a real name server.
    resolver::NameLookup lookup = Lookup();
    if (!lookup) {
      lookup = [](const std::string&) -> Result<std::vector<http::IpAddress>> {
        return std::vector<http::IpAddress>{*http::IpAddress::Parse("127.0.0.1")};
      };
    }
    resolver::MegaOptions mega_options;
    mega_options.api_base = mega_api_.ApiBase();
    // The MEGA component and the link resolver each get their own guard built on the same lookup,
    // so a name resolves alike in both.
    mega_options.guard = moxel::testing::LoopbackGuard(lookup);
    mega_ = std::make_shared<resolver::Mega>(std::move(mega_options));

    resolver::LinkResolverOptions resolver_options;
    resolver_options.guard = moxel::testing::LoopbackGuard(lookup);
    // The same Mega object stays reachable through mega_, so a test can list a folder with it and
    // then enqueue an address from that list.
    resolver_options.host = resolver::MegaHostSlot(mega_);
    resolver_options.gdrive = Drive();
    auto resolver = std::make_shared<const resolver::LinkResolver>(std::move(resolver_options));

    ManagerDeps deps;
    // The resolver is captured as a shared pointer by value, which keeps it alive for as long as
    // the manager holds the function, after this local variable is gone.
    deps.resolve = [resolver](const Context& ctx, const std::string& link,
                              const std::string& category) {
      return resolver->ResolveForCategory(ctx, link, category);
    };
    deps.timing = QueueTiming{.poll_moving = kPollEvery,
                              .poll_idle = kPollEvery,
                              .poll_empty = kPollEvery,
                              .poll_engine_down = kPollEvery,
                              .folder_cache = kPollEvery};
    // Called after the defaults are in place, so a derived fixture can add parts or replace single
    // timings without restating the rest.
    Customize(deps);
    mgr_ = NewManager(*db_, *engine_, config_, std::move(deps));
    // The log is attached before the loop starts, so not even the first events can be missed.
    events_ = std::make_unique<EventLog>(mgr_->Events());
    mgr_->Start(run_ctx_);
  }

  void TearDown() override {
    // The order matters: the loop is told to stop, then the manager closes while the engine it
    // uses still exists, then the engine closes. The log goes last and so keeps emptying the event
    // channel during the shutdown.
    run_ctx_.Cancel();
    if (mgr_) mgr_->Close();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    events_.reset();
  }

  // The resolver's name lookup (empty: the system's) and Drive slot, for fixtures built on this
  // one.
  virtual resolver::NameLookup Lookup() { return {}; }
  virtual resolver::DriveLinks Drive() { return {}; }
  // Further manager parts, for fixtures built on this one.
  virtual void Customize(ManagerDeps&) {}

  fs::path TempDir() const { return tmp_ / "temp"; }
  fs::path Root() const { return tmp_ / "lib"; }
  fs::path Home() const { return tmp_ / "home"; }

  db::Download Enqueue(const std::string& link, const std::string& category_override = "") {
    // The result is a new row, not a finished download; the work happens on the manager's side. On
    // failure a default row comes back, and the callers stop at their check that the ID is above
    // 0.
    auto row = mgr_->EnqueueHinted(kCtx, link, category_override, "", false);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : db::Download{};
  }

  db::Download Row(int64_t id) {
    // Read from the database, not from the manager, so the tests see what would survive a restart.
    auto row = db_->GetDownload(id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : db::Download{};
  }

  // Reads the row until `done` holds; the row as last read.
  db::Download WaitRow(int64_t id, const std::function<bool(const db::Download&)>& done,
                       std::string_view what) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    db::Download row;
    while (std::chrono::steady_clock::now() < limit) {
      // A state shorter than the 5 ms sleep can pass unseen, so a condition should name a state
      // that lasts or accept the later ones as well.
      row = Row(id);
      if (done(row)) return row;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Not fatal, and the last row is still returned; callers therefore check the status
    // themselves.
    ADD_FAILURE() << "download " << id << " never " << what << "; status " << row.Status << " "
                  << row.ErrorMessage.value_or("");
    return row;
  }
  db::Download WaitFinal(int64_t id) { return WaitRow(id, IsFinal, "settled"); }
  // The row once its job runs on the engine.
  db::Download WaitStarted(int64_t id) {
    // The engine's job id is the sign that resolving is over. It says nothing about bytes having
    // arrived; tests that need some wait for that separately.
    return WaitRow(
        id, [](const db::Download& r) { return r.GID.has_value() && !r.GID->empty(); }, "started");
  }

  // The engine's view of the job once it has named its data file.
  aria2::DownloadStatus WaitDataFile(const std::string& gid) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    aria2::DownloadStatus st;
    while (std::chrono::steady_clock::now() < limit) {
      // A failed query is ignored and asked again, because the job may not be ready to report its
      // files yet.
      auto got = engine_->TellStatus(kCtx, gid);
      if (got) st = std::move(*got);
      if (!st.Files.empty() && !st.Files[0].Path.empty()) return st;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "job " << gid << " never named its file";
    return st;
  }

  bool WaitExists(const fs::path& path) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < limit) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // Waits until the server has no reply of the path left sending: the engine's connections are
  // gone. A reply held at the gate only notices once let go, so the gate opens first.
  void WaitServerQuiet(const std::string& path) {
    // Opening the gate is harmless once the client has gone, but the file has no gate afterwards:
    // a later request for the path runs on to the end.
    server_.OpenGate(path);
    EXPECT_TRUE(server_.WaitForFile(
        path, [](const ServedFileStats& s) { return s.live == 0; }, kPatience))
        << path << " still being sent";
  }

  // Returns -1 when the engine does not know the job, which no real byte count can equal.
  int64_t EngineCompleted(const std::string& gid) {
    auto st = engine_->TellStatus(kCtx, gid);
    EXPECT_TRUE(st) << st.error().Text();
    return st ? st->CompletedLength : -1;
  }
  std::string EngineState(const std::string& gid) {
    auto st = engine_->TellStatus(kCtx, gid);
    EXPECT_TRUE(st) << st.error().Text();
    return st ? st->Status : "";
  }

  // Declared first: destroyed last, after the engine's connections are gone.
  FakeHttpServer server_;
  moxel::testing::BtSeeder seeder_;
  moxel::testing::MegaTree mega_tree_;
  // Works on mega_tree_, which is why that is declared first. Tests add their files to the tree
  // later, while the server is already up.
  moxel::testing::FakeMegaApi mega_api_{mega_tree_};
  std::shared_ptr<resolver::Mega> mega_;
  // All three variables are set at construction, before SetUp builds anything that reads them. The
  // "off" layout keeps folder names as the category spells them, so tests expect "SNES" and not
  // "snes".
  ScopedEnv index_env_{"TARVEX_BIBLIOTECA", (tmp_ / "cfg" / "biblioteca.json").string()};
  ScopedEnv home_env_{"HOME", Home().string()};
  ScopedEnv layout_env_{"QUORLIN_LAYOUT", "off"};
  config::Config config_;
  // Declared before mgr_, which works on this engine, so the manager is destroyed first.
  std::unique_ptr<nativedl::Engine> engine_;
  const Context run_ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<EventLog> events_;
};

TEST_F(QueueEndToEndTest, PlainLinkEndsInItsCategoryFolder) {
  const std::string content = Content(200 * kKiB, 1);
  // Held halfway until a poll pass has reported it, so a "progress" event is sure to go out.
  server_.ServeFile("/roms/Chrono Trigger.sfc",
                    ServedFile{.content = content, .gate_at = 100 * kKiB});

  // Served under a name with a space and requested with %20, so the name must be decoded before it
  // becomes a file name. No category is given: "ROMs/SNES" below has to be worked out by the
  // program.
  const int64_t id = Enqueue(server_.Url("/roms/Chrono%20Trigger.sfc")).ID;
  ASSERT_GT(id, 0);

  // The row alone could not show this: with the transfer stopped at 100 of 200 KiB, waiting here
  // guarantees at least one "progress" event between the first event and the last.
  ASSERT_TRUE(events_->WaitFor(EventOf(id, "progress")));
  server_.OpenGate("/roms/Chrono Trigger.sfc");
  const db::Download row = WaitFinal(id);

  // GamesDir is unset, so the games folder is <root>/ROMs.
  const fs::path dest = Root() / "ROMs" / "SNES" / "Chrono Trigger.sfc";
  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
  EXPECT_EQ(row.DestPath.value_or(""), dest.string());
  EXPECT_EQ(row.Category.value_or(""), "ROMs/SNES");
  // The temporary path is cleared once the file has been placed, so the row no longer points at
  // something that has moved.
  EXPECT_EQ(row.TempPath.value_or(""), "");
  // The row's name drops the extension, while DestPath keeps it.
  EXPECT_EQ(row.Filename.value_or(""), "Chrono Trigger");
  EXPECT_EQ(row.TotalBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(row.CompletedBytes, static_cast<int64_t>(content.size()));
  // Compared as a truth value so that a mismatch prints the message and not 200 KiB of binary
  // data.
  EXPECT_TRUE(ReadBytes(dest) == content) << "the placed file differs from the served one";
  EXPECT_EQ(FilesBelow(Root()), std::vector<std::string>{"ROMs/SNES/Chrono Trigger.sfc"});
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));

  // "completed" goes out after the row is written, so the row being final is not enough.
  ASSERT_TRUE(events_->WaitFor(EventOf(id, "completed")));
  const std::vector<Event> mine = events_->Of(id);
  // At least "resolving", one "progress" and "completed"; the number of progress events depends on
  // timing and is left open.
  ASSERT_GE(mine.size(), 3u);
  EXPECT_EQ(mine.front().type, "resolving");
  EXPECT_EQ(mine.back().type, "completed");
  for (size_t i = 1; i + 1 < mine.size(); ++i) EXPECT_EQ(mine[i].type, "progress") << i;
  // Starts at 1 because "resolving" goes out before the engine has a job to name. The "-" stands
  // in for a missing job id, so that an event with an empty one cannot match by accident.
  for (size_t i = 1; i < mine.size(); ++i) EXPECT_EQ(mine[i].gid, row.GID.value_or("-")) << i;
  ASSERT_TRUE(mine.back().data.has_value());
  EXPECT_EQ(mine.back().data->value("dest_path", ""), dest.string());
  EXPECT_EQ(mine.back().data->value("category", ""), "ROMs/SNES");
  EXPECT_EQ(mine.back().data->value("total_bytes", int64_t{0}),
            static_cast<int64_t>(content.size()));

  // The poll passes' engine-wide figures run alongside, on no download.
  const std::vector<Event> all = events_->All();
  auto first = std::find_if(all.begin(), all.end(), EventOf(id, "resolving"));
  auto done = std::find_if(all.begin(), all.end(), EventOf(id, "completed"));
  // Searches only between this download's first and last events, which shows that the engine-wide
  // figures were reported while it ran and not just before or after.
  EXPECT_TRUE(std::any_of(first, done, [](const Event& e) { return e.type == "global_stat"; }));
  for (const Event& e : all) {
    if (e.type == "global_stat") {
      EXPECT_EQ(e.download_id, 0);
    }
  }
}

TEST_F(QueueEndToEndTest, PauseStopsTheBytesAndResumeFinishes) {
  const std::string path = "/slow/Super Metroid.sfc";
  // At 64 KiB a second the 512 KiB would take eight seconds, and the gate stops them at 448 KiB,
  // after seven. A slow machine therefore cannot finish the file before the pause.
  const std::string content = Content(512 * kKiB, 2);
  // Slow enough that the pause comes long before the end; the gate keeps the end out of reach.
  server_.ServeFile(
      path, ServedFile{.content = content, .bytes_per_second = 64 * kKiB, .gate_at = 448 * kKiB});

  const int64_t id = Enqueue(server_.Url("/slow/Super%20Metroid.sfc")).ID;
  ASSERT_GT(id, 0);
  const std::string gid = WaitStarted(id).GID.value_or("");
  // A job id is not enough here: some bytes must have arrived, or the resume would have nothing to
  // continue from and would send no Range header.
  ASSERT_TRUE(events_->WaitFor([id](const Event& e) {
    return e.download_id == id && e.type == "progress" && e.data &&
           e.data->value("completed", int64_t{0}) > 0;
  }));

  ASSERT_TRUE(mgr_->Pause(kCtx, gid)) << "pause";
  // The row and the engine must already agree when Pause returns; no waiting is allowed between
  // the call and these checks.
  EXPECT_EQ(Row(id).Status, "paused");
  EXPECT_EQ(EngineState(gid), "paused");
  ASSERT_TRUE(events_->WaitFor(
      [&](const Event& e) { return e.download_id == id && e.type == "paused" && e.gid == gid; }));

  // The bytes stop: the connection is gone, and over the next poll passes (longer than a couple
  // of the throttle's piece intervals) no new request comes, nothing more is sent and the job's
  // count stands still.
  WaitServerQuiet(path);
  // Taken only after the connection has ended, so bytes already on their way at the pause are part
  // of the baseline and cannot look like new traffic.
  const ServedFileStats paused = server_.FileStats(path);
  const int64_t completed = EngineCompleted(gid);
  EXPECT_GT(completed, 0);
  EXPECT_LT(completed, static_cast<int64_t>(content.size()));
  // Ten passes give the loop the chance to restart the job by mistake. The reply count would show
  // a new request and the byte count a transfer that never stopped.
  ASSERT_TRUE(events_->WaitForPolls(10));
  const ServedFileStats later = server_.FileStats(path);
  EXPECT_EQ(later.replies, paused.replies);
  EXPECT_EQ(later.bytes_sent, paused.bytes_sent);
  EXPECT_EQ(later.live, 0);
  EXPECT_EQ(EngineCompleted(gid), completed);
  EXPECT_EQ(Row(id).Status, "paused");

  ASSERT_TRUE(mgr_->Resume(kCtx, gid)) << "resume";
  ASSERT_TRUE(events_->WaitFor(
      [&](const Event& e) { return e.download_id == id && e.type == "resumed" && e.gid == gid; }));
  // The gate was opened by WaitServerQuiet, so the throttle is the only thing still slowing the
  // rest down.
  server_.SetThrottle(path, 0);
  const db::Download row = WaitFinal(id);
  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
  const fs::path dest = Root() / "ROMs" / "SNES" / "Super Metroid.sfc";
  EXPECT_EQ(row.DestPath.value_or(""), dest.string());
  EXPECT_TRUE(ReadBytes(dest) == content) << "the resumed file differs from the served one";
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));

  // The resumed transfer picked up where the paused one stopped rather than starting over.
  const auto requests = server_.RequestsFor(path);
  // One request before the pause and one after it; a third would mean that a retry or restart had
  // gone unnoticed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].headers.contains("Range"));
  auto range = requests[1].headers.find("Range");
  ASSERT_NE(range, requests[1].headers.end());
  // The range starts at the first missing byte and ends at the last, counted from 0. Paused at
  // 131072 bytes, for instance, the 524288-byte file is requested as "bytes=131072-524287".
  EXPECT_EQ(range->second, fmt::format("bytes={}-{}", completed, content.size() - 1));

  ASSERT_TRUE(events_->WaitFor(EventOf(id, "completed")));
  const std::vector<Event> mine = events_->Of(id);
  EXPECT_EQ(mine.front().type, "resolving");
  // IndexOf returns the list's size for a missing type, so a missing "resumed" would fail the next
  // comparison instead of passing unseen.
  EXPECT_LT(IndexOf(mine, "paused"), IndexOf(mine, "resumed"));
  EXPECT_LT(IndexOf(mine, "resumed"), IndexOf(mine, "completed"));
  EXPECT_EQ(mine.back().type, "completed");
}

TEST_F(QueueEndToEndTest, CancelAndDeleteEndARunningDownload) {
  struct Case {
    std::string name;
    std::function<Status(Manager&, const std::string& gid)> op;
    bool removes_partial;
  };
  // Both operations leave the row "cancelled" and the engine's job "removed". Only deleting also
  // promises that the partial data is gone, so for a plain cancel nothing is claimed about the
  // files left behind.
  const Case cases[] = {
      {"cancel", [](Manager& m, const std::string& gid) { return m.Cancel(kCtx, gid); }, false},
      {"delete", [](Manager& m, const std::string& gid) { return m.Delete(kCtx, gid); }, true},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a path of its own, because the partial file of the cancelled download may
    // still be in the temporary folder when the second one starts.
    const std::string path = "/slow/" + c.name + ".sfc";
    const std::string content = Content(512 * kKiB, 3);
    server_.ServeFile(
        path, ServedFile{.content = content, .bytes_per_second = 64 * kKiB, .gate_at = 448 * kKiB});
    const int64_t id = Enqueue(server_.Url(path)).ID;
    ASSERT_GT(id, 0);
    ids.push_back(id);
    const std::string gid = WaitStarted(id).GID.value_or("");
    const fs::path partial = WaitDataFile(gid).Files[0].Path;
    EXPECT_EQ(partial, TempDir() / (c.name + ".sfc"));
    // The engine keeps its control file beside the data under this suffix. Deleting the data alone
    // would leave it behind.
    const fs::path control = partial.string() + ".moxel";
    // Waits until the control file exists and bytes have been sent, so that its later absence
    // proves a deletion and not a download that had not begun.
    ASSERT_TRUE(WaitExists(control));
    ASSERT_TRUE(server_.WaitForFile(
        path, [](const ServedFileStats& s) { return s.bytes_sent > 0; }, kPatience));

    ASSERT_TRUE(c.op(*mgr_, gid));
    EXPECT_EQ(Row(id).Status, "cancelled");
    EXPECT_EQ(EngineState(gid), "removed");
    ASSERT_TRUE(events_->WaitFor([&](const Event& e) {
      return e.download_id == id && e.type == "cancelled" && e.gid == gid;
    }));
    WaitServerQuiet(path);
    if (c.removes_partial) {
      EXPECT_FALSE(fs::exists(partial));
      EXPECT_FALSE(fs::exists(control));
      // Looks for any leftover beginning with this case's name, since the whole folder cannot be
      // required to be empty after the cancel case.
      for (const std::string& left : FilesBelow(TempDir())) {
        EXPECT_FALSE(left.starts_with(c.name)) << left;
      }
    }
  }

  // Later passes leave both rows alone: no late error, no completion, nothing placed.
  ASSERT_TRUE(events_->WaitForPolls(3));
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Row(id).Status, "cancelled");
    std::vector<std::string> types;
    for (const Event& e : events_->Of(id)) types.push_back(e.type);
    // Exactly one: neither the user's request nor the poll loop noticing the removed job may
    // announce it again.
    EXPECT_EQ(std::count(types.begin(), types.end(), "cancelled"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "completed"), 0);
  }
  EXPECT_EQ(FilesBelow(Root()), std::vector<std::string>{});
}

TEST_F(QueueEndToEndTest, ZippedDiscImageIsUnpackedIntoItsSystemFolder) {
  const std::string disc = Content(300 * kKiB, 4);
  const fs::path zip = tmp_ / "built" / "Crash.zip";
  fs::create_directories(zip.parent_path());
  ziptest::WriteZip(zip, {{"Crash Bandicoot (USA).bin", disc}});
  // The zip helper is a function of its own, so a fatal failure inside it has to be picked up
  // here.
  ASSERT_FALSE(HasFatalFailure());
  server_.ServeFile("/psx/Crash.zip", ServedFile{.content = ReadBytes(zip)});

  // The category is given explicitly, and the system folder it names is where the unpacked image
  // has to end.
  const int64_t id = Enqueue(server_.Url("/psx/Crash.zip"), "ROMs/PSX").ID;
  ASSERT_GT(id, 0);
  const db::Download row = WaitFinal(id);

  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
  const fs::path dest = Root() / "ROMs" / "PSX" / "Crash Bandicoot (USA).bin";
  // The row must name the unpacked file, not the archive: the archive is gone, and whatever opens
  // the entry later follows this path.
  EXPECT_EQ(row.DestPath.value_or(""), dest.string());
  EXPECT_EQ(row.Category.value_or(""), "ROMs/PSX");
  EXPECT_TRUE(ReadBytes(dest) == disc) << "the unpacked file differs from the zipped one";
  // The zip is gone from the library and from the temporary folder.
  EXPECT_EQ(FilesBelow(Root()), std::vector<std::string>{"ROMs/PSX/Crash Bandicoot (USA).bin"});
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));

  ASSERT_TRUE(events_->WaitFor(EventOf(id, "completed")));
  const std::vector<Event> done = events_->Of(id);
  // "completed" is also the last event here: unpacking is finished before it goes out, so its data
  // already names the final file.
  ASSERT_TRUE(done.back().data.has_value());
  EXPECT_EQ(done.back().data->value("dest_path", ""), dest.string());
  EXPECT_EQ(done.back().data->value("category", ""), "ROMs/PSX");
}

TEST_F(QueueEndToEndTest, WebPageUnderAFileNameEndsInError) {
  // The page starts with blanks and is requested under an ".iso" name, so neither the first byte
  // nor the file name gives it away.
  const std::string page =
      "  <!DOCTYPE html>\n<html><head><title>Sign in</title></head>"
      "<body><form action=\"/login\"><input name=\"user\"></form></body></html>\n";
  server_.ServeFile("/dl/Game.iso", ServedFile{.content = page, .content_type = "text/html"});

  const int64_t id = Enqueue(server_.Url("/dl/Game.iso")).ID;
  ASSERT_GT(id, 0);
  const db::Download row = WaitFinal(id);

  ASSERT_EQ(row.Status, "error");
  EXPECT_EQ(row.ErrorMessage.value_or(""), kWebPageMessage);
  // Absent and empty both count as having no destination.
  EXPECT_FALSE(row.DestPath.has_value() && !row.DestPath->empty());
  // The page is deleted and nothing reaches the library.
  EXPECT_FALSE(fs::exists(TempDir() / "Game.iso"));
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));
  EXPECT_EQ(FilesBelow(Root()), std::vector<std::string>{});

  const std::string gid = row.GID.value_or("");
  ASSERT_FALSE(gid.empty());
  ASSERT_TRUE(events_->WaitFor(EventOf(id, "error")));
  const std::vector<Event> mine = events_->Of(id);
  // The wait above guarantees that the event is in the list, so the index is within range. The
  // user sees the same text in the event and in the row.
  const Event& error = mine[IndexOf(mine, "error")];
  EXPECT_EQ(error.gid, gid);
  ASSERT_TRUE(error.data.has_value());
  EXPECT_EQ(error.data->value("error", ""), kWebPageMessage);
  EXPECT_EQ(IndexOf(mine, "completed"), mine.size()) << "a web page must never complete";
}

TEST_F(QueueEndToEndTest, HybridMagnetFromASeederEndsInTheLibraryWithTheChosenFiles) {
  const std::vector<moxel::testing::TorrentFileSpec> files = {
      {"Game/Disc1.bin", Content(300 * kKiB, 11)},
      {"Game/Disc2.bin", Content(200 * kKiB, 12)},
      {"Game/notes.txt", "read me\n"}};
  moxel::testing::MakeTorrentOptions hybrid;
  // A hybrid torrent carries the file data in both the v1 and the v2 layout, so its magnet can be
  // matched by either hash.
  hybrid.hybrid = true;
  auto bytes = moxel::testing::MakeTorrent(files, hybrid);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ASSERT_TRUE(seeder_.Seed(*bytes, files));
  auto magnet = moxel::testing::MagnetOf(*bytes);
  ASSERT_TRUE(magnet) << magnet.error().Text();

  // The x.pe part of the magnet names the seeder directly. With every discovery service off, that
  // is how the file list can be fetched at all.
  const int64_t id = Enqueue(*magnet + "&x.pe=" + seeder_.Address(), "ROMs/PSX").ID;
  ASSERT_GT(id, 0);
  std::vector<std::string> statuses;
  db::Download row = WaitRow(
      id,
      [&](const db::Download& r) {
        // Records each change of status as a side effect of polling, which later shows the path
        // taken. A final state also ends the wait, so a failure is reported at once instead of
        // after a minute.
        if (statuses.empty() || statuses.back() != r.Status) statuses.push_back(r.Status);
        return r.Status == "awaiting_selection" || IsFinal(r);
      },
      "offered its files");
  ASSERT_EQ(row.Status, "awaiting_selection") << row.ErrorMessage.value_or("");
  ASSERT_GE(statuses.size(), 2u) << fmt::format("{}", statuses);
  // The state just before the offer must be the fetching of the file list; what came before that
  // is not fixed.
  EXPECT_EQ(statuses[statuses.size() - 2], "fetching_metadata") << fmt::format("{}", statuses);

  ASSERT_TRUE(events_->WaitFor(EventOf(id, "files_ready")));
  const std::vector<Event> mine = events_->Of(id);
  const Event& ready = mine[IndexOf(mine, "files_ready")];
  ASSERT_TRUE(ready.data.has_value());
  EXPECT_EQ(*ready.data, (Json{{"file_count", 3}}));

  auto stored = db_->GetTorrentFiles(id);
  ASSERT_TRUE(stored) << stored.error().Text();
  std::vector<std::string> names;
  std::vector<int64_t> discs;
  for (const db::TorrentFile& f : *stored) {
    names.push_back(f.Path);
    // The selection goes by the index stored with each file, not by its place in this list.
    if (f.Path.starts_with("Disc")) discs.push_back(f.IndexN);
  }
  // The torrent's top folder "Game" is stripped from the stored paths.
  EXPECT_EQ(names, (std::vector<std::string>{"Disc1.bin", "Disc2.bin", "notes.txt"}));
  ASSERT_EQ(discs.size(), 2u);

  // The download stands still until this call. The selected files then run as a job of their own,
  // which finds the seeder through the peers given to the engine in SetUp.
  ASSERT_TRUE(mgr_->ApplyTorrentSelection(kCtx, id, discs));
  row = WaitFinal(id);
  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");

  const fs::path dest = Root() / "ROMs" / "PSX";
  // "notes.txt" was not selected and must not appear, and the discs lie directly in the system
  // folder without a "Game" folder in between.
  EXPECT_EQ(FilesBelow(Root()),
            (std::vector<std::string>{"ROMs/PSX/Disc1.bin", "ROMs/PSX/Disc2.bin"}));
  EXPECT_TRUE(ReadBytes(dest / "Disc1.bin") == files[0].content);
  EXPECT_TRUE(ReadBytes(dest / "Disc2.bin") == files[1].content);
  // No torrent folder, no saved .torrent and no part file is left behind.
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(TempDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Folders are collected as well as files, unlike in FilesBelow, because an empty torrent
    // folder would also be a leftover.
    left.push_back(it->path().lexically_relative(TempDir()).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(QueueEndToEndTest, MegaFilesAreDecryptedWhileWritten) {
  // The extra 7 bytes here, and 3 in the listed file, keep the sizes off a multiple of the 16-byte
  // cipher block, so the short last block is covered too.
  const std::string lone_plain = Content(300 * kKiB + 7, 5);
  const std::string lone = mega_tree_.AddLoneFile("Chrono Trigger.sfc", lone_plain);
  const std::string root = mega_tree_.AddFolder("", "Jogos");
  const std::string listed_plain = Content(200 * kKiB + 3, 6);
  mega_tree_.AddFile(root, "Super Metroid.sfc", listed_plain);
  // Lists the folder as the program would and takes the address from the result, so the second
  // case covers what listing hands to the queue rather than a link written by hand.
  auto dir = mega_->listMega(kCtx, mega_tree_.FolderLink());
  ASSERT_TRUE(dir) << dir.error().Text();
  ASSERT_EQ(dir->Items.size(), 1u);

  struct Case {
    std::string link;
    std::string handle;
    std::string plain;
    fs::path dest;
  } cases[] = {
      {mega_tree_.FileLink(lone), lone, lone_plain,
       Root() / "ROMs" / "SNES" / "Chrono Trigger.sfc"},
      {dir->Items[0].URL, mega_tree_.Nodes().back().handle, listed_plain,
       Root() / "ROMs" / "SNES" / "Super Metroid.sfc"},
  };
  // The first case is a link to a single file, the second an address that belongs to a shared
  // folder. Both have to end as plain data in the same category folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const int64_t id = Enqueue(c.link).ID;
    ASSERT_GT(id, 0);
    const db::Download row = WaitFinal(id);
    ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
    EXPECT_EQ(row.DestPath.value_or(""), c.dest.string());
    EXPECT_TRUE(ReadBytes(c.dest) == c.plain) << "the placed file is not the plaintext";
    // What went over the wire was the ciphertext.
    EXPECT_GT(mega_api_.Content().BytesServed(moxel::testing::FakeMegaApi::ContentPath(c.handle)),
              0);
  }
  // Without this check, a server that sent plain data would let the test pass with no decryption
  // done.
  EXPECT_NE(mega_tree_.Encrypted(lone), lone_plain);
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));
}

TEST_F(QueueEndToEndTest, AMegaFileWithOneFlippedByteIsNotKept) {
  const std::string plain = Content(150 * kKiB, 7);
  const std::string lone = mega_tree_.AddLoneFile("Earthbound.sfc", plain);
  // The changed byte is at 70 KiB of 150, well inside the file. The length stays right and the
  // transfer itself succeeds, so only the integrity check over the content can notice.
  mega_api_.Corrupt(lone, 70 * kKiB);
  const int64_t id = Enqueue(mega_tree_.FileLink(lone)).ID;
  ASSERT_GT(id, 0);
  const db::Download row = WaitFinal(id);
  ASSERT_EQ(row.Status, "error");
  EXPECT_EQ(row.ErrorMessage.value_or(""), megacrypt::kCorruptedText);
  EXPECT_FALSE(row.DestPath.has_value() && !row.DestPath->empty());
  EXPECT_EQ(FilesBelow(Root()), std::vector<std::string>{});
}

// Drive file links through the real Drive component, which probes FakeDrive on loopback; the
// engine then downloads the address the probe approved.
// After the download: the finished game goes into the mounted RomM library (then one rescan) and
// to the network share, and the local copy goes once the share's copy has been read back.
class DeliveryEndToEndTest : public QueueEndToEndTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which builds and starts the manager with this config.
    config_.FetchBoxart = true;
    QueueEndToEndTest::SetUp();
  }
  void Customize(ManagerDeps& deps) override {
    // Sending and checking go to the fake share, so no SMB connection is made. The fake is a
    // member of this class and destroyed before the base's manager; TearDown has closed the
    // manager by then.
    deps.share_ops.send = [this](const Context& ctx, const std::string& address,
                                 const std::string& place, const fs::path& local,
                                 smbfs::UploadProgress progress) {
      return share_.Send(ctx, address, place, local, std::move(progress));
    };
    deps.share_ops.verify = [this](const Context& ctx, const std::string& remote) {
      return share_.Verify(ctx, remote);
    };
    // With the first retry an hour away, a failed delivery cannot be rescued within the test's
    // patience, so success means that the first attempt worked. The short debounce makes the
    // rescan follow soon after the copy.
    deps.timing.romm = RommTiming{.first_retry = std::chrono::hours(1),
                                  .scan_debounce = std::chrono::milliseconds(100)};
    deps.artwork = artwork_;
  }

  std::shared_ptr<moxel::testing::FakeArtwork> artwork_ =
      std::make_shared<moxel::testing::FakeArtwork>();
  moxel::testing::FakeShareOps share_;
  moxel::testing::FakeRomm romm_;
};

TEST_F(DeliveryEndToEndTest, FinishedGameReachesRomMAndTheShare) {
  const fs::path romm_root = tmp_ / "romm";
  fs::create_directories(romm_root / "existing");
  // The manager is already running when these are stored, so delivery has to read them when they
  // are needed and not once at start. The address ends in a slash on purpose: joining request
  // paths to it must still work.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"romm_enabled", "true"},
           {"romm_auto_scan", "1"},
           {"romm_lib_mount", romm_root.string()},
           {"romm_url", romm_.Url() + "/"},
           {"romm_user", "admin"},
           {"romm_pass", moxel::testing::FakeRommOptions().password},
           {"smb_destino", "smb://nas/Jogos"}}) {
    ASSERT_TRUE(db_->SetSetting(key, value));
  }
  const std::string content = Content(100 * kKiB, 7);
  server_.ServeFile("/roms/sg_usa.sfc", ServedFile{.content = content});
  // Started from the wishlist: the item's title, not the file's name, finds the box art.
  ASSERT_TRUE(db_->InsertWishlistItem("Some Game (USA)", "SNES", "", "some game"));
  // The new item is the only pending one, so the first of the list is the one just inserted.
  const int64_t item = (*db_->GetPendingWishlistItems()).front().ID;
  auto started = mgr_->EnqueueHinted(kCtx, server_.Url("/roms/sg_usa.sfc"), "ROMs/SNES", "", false,
                                     EnqueueOptions{.wishlist_id = item});
  ASSERT_TRUE(started) << started.error().Text();
  const int64_t id = started->ID;
  const db::Download done = WaitFinal(id);
  ASSERT_EQ(done.Status, "completed") << done.ErrorMessage.value_or("");
  // Kept now, because the row's destination changes to the share's address once the local copy has
  // been given up.
  const fs::path local = done.DestPath.value_or("");

  ASSERT_TRUE(events_->WaitFor([id](const Event& e) {
    return e.download_id == id && e.type == "smb_envio" && e.data &&
           e.data->value("status", "") == "feito";
  }));
  ASSERT_TRUE(events_->WaitFor([](const Event& e) { return e.type == "romm_scan"; }));

  // The RomM library has folder names of its own, so the game lies under "snes" although the local
  // layout is "off" and says "SNES". The file bears the wishlist title without its region tag.
  const fs::path copy = romm_root / "snes" / "Some Game.sfc";
  EXPECT_TRUE(ReadBytes(copy) == content);
  const db::Download row = Row(id);
  // Built afresh from the delivered copy: the row must describe the file as it stands in the RomM
  // library, so that it can be recognised there later.
  auto manifest = importer::BuildManifest(copy);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(row.RomMManifest.value_or(""), importer::ManifestJSON(*manifest));
  // One login, one connection and one scan for one delivery; more would mean that the debounce or
  // the reuse of the token had failed.
  EXPECT_EQ(romm_.TokenRequests(), 1);
  EXPECT_EQ(romm_.ConnectTokens().size(), 1u);
  EXPECT_EQ(romm_.Scans().size(), 1u);

  // The game under its matched name, with its sidecar and box art; nothing left here.
  const auto files = share_.Files();
  ASSERT_EQ(files.size(), 3u);
  // Uses the same rule as the local folders, so the share mirrors the library's layout below its
  // own base.
  const std::string place = *mgr_->Dests().RelDest("ROMs/SNES");
  EXPECT_TRUE(files.at(place + "/Some Game.sfc") == content);
  EXPECT_TRUE(files.contains(place + "/Some Game.json"));
  EXPECT_TRUE(files.contains(place + "/.media/Boxart/Some Game.png"));
  // A space becomes %20 because this is an address and no longer a file path.
  EXPECT_EQ(row.DestPath.value_or(""), "smb://nas/Jogos/" + place + "/Some%20Game.sfc");
  EXPECT_EQ(row.Filename.value_or(""), "Some Game");
  EXPECT_EQ(artwork_->BoxartTitles(), std::vector<std::string>{"Some Game"});
  const db::WishlistItem wished = *db_->GetWishlistItem(item);
  EXPECT_EQ(wished.Status, "completed");
  EXPECT_EQ(wished.DownloadID.value_or(0), id);
  // Both names are checked: the one the download finished under and the matched one it may have
  // been renamed to.
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(fs::exists(local.parent_path() / "Some Game.sfc"));
  EXPECT_EQ((*db_->GetSMBEnvio(id))->Status, "feito");

  std::vector<std::string> order;
  for (const Event& e : events_->Of(id)) {
    if (e.type == "completed" || e.type == "wishlist_match" || e.type == "asset_ready" ||
        e.type == "romm_delivered" || e.type == "smb_envio") {
      const std::string step =
          e.type == "smb_envio" ? "smb_envio " + e.data->value("status", "") : e.type;
      // Repeated reports of the same step, such as several "enviando" events during one upload,
      // collapse into one, so the expected order does not depend on how often progress is sent.
      if (order.empty() || order.back() != step) order.push_back(step);
    }
  }
  // The share comes last for a reason: a completed send removes the local copy, and the box art
  // and the RomM delivery have to be done with it by then.
  EXPECT_EQ(order,
            (std::vector<std::string>{"wishlist_match", "completed", "asset_ready",
                                      "romm_delivered", "smb_envio enviando", "smb_envio feito"}));
}

class DriveEndToEndTest : public QueueEndToEndTest {
 protected:
  void SetUp() override {
    // The tree, the fake and the Drive component are built before the base SetUp, because that
    // calls Lookup and Drive and takes what they return at that moment.
    const moxel::testing::Id root = tree_.AddFolder("", "Jogos");
    file_ = tree_.AddFile(root, {.name = "Chrono Trigger.sfc", .content = content_});
    quota_ = tree_.AddFile(root, {.name = "Zelda.sfc", .content = content_});
    fake_ = std::make_unique<moxel::testing::FakeDrive>(tree_);
    // The probe passes; the download itself meets the day's quota page.
    fake_->SetDownload(quota_, moxel::testing::DownloadMode::kQuota, 1);
    resolver::GDriveOptions o;
    o.endpoints = fake_->Endpoints();
    o.connect_check = moxel::testing::LoopbackOnlyCheck();
    drive_ = std::make_shared<resolver::GDrive>(std::move(o));
    QueueEndToEndTest::SetUp();
  }

  resolver::NameLookup Lookup() override {
    return [](const std::string& host) -> Result<std::vector<http::IpAddress>> {
      if (host == "drive.google.com") return std::vector{*http::IpAddress::Parse("203.0.113.10")};
      return Fail("no such host: " + host);
    };
  }
  resolver::DriveLinks Drive() override { return resolver::DriveLinksOf(drive_); }

  std::string Link(const std::string& id) {
    return "https://drive.google.com/file/d/" + id + "/view?usp=sharing";
  }

  // Cleared so that a proxy set on the developer's machine cannot take over the requests meant for
  // the loopback fake.
  ScopedEnv no_proxy1_{"http_proxy", std::nullopt};
  ScopedEnv no_proxy2_{"https_proxy", std::nullopt};
  ScopedEnv no_proxy3_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_proxy4_{"ALL_PROXY", std::nullopt};
  const std::string content_ = Content(300 * kKiB, 19);
  moxel::testing::DriveTree tree_;
  moxel::testing::Id file_, quota_;
  std::unique_ptr<moxel::testing::FakeDrive> fake_;
  std::shared_ptr<resolver::GDrive> drive_;
};

TEST_F(DriveEndToEndTest, PastedFileLinkLandsInTheLibrary) {
  const int64_t id = Enqueue(Link(file_)).ID;
  ASSERT_GT(id, 0);
  const db::Download row = WaitFinal(id);
  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
  const fs::path dest = Root() / "ROMs" / "SNES" / "Chrono Trigger.sfc";
  EXPECT_EQ(row.DestPath.value_or(""), dest.string());
  EXPECT_TRUE(ReadBytes(dest) == content_) << "the placed file differs from the served one";
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));
  // Shows that the address was both tried out and then downloaded. It is a lower bound, since the
  // engine may ask more than once.
  EXPECT_GE(fake_->Count("download", file_), 2);  // the probe, then the engine
}

TEST_F(DriveEndToEndTest, QuotaPageAtDownloadTimeEndsInError) {
  const int64_t id = Enqueue(Link(quota_)).ID;
  ASSERT_GT(id, 0);
  const db::Download row = WaitFinal(id);
  ASSERT_EQ(row.Status, "error");
  // The quota page is HTML too, yet it must be reported with its own advice and not with the
  // general web page message.
  EXPECT_EQ(row.ErrorMessage.value_or(""),
            "Google Drive: este arquivo atingiu o limite de downloads do dia (Quota exceeded). "
            "Tente de novo em até 24 horas.");
  EXPECT_EQ(FilesBelow(Root()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(TempDir())) << fmt::format("{}", FilesBelow(TempDir()));
}

// A social post whose picture and sound come apart: the extractor names one video-only "mp4"
// and one audio-only "m4a" on the loopback server, and the engine joins them.
class SocialVideoEndToEndTest : public QueueEndToEndTest {
 protected:
  void SetUp() override {
    QueueEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    server_.ServeFile("/v.mp4", ServedFile{.content = ReadBytes(Data() / "video_plain.mp4")});
    server_.ServeFile("/a.m4a", ServedFile{.content = ReadBytes(Data() / "audio_plain.mp4")});
    // The shape of the extractor's answer for a post with split streams: a codec of "none" marks
    // what each part lacks, so the first has picture only and the second sound only.
    nlohmann::json doc = {
        {"id", "p1"},
        {"title", "Clip"},
        {"requested_formats",
         {{{"url", server_.Url("/v.mp4")}, {"ext", "mp4"}, {"vcodec", "avc1"}, {"acodec", "none"}},
          {{"url", server_.Url("/a.m4a")},
           {"ext", "m4a"},
           {"vcodec", "none"},
           {"acodec", "mp4a"}}}}};
    moxel::testing::WriteBytes(tmp_ / "post.json", doc.dump());
    // The script prints the prepared document whatever it is asked, so no request for the post
    // leaves the machine.
    moxel::testing::WriteShellScript(tmp_ / "extract",
                                     "cat '" + (tmp_ / "post.json").string() + "'\n");
    // Optional, and filled only here, because the script must exist first. The registration lasts
    // until the fixture is destroyed, which covers the whole test.
    registration_.emplace(std::make_shared<moxel::testing::ScriptExtractor>(tmp_ / "extract"));
  }

  static fs::path Data() {
    // The media samples are read from the source tree. Without the variable, the test has to be
    // started from the tree's top folder.
    const char* root = std::getenv("MOXEL_SOURCE_DIR");
    return fs::path(root ? root : ".") / "src/mp4mux/testdata";
  }

  std::vector<std::string> WithGid(const std::string& gid) const {
    std::vector<std::string> out;
    for (const auto& name : FilesBelow(TempDir())) {
      // The working files of a two-part job carry the job id in their names, so this finds the
      // leftovers of one download without being misled by others.
      if (name.find(gid) != std::string::npos) out.push_back(name);
    }
    return out;
  }

  const std::string post_ = "https://www.instagram.com/p/ABC/";
  std::optional<social::ScopedRegistrar> registration_;
};

TEST_F(SocialVideoEndToEndTest, SeparateStreamsEndAsOneFileInTheLibrary) {
  // The post's own address is enqueued; the two media addresses come from the extractor alone.
  const int64_t id = Enqueue(post_).ID;
  ASSERT_GT(id, 0);
  const db::Download row = WaitFinal(id);
  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
  const std::string dest = row.DestPath.value_or("");
  ASSERT_TRUE(fs::exists(dest)) << dest;
  auto ffprobe = moxel::testing::FindTool("ffprobe", "ffmpeg");
  ASSERT_TRUE(ffprobe) << ffprobe.error().Text();
  auto probe = RunProcess(kCtx, ProcessOptions({ffprobe->string(), "-v", "error", "-show_entries",
                                                "stream=codec_type", "-of", "csv=p=0", dest},
                                               1 << 20, 1 << 16));
  ASSERT_TRUE(probe && probe->Succeeded());
  // One line for each stream in the file: exactly one picture and one sound stream, picture first.
  // A lost stream or a file holding just one part would show here.
  EXPECT_EQ(probe->out, "video\naudio\n");
  EXPECT_TRUE(WithGid(row.GID.value_or("-")).empty()) << fmt::format("{}", FilesBelow(TempDir()));
}

TEST_F(SocialVideoEndToEndTest, DeleteDuringEitherPartLeavesNothing) {
  // Each round holds back a different part, so the deletion meets the job once while it waits for
  // the sound and once while it waits for the picture.
  for (const auto& [held, fixture] :
       {std::pair{"/a.m4a", "audio_plain.mp4"}, std::pair{"/v.mp4", "video_plain.mp4"}}) {
    SCOPED_TRACE(held);
    server_.ServeFile(held,
                      ServedFile{.content = ReadBytes(Data() / fixture), .gate_at = 4 * kKiB});
    const int64_t id = Enqueue(post_).ID;
    ASSERT_GT(id, 0);
    const std::string gid = WaitStarted(id).GID.value_or("");
    // The job id exists before this part is requested, so the wait makes sure that the deletion
    // really lands in the middle of the held part.
    ASSERT_TRUE(server_.WaitForFile(
        held, [](const ServedFileStats& s) { return s.replies > 0; }, kPatience));
    ASSERT_TRUE(mgr_->Delete(kCtx, gid));
    // Checked without waiting: the files of both parts must be gone by the time Delete returns.
    EXPECT_TRUE(WithGid(gid).empty()) << fmt::format("{}", FilesBelow(TempDir()));
    WaitServerQuiet(held);
    // Serves the file without a gate again, so that in the next round this part can complete and
    // only the other one is held.
    server_.ServeFile(held, ServedFile{.content = ReadBytes(Data() / fixture)});
  }
}

}  // namespace
}  // namespace moxel::queue
