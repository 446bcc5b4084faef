// Disk full, checkpoint ordering, a killed process, and a real web server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "base/process.h"
#include "nativedl/test_support.h"

namespace moxel::nativedl::test {
namespace {

constexpr int64_t kMiB = 1 << 20;

// The added slash keeps a sibling such as "full2/x" from counting as inside "full".
bool Under(const std::string& path, const fs::path& dir) {
  return path.starts_with(dir.string() + "/");
}

// The bytes a checkpoint says are already written, summed over its segments; the tests compare it
// with zero to know that a resume has something to build on.
int64_t Claimed(const Control& c) {
  int64_t sum = 0;
  for (const auto& s : c.segments) sum += s.done;
  return sum;
}

class ResilienceTest : public TransferTest {
 protected:
  // The shared body of the real and the injected disk-full tests: `full` is a folder whose file
  // system is (or plays) full once `fill` runs.
  void DiskFull(const fs::path& full, const std::shared_ptr<FileHooks>& hooks,
                const std::function<void()>& fill) {
    // Guards the counts, which the record hook updates and the polling loop below reads while the
    // engine is running.
    std::mutex mu;
    std::map<std::string, int> controls;
    hooks->record = [&](const std::string& path, std::string_view event) {
      std::lock_guard lock(mu);
      if (event == "control") ++controls[path];
    };
    // The hooks point at these locals: the engine must not outlive them, even on a failed ASSERT.
    struct StopEngine {
      // Declared after mu and controls, so it is destroyed before them and the engine is gone
      // while the hook's captures still exist.
      std::unique_ptr<Engine>& engine;
      ~StopEngine() { engine.reset(); }
    } stop_engine{engine_};
    auto control_count = [&](const std::string& path) {
      std::lock_guard lock(mu);
      // operator[] adds a zero entry for a path with no checkpoint yet, so an unknown path reads
      // as 0.
      return controls[path];
    };

    // At 8 MiB this is twice the 4 MiB tmpfs of the real test, so neither the ranged nor the
    // streamed copy can fit.
    const std::string big = Content(8 * kMiB, 41);
    server_.ServeContent("/ranged", big);
    server_.Serve("/stream", Script(big, [](HttpScript& s) { s.accept_ranges = false; }));
    const std::string slow = Content(2 * kMiB, 42);
    // Stalling after 1 MiB of 2 MiB keeps this job active, with bytes to checkpoint, while the
    // disk fills up around it.
    server_.Serve("/slow", Script(slow, [](HttpScript& s) { s.stall_after = kMiB; }));
    const std::string ok = Content(3 * kMiB, 43);
    server_.ServeContent("/ok", ok);
    Options o = Opts();
    o.FileHooks = hooks;
    o.MaxConcurrent = 4;
    Start(std::move(o));
    const aria2::OptionMap in_full = {{"dir", full.string()}};

    auto ranged = Wait(Add(server_.Url("/ranged"), in_full));
    EXPECT_EQ(ranged.Status, "error");
    EXPECT_THAT(ranged.ErrorMessage, HasSubstr("No space left on device"));
    EXPECT_THAT(ranged.ErrorMessage, HasSubstr((full / "ranged").string()));
    // The ranged job must fail before any byte counts as done, and must not leave a control file
    // that a later run would try to resume.
    EXPECT_EQ(ranged.CompletedLength, 0);
    EXPECT_FALSE(fs::exists(full / "ranged.moxel"));

    auto stream = Wait(Add(server_.Url("/stream"), in_full));
    EXPECT_EQ(stream.Status, "error");
    EXPECT_THAT(stream.ErrorMessage, HasSubstr("No space left on device"));
    // Without ranges the job fails partway through instead: some bytes were written, but fewer
    // than the whole 8 MiB.
    EXPECT_GT(stream.CompletedLength, 0);
    EXPECT_LT(stream.CompletedLength, 8 * kMiB);
    // Gives back the space the partial stream took; on the small tmpfs the slow job would
    // otherwise have no room to start.
    fs::remove(stream.Files[0].Path);

    const std::string slow_gid = Add(server_.Url("/slow"), in_full);
    const bool stalled = server_.WaitForStalls(1, std::chrono::seconds(30));
    ASSERT_TRUE(stalled) << engine_->TellStatus(kCtx, slow_gid)->Status << " "
                         << engine_->TellStatus(kCtx, slow_gid)->ErrorMessage;
    const std::string slow_path = WaitPath(slow_gid);
    // Waits for a checkpoint that claims at least one byte, since the checks after the fill need
    // an earlier good one to find. The lambda runs only when the assertion fails and lists the
    // folder for diagnosis.
    ASSERT_TRUE(WaitClaimed(slow_path, 1)) << [&] {
      auto loaded = LoadControl(slow_path);
      std::string listing = slow_path + " " + (loaded ? "ok" : loaded.error().Text()) + " " +
                            ReadBytes(slow_path + ".moxel");
      for (const auto& entry : fs::directory_iterator(full)) {
        listing += fmt::format(" | {} {}", entry.path().filename().string(),
                               entry.is_regular_file() ? entry.file_size() : 0);
      }
      return listing + " " + engine_->TellStatus(kCtx, slow_gid)->Status;
    }();
    // Read before fill(), because a checkpoint can be recorded while the disk is still filling.
    const int before = control_count(slow_path);
    fill();
    // Two more checkpoints, at least one of them after the disk filled up.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (control_count(slow_path) < before + 2 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_GE(control_count(slow_path), before + 2);
    // A checkpoint that cannot be written must leave the previous one readable and still claiming
    // bytes, and must not fail the job, which has hit no error on its data.
    auto kept = LoadControl(slow_path);
    ASSERT_TRUE(kept.has_value()) << kept.error().Text();
    EXPECT_GT(Claimed(*kept), 0);
    EXPECT_EQ(engine_->TellStatus(kCtx, slow_gid)->Status, "active");

    // Run on the same engine while the slow job is still stalled: a full disk may only hurt the
    // jobs that write to it.
    auto good = Wait(Add(server_.Url("/ok"), {{"dir", (tmp_ / "elsewhere").string()}}));
    ASSERT_EQ(good.Status, "complete") << good.ErrorMessage;
    EXPECT_TRUE(ReadBytes(good.Files[0].Path) == ok);
    ASSERT_TRUE(engine_->SaveSession(kCtx).has_value());
    EXPECT_TRUE(ParseJson(ReadBytes(tmp_ / "session.json")).has_value());
    // Removed before the server lets go of the stalled reply, so the job does not carry on writing
    // into the full folder.
    ASSERT_TRUE(engine_->Remove(kCtx, slow_gid).has_value());
    server_.Release();
    engine_.reset();
  }
};

// Plays a full disk at three separate points, one per job: allocating "ranged", writing "stream",
// and rewriting control files. The hooks capture locals by reference, which holds because DiskFull
// destroys the engine before it returns.
TEST_F(ResilienceTest, DiskFullInjected) {
  const fs::path full = tmp_ / "full";
  std::atomic<bool> filled{false};
  auto hooks = std::make_shared<FileHooks>();
  hooks->allocate_fault = [&](const std::string& path) {
    return Under(path, full) && fs::path(path).filename() == "ranged" ? ENOSPC : 0;
  };
  // Lower values of n pass and faults begin at 3, so the stream job gets some bytes down before it
  // fails, as DiskFull expects.
  hooks->write_fault = [&](const std::string& path, int64_t n) {
    return Under(path, full) && fs::path(path).filename() == "stream" && n >= 3 ? ENOSPC : 0;
  };
  // Silent until filled is set, so the slow job first gets a good checkpoint and only later ones
  // fail. The flag is atomic because the test sets it while the engine is running.
  hooks->control_fault = [&](const std::string& path) {
    return Under(path, full) && filled ? ENOSPC : 0;
  };
  DiskFull(full, hooks, [&] { filled = true; });
}

// Runs in a mount namespace of its own: the tmpfs disappears with the test process.
TEST_F(ResilienceTest, DiskFullRealTmpfs) {
  const fs::path full = tmp_ / "full";
  fs::create_directories(full);
  // The size is chosen against DiskFull's contents: 4 MiB holds the 2 MiB slow file but not the 8
  // MiB ones. Where the mount cannot be made, the test is skipped.
  if (const std::string why = PrivateTmpfs(full, "4m"); !why.empty()) GTEST_SKIP() << why;
  auto fill = [&] {
    std::ofstream filler(full / "filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    // Tries up to 4096 chunks of 4096 bytes, 16 MiB in all, four times the tmpfs. Flushing each
    // chunk brings the write error into the stream state, which ends the loop once the disk is
    // full.
    for (int i = 0; i < 4096 && filler.write(chunk.data(), chunk.size()); ++i) filler.flush();
  };
  DiskFull(full, std::make_shared<FileHooks>(), fill);
  ::umount2(full.c_str(), MNT_DETACH);
}

// Checks the order that makes a checkpoint believable: if a control file reached the disk before
// the data it claims, a crash between the two would make the resume skip bytes that were never
// stored.
TEST_F(ResilienceTest, DataIsFlushedBeforeEveryCheckpoint) {
  std::mutex mu;
  std::vector<std::string> events;
  auto hooks = std::make_shared<FileHooks>();
  hooks->record = [&](const std::string&, std::string_view e) {
    std::lock_guard lock(mu);
    events.emplace_back(e);
  };
  const std::string content = Content(20 * kMiB, 44);
  // Four replies stalled at 3 MiB each deliver at most 12 of the 20 MiB, so the job is surely
  // unfinished when it is paused.
  server_.Serve("/f", Script(content, [](HttpScript& s) {
                  s.stall_after = 3 * kMiB;
                  s.stall_times = 4;
                }));
  Options o = Opts();
  o.FileHooks = hooks;
  Start(std::move(o));
  const std::string gid = Add(server_.Url("/f"));
  ASSERT_TRUE(server_.WaitForStalls(4, std::chrono::seconds(30)));
  const std::string path = WaitPath(gid);
  ASSERT_TRUE(WaitClaimed(path, 1));
  // Pausing while the replies are stalled stops the job mid-file; the server is released only
  // afterwards, so unpausing has to continue from saved progress.
  ASSERT_TRUE(engine_->Pause(kCtx, gid).has_value());
  server_.Release();
  ASSERT_TRUE(engine_->Unpause(kCtx, gid).has_value());
  ASSERT_EQ(Wait(gid).Status, "complete");
  std::lock_guard lock(mu);
  // Requires several control writes, as the loop below would pass without checking anything if
  // there were none.
  ASSERT_GE(std::count(events.begin(), events.end(), "control"), 3);
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "control") continue;
    // A control write as the very first event would have no flush before it, and events[i - 1]
    // would be out of range.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(events[i - 1], "sync") << "control write " << i << " without a flush before it";
  }
  // The finished file must itself be flushed last, with no control write following it.
  EXPECT_EQ(events.back(), "sync");
}

// Kills a separate probe process in mid-download, then runs it again and checks from the server's
// log that it asked only for bytes the surviving checkpoint did not claim.
TEST_F(ResilienceTest, KilledProcessResumesFromItsCheckpoint) {
  const std::string content = Content(20 * kMiB, 45);
  // 20 MiB over the four segments asserted below is 5 MiB each, so a stall at 2.5 MiB leaves each
  // about half done.
  server_.Serve("/f", Script(content, [](HttpScript& s) { s.stall_after = 5 * kMiB / 2; }));
  const std::string dir = (tmp_ / "dl").string();
  const std::string session = (tmp_ / "probe-session.json").string();
  // Shared by both runs and without --url, so the second run can learn of the job only from the
  // session file.
  const std::vector<std::string> base = {NATIVEDL_PROBE, "--dir", dir, "--session", session};

  const Context first_ctx = Context::WithCancel(Context::Background());
  std::optional<Result<ProcessResult>> first;
  // RunProcess blocks until the probe ends, so it runs on its own thread; first may be read only
  // after the join.
  std::thread runner([&] {
    auto args = base;
    args.insert(args.end(), {"--url", server_.Url("/f")});
    first = RunProcess(first_ctx, ProcessOptions(args, 1 << 20, 1 << 20));
  });
  std::string path;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    // The other process may not have written the session yet, or may be replacing it; a failed
    // read or parse just means another round.
    if (auto doc = ParseJson(ReadBytes(session)); doc && (*doc)["jobs"].is_array()) {
      for (const Json& job : (*doc)["jobs"]) {
        if (job.contains("path")) path = job["path"];
      }
    }
    if (!path.empty()) {
      if (auto c = LoadControl(path); c && Claimed(*c) > 0) break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  first_ctx.Cancel();  // SIGKILL to the probe's process group
  runner.join();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(first.has_value());
  // Loaded after the kill and before the second run changes it, as the reference for which bytes
  // may still be requested.
  auto checkpoint = LoadControl(path);
  ASSERT_TRUE(checkpoint.has_value());
  ASSERT_EQ(checkpoint->segments.size(), 4u);

  // Later replies run to the end, the stalled ones are let go, and the log is emptied so that the
  // checks below see the second run alone.
  server_.Update("/f", [](HttpScript& s) { s.stall_after = -1; });
  server_.Release();
  server_.ClearLog();
  auto second = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(120)),
                           ProcessOptions(base, 1 << 20, 1 << 20));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(second->Succeeded()) << second->err << second->out;
  EXPECT_THAT(second->out, HasSubstr(" complete "));
  EXPECT_TRUE(ReadBytes(path) == content);
  EXPECT_FALSE(fs::exists(path + ".moxel"));
  for (const auto& req : server_.RequestsFor("/f")) {
    auto range = req.Header("Range");
    ASSERT_TRUE(range.has_value()) << "the second run asked for the whole file again";
    // Skips the six characters of "bytes="; stoll then stops at the dash, so
    // "bytes=7864320-10485759" gives 7864320.
    const int64_t first_byte = std::stoll(range->substr(6));
    bool within = false;
    for (const auto& s : checkpoint->segments) {
      // With 2 MiB done of a segment from 5 to 10 MiB, a request may start anywhere from 7 MiB up
      // to, but not at, 10 MiB.
      if (first_byte >= s.start + s.done && first_byte < s.end) within = true;
    }
    EXPECT_TRUE(within) << *range;
  }
  // The limit is 12 of the 20 MiB; starting over would serve all 20.
  EXPECT_LT(server_.BytesServed("/f"), static_cast<int64_t>(content.size()) * 6 / 10);
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed again so that nginx can bind the port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Shows that something is listening by opening a connection and dropping it without sending a
// request, so it adds no range request to the access log.
bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

TEST_F(ResilienceTest, RealNginx) {
  std::string nginx;
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) nginx = candidate;
  }
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
  const fs::path root = tmp_ / "nginx";
  fs::create_directories(root / "www");
  fs::create_directories(root / "tmp");
  const std::string content = Content(24 * kMiB, 46);
  WriteBytes(root / "www" / "big.bin", content);
  const int port = FreePort();
  // Doubled braces are fmt's escape for single ones. The log format yields lines such as 206
  // "bytes=0-99", which the checks at the end search for, and limit_rate slows each reply enough
  // for a pause to land mid-file. Under root the workers stay root, so they can read the test's
  // folder.
  const std::string conf = fmt::format(
      R"({user}
worker_processes 1;
error_log {root}/error.log;
pid {root}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format ranges '$status "$http_range"';
  access_log {root}/access.log ranges;
  client_body_temp_path {root}/tmp/body;
  proxy_temp_path {root}/tmp/proxy;
  fastcgi_temp_path {root}/tmp/fastcgi;
  uwsgi_temp_path {root}/tmp/uwsgi;
  scgi_temp_path {root}/tmp/scgi;
  sendfile on;
  keepalive_timeout 30;
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
    limit_rate 4m;
  }}
}}
)",
      fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""), fmt::arg("root", root.string()),
      fmt::arg("port", port));
  WriteBytes(root / "nginx.conf", conf);

  const Context nginx_ctx = Context::WithCancel(Context::Background());
  // "daemon off;" keeps nginx in the foreground as RunProcess's child, so that cancelling the
  // context ends it.
  std::thread runner([&] {
    (void)RunProcess(
        nginx_ctx, ProcessOptions({nginx, "-p", root.string(), "-c", (root / "nginx.conf").string(),
                                   "-g", "daemon off;"},
                                  1 << 16, 1 << 16));
  });
  // Runs on every way out, failed assertions included; destroying a std::thread that was not
  // joined would terminate the test process.
  struct Stop {
    const Context& ctx;
    std::thread& t;
    ~Stop() {
      ctx.Cancel();
      t.join();
    }
  } stop{nginx_ctx, runner};
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!CanConnect(port) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(CanConnect(port)) << ReadBytes(root / "error.log");

  Start(Opts());
  const std::string gid = Add(fmt::format("http://127.0.0.1:{}/big.bin", port));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Pauses after at least 4 of 24 MiB, so that some segments have progress and the file is still
  // incomplete.
  while (engine_->TellStatus(kCtx, gid)->CompletedLength < 4 * kMiB &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(engine_->Pause(kCtx, gid).has_value());
  const std::string path = engine_->TellStatus(kCtx, gid)->Files[0].Path;
  // Read between Pause and Unpause, so it describes exactly the state the job resumes from.
  auto saved = LoadControl(path);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->segments.size(), 4u);
  ASSERT_TRUE(engine_->Unpause(kCtx, gid).has_value());
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(ReadBytes(path) == content);

  const std::string log = ReadBytes(root / "access.log");
  std::vector<std::string> resumed;
  for (const auto& s : saved->segments) {
    // Untouched and finished segments show no resume, so only partly done ones predict a log line.
    // For a segment from 6291456 to 12582912 with 1048576 done it is "bytes=7340032-12582911",
    // since end is exclusive and the header's last byte is not.
    if (s.done > 0 && s.Remaining() > 0) {
      resumed.push_back(fmt::format("206 \"bytes={}-{}\"", s.start + s.done, s.end - 1));
    }
  }
  EXPECT_FALSE(resumed.empty());
  for (const auto& line : resumed) EXPECT_THAT(log, HasSubstr(line));
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 4);
  size_t ranged = 0;
  for (size_t at = log.find("206 \"bytes="); at != std::string::npos;
       at = log.find("206 \"bytes=", at + 1)) {
    ++ranged;
  }
  // Counts the ranged requests of the first split, at least three, on top of one for each resumed
  // segment.
  EXPECT_GE(ranged, 3u + resumed.size());
}

}  // namespace
}  // namespace moxel::nativedl::test
