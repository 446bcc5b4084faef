/*
 * Drives the manager with shell scripts in the place of yt-dlp and a fake release server in the
 * place of the real host. The fixture turns script text into bytes that a test either publishes as
 * the release asset or places on disk as the own, shipped or system copy. Every such script
 * records its arguments and counts its run in two shared files, so a test can tell what ran and
 * how often. Tests of downloads in progress publish with a hold point, wait until the server is
 * holding, look at the state, then open the gate or cancel. Plain tests cover the redirect and
 * error-text functions.
 */
#include "social/ytdlp_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/fake_release_server.h"
#include "testing/file_helpers.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

namespace moxel::social {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeReleaseServer;
using moxel::testing::FileMode;
using moxel::testing::ProcessGone;
using moxel::testing::ReadBytes;
using moxel::testing::RecordPidLine;
using moxel::testing::WaitForPid;
using moxel::testing::WriteBytes;
using moxel::testing::WriteShellScript;
using namespace std::chrono_literals;

// Passed only to scripts here, so nothing is fetched from it; the argument test expects it back
// unchanged as the last argument.
constexpr std::string_view kPost = "https://www.instagram.com/p/Cabc123/";

// Compared position by position, so a change of order in the command line fails as well as a
// change of text. The literals after "-f" join into one argument, which makes 11 entries. Its
// alternatives, split by "/", are tried left to right: H.264 MP4 video plus AAC audio, a combined
// MP4, another MP4 video plus AAC audio, then a combined file in whatever container, each over
// http(s) and none over DASH.
const std::vector<std::string> kExpectedArgs = {
    "-J",
    "--no-playlist",
    "--ignore-no-formats-error",
    "--no-warnings",
    "--no-progress",
    "--no-config",
    "--no-cache-dir",
    "-f",
    "bv[ext=mp4][vcodec^=avc1][protocol^=http][protocol!*=dash]+ba[acodec^=mp4a][protocol^=http]"
    "[protocol!*=dash]/b[ext=mp4][protocol^=http][protocol!*=dash]/bv[ext=mp4][protocol^=http]"
    "[protocol!*=dash]+ba[acodec^=mp4a][protocol^=http][protocol!*=dash]/b[protocol^=http]"
    "[protocol!*=dash]",
    "-S",
    "vcodec:h264,res:1080,acodec:aac",
};

// Backdates both access and modification time, cut to whole seconds. The ASSERT leaves only this
// helper, so a caller goes on after a failure unless it checks for one.
void SetAge(const fs::path& path, std::chrono::system_clock::duration age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const timespec ts{static_cast<time_t>(secs.count()), 0};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A missing file reads as 100000 hours old, so a check that the copy is recent fails instead of
// passing by accident.
std::chrono::system_clock::duration AgeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::chrono::hours(100000);
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime;
}

// Finds the temporary download files by their name prefix. The error_code overload makes a folder
// that was never created give an empty list instead of throwing, which matters when an install
// stops early.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(".yt-dlp-")) {
      out.push_back(entry.path().filename());
    }
  }
  return out;
}

// Polls a condition the code guarantees will become true, up to a bound.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

class YtDlpManagerTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(log::Init(tmp_ / "logs")); }
  void TearDown() override { log::Reset(); }

  // The inner "logs" folder is added below the folder handed to Init, hence the doubled name.
  std::string Log() { return ReadBytes(tmp_ / "logs" / "logs" / "moxel-downloader.log"); }

  // A fake yt-dlp: records its arguments one per NUL, counts its runs, then runs `body`.
  std::string Script(std::string_view body) {
    // The counter is static so that two scripts in one test get different file names and neither
    // overwrites the other.
    static int n = 0;
    const fs::path at = tmp_ / ("script-" + std::to_string(++n));
    // The argument file is written with ">" and so describes the latest run only, while the run
    // file grows with ">>" by one line per run. Both paths are written into the script itself, so
    // it reports to the same place from wherever it is installed.
    WriteShellScript(at, "printf '%s\\0' \"$@\" > '" + argv_file_.string() + "'\necho run >> '" +
                             runs_file_.string() + "'\n" + std::string(body));
    // Returns the content, not the path: the same bytes can then be published, hashed and compared
    // with the installed copy.
    return ReadBytes(at);
  }
  // The quoted 'FIM' keeps the shell from expanding anything inside the JSON. The here-document
  // ends the output with a newline, which is why expected results end in "\n".
  std::string Printing(std::string_view json) {
    return Script("cat <<'FIM'\n" + std::string(json) + "\nFIM\n");
  }
  // A program on disk with that content.
  fs::path Program(const std::string& name, const std::string& bytes) {
    const fs::path at = tmp_ / name;
    WriteBytes(at, bytes, 0755);
    return at;
  }

  // Both lookups are replaced so that a yt-dlp present on the test machine cannot change the
  // outcome; with the empty defaults neither is found and the manager must use its own copy. Each
  // call builds a separate manager over the same data folder and server.
  std::shared_ptr<YtDlp> Manager(std::string junto = "", std::string sistema = "") {
    YtDlpOptions options;
    options.release_host = release_.Host();
    auto manager = std::make_shared<YtDlp>(data_, options);
    manager->junto = [junto] { return junto; };
    manager->sistema = [sistema] { return sistema; };
    return manager;
  }
  fs::path Own() const { return data_ / "bin" / "yt-dlp"; }
  void PlaceOwn(const std::string& bytes, std::chrono::system_clock::duration age) {
    fs::create_directories(Own().parent_path());
    WriteBytes(Own(), bytes, 0755);
    // Must follow the write, which would otherwise set the modification time back to now.
    SetAge(Own(), age);
  }
  int Runs() {
    const std::string text = ReadBytes(runs_file_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::vector<std::string> Argv() {
    const std::string bytes = ReadBytes(argv_file_);
    std::vector<std::string> out;
    size_t start = 0;
    // Splits on the NUL that ends each argument, so empty arguments and ones with spaces or
    // newlines come back intact; bytes after the last NUL are dropped.
    for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(bytes.substr(start, nul - start));
    }
    return out;
  }

  // An own copy 73 h old, one extraction with it, and the update that extraction started held
  // half-way through the asset.
  std::shared_ptr<YtDlp> HoldAnUpdate() {
    // One hour past the 72-hour limit, so the extraction below runs this copy and also starts an
    // update.
    PlaceOwn(old_, 73h);
    // The server stops after half of the asset, which keeps the update in progress until the gate
    // opens or the manager cancels it.
    release_.Publish(fresh_, static_cast<int64_t>(fresh_.size() / 2));
    auto manager = Manager();
    auto first = manager->Extrair(Context::Background(), std::string(kPost));
    // ASSERT cannot be used in a function that returns a value, so failures here are only
    // recorded; callers check HasFailure() before relying on the held state.
    EXPECT_EQ(first.value_or("(failed)"), "{\"v\": \"old\"}\n");
    EXPECT_TRUE(release_.WaitForHeld());
    return manager;
  }

  moxel::testing::ScopedNoProxy no_proxy_;
  FakeReleaseServer release_;
  fs::path data_ = tmp_ / "data";
  fs::path argv_file_ = tmp_ / "argv";
  fs::path runs_file_ = tmp_ / "runs";
  // These two call Printing, which uses the argument and run paths. Members are initialised in
  // declaration order, so they have to stay below argv_file_ and runs_file_.
  const std::string old_ = Printing(R"({"v": "old"})");
  const std::string fresh_ = Printing(R"({"v": "new"})");
};

// Starts with no data folder and no shipped or system copy, so the only way to an answer is
// through a complete installation.
TEST_F(YtDlpManagerTest, FirstUseInstallsTheCheckedCopyAndRunsIt) {
  const std::string asset = Printing(R"({"id": "1"})");
  release_.Publish(asset);
  auto manager = Manager();
  auto got = manager->Extrair(Context::Background(), std::string(kPost));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"id\": \"1\"}\n");

  EXPECT_EQ(ReadBytes(Own()), asset);
  EXPECT_EQ(FileMode(Own()), 0755);
  EXPECT_LT(AgeOf(Own()), 30s);
  EXPECT_NE(Log().find("yt-dlp: instalado yt-dlp_linux em " + Own().string()), std::string::npos)
      << Log();

  const std::vector<std::string> argv = Argv();
  // 11 fixed arguments plus "--" and the link make 13. The check is an ASSERT because the lines
  // below index into the vector.
  ASSERT_EQ(argv.size(), kExpectedArgs.size() + 2);
  for (size_t i = 0; i < kExpectedArgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(argv[i], kExpectedArgs[i]);
  }
  // "--" ends option parsing, so a link that begins with a dash cannot be taken for an option.
  EXPECT_EQ(argv[kExpectedArgs.size()], "--");
  EXPECT_EQ(argv[kExpectedArgs.size() + 1], kPost);
}

TEST_F(YtDlpManagerTest, NothingIsExecutableBeforeItsDigestMatches) {
  const std::string asset = Printing(R"({"id": "2"})");
  release_.Publish(asset, static_cast<int64_t>(asset.size() / 2));
  auto manager = Manager();
  // Runs on another thread because the extraction blocks on the held download until this test
  // opens the gate.
  auto running = std::async(std::launch::async, [&] {
    return manager->Extrair(Context::Background(), std::string(kPost));
  });
  ASSERT_TRUE(release_.WaitForHeld());
  std::vector<fs::path> in_bin;
  for (const auto& entry : fs::directory_iterator(data_ / "bin")) in_bin.push_back(entry.path());
  ASSERT_EQ(in_bin.size(), 1u);
  EXPECT_TRUE(in_bin[0].filename().string().starts_with(".yt-dlp-")) << in_bin[0];
  // With half of the asset written, the single file in the folder must carry no execute bit for
  // owner, group or others.
  EXPECT_EQ(FileMode(in_bin[0]) & 0111, 0);
  release_.OpenGate();
  auto got = running.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Leftovers(data_ / "bin").empty());

  // A served program whose digest is not the published one is never kept, let alone run.
  const fs::path marker = tmp_ / "ran";
  const std::string old = Printing(R"({"id": "old"})");
  PlaceOwn(old, 5h);
  const auto old_age = AgeOf(Own());
  // The list is well formed and names the asset, but gives the digest of other content, so the
  // failure comes from the comparison and not from parsing.
  release_.ServeSums(FakeReleaseServer::SumsLine("something else"));
  // If this program were ever run it would create the marker, whose absence is checked at the end.
  release_.ServeFile(FakeReleaseServer::kAsset, Script("touch '" + marker.string() + "'\n"));
  auto mismatch = Manager()->instalar(Context::Background());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "yt-dlp baixado não confere com o SHA-256 publicado");
  EXPECT_EQ(ReadBytes(Own()), old);
  // A rejected download must not count as a confirmation: the 5-hour age may differ only by the
  // time the test itself took, not drop to zero.
  EXPECT_NEAR(std::chrono::duration<double>(AgeOf(Own()) - old_age).count(), 0, 5);
  EXPECT_GT(AgeOf(Own()), 4h);
  EXPECT_TRUE(Leftovers(data_ / "bin").empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(YtDlpManagerTest, ChecksumListAndFetches) {
  const std::string asset = Printing("{}");
  const std::string line = FakeReleaseServer::SumsLine(asset);
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal characters at the start of the line.
  const std::string digest = line.substr(0, 64);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Listens on a second loopback address, so the redirect case really changes host.
  FakeReleaseServer storage("127.0.0.2");
  storage.ServeFile("stored", asset);
  // Has the right length and alphabet for a digest, so a case using it gets past any check of form
  // and fails on the comparison.
  const std::string wrong(64, 'a');
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string error;  // "" when it installs
    // One byte below the asset's size cuts the download short and changes its digest, which is why
    // that case reports a mismatch and not a size error; a cap equal to the size loses nothing.
    int64_t cap = kYtDlpAssetCap;
  } cases[] = {
      {"no line for the asset", [&] { release_.ServeSums(wrong + "  yt-dlp.exe\n"); },
       "o release do yt-dlp não lista yt-dlp_linux"},
      {"the later of two lines wins",
       [&] { release_.ServeSums(line + wrong + "  yt-dlp_linux\n"); },
       "yt-dlp baixado não confere com o SHA-256 publicado"},
      {"the later of two lines wins, matching",
       [&] { release_.ServeSums(wrong + "  yt-dlp_linux\n" + line); }, ""},
      {"an upper-case digest", [&] { release_.ServeSums(upper + "  yt-dlp_linux\r\n"); }, ""},
      {"a three-field line is ignored",
       [&] { release_.ServeSums(digest + "  yt-dlp_linux  extra\n"); },
       "o release do yt-dlp não lista yt-dlp_linux"},
      {"checksum list missing", [&] { release_.Handle(FakeReleaseServer::kSums, 404); },
       "GitHub respondeu HTTP 404"},
      {"asset missing", [&] { release_.Handle(FakeReleaseServer::kAsset, 404); },
       "GitHub respondeu HTTP 404 ao baixar o yt-dlp"},
      {"asset past the cap", [] {}, "yt-dlp baixado não confere com o SHA-256 publicado",
       static_cast<int64_t>(asset.size()) - 1},
      {"asset exactly at the cap", [] {}, "", static_cast<int64_t>(asset.size())},
      {"asset redirected to a storage host", [&] { release_.RedirectAsset(storage.Url("stored")); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Without this the copy installed by one case would be found and merely confirmed by the next,
    // and its asset rules would go untested.
    fs::remove_all(data_, ec);
    // Comes before setup, which then overrides just the part its case is about; it also puts back
    // what the previous case replaced.
    release_.Publish(asset);
    c.setup();
    auto manager = Manager();
    manager->max_asset = c.cap;
    auto got = manager->instalar(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(ReadBytes(Own()), asset);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_FALSE(fs::exists(Own()));
    }
    EXPECT_TRUE(Leftovers(data_ / "bin").empty());
  }
  // Exactly one request shows that the redirect was followed and that no other case reached the
  // storage host.
  EXPECT_EQ(storage.RequestsFor("stored").size(), 1u);
}

// The rule depends on where the chain began: from an https release a plain http target is refused,
// even with the scheme in capitals, while an http release may go on over http.
TEST(YtDlpRedirectsTest, NeverFromHttpsToHttp) {
  struct Case {
    std::string release, next;
    // How many requests the chain already holds: 1 still follows, 10 stops.
    size_t chain;
    std::string error;  // "" follows
  } cases[] = {
      {"https://github.com/r/", "https://objects.example/a", 1, ""},
      {"https://github.com/r/", "http://objects.example/a", 1,
       "o download do yt-dlp não pode sair de https"},
      {"https://github.com/r/", "HTTP://objects.example/a", 1,
       "o download do yt-dlp não pode sair de https"},
      {"http://127.0.0.1:9/r/", "http://127.0.0.2:9/a", 1, ""},
      {"https://github.com/r/", "https://objects.example/a", 10, "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    auto policy = ytdlpRedirects(c.release);
    auto got = policy(c.next, std::vector<std::string>(c.chain, c.release));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, http::RedirectAction::kFollow);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// At 80 hours the copy is overdue, but its digest equals the published one, so the checksum list
// is fetched, the asset is not, and the file's time moves to now.
TEST_F(YtDlpManagerTest, ACurrentCopyIsOnlyConfirmed) {
  const std::string asset = Printing("{}");
  release_.Publish(asset);
  PlaceOwn(asset, 80h);
  ASSERT_TRUE(Manager()->instalar(Context::Background()));
  EXPECT_TRUE(release_.RequestsFor(FakeReleaseServer::kAsset).empty());
  EXPECT_EQ(release_.RequestsFor(FakeReleaseServer::kSums).size(), 1u);
  EXPECT_LT(AgeOf(Own()), 30s);

  // Something that is not a file in the copy's place is moved aside, not lost.
  std::error_code ec;
  fs::remove_all(data_, ec);
  // Makes a folder where the program should be. Once it holds a file, a plain rename cannot
  // replace it, which forces the path that moves the old entry to "yt-dlp.velho".
  fs::create_directories(Own());
  WriteBytes(Own() / "keep.txt", "kept");
  ASSERT_TRUE(Manager()->instalar(Context::Background()));
  EXPECT_EQ(ReadBytes(Own()), asset);
  EXPECT_EQ(ReadBytes(data_ / "bin" / "yt-dlp.velho" / "keep.txt"), "kept");
}

// Two threads share one manager with nothing installed. Whichever installs second must find the
// first one's copy in place, and this holds even if the second thread starts late.
TEST_F(YtDlpManagerTest, TwoFirstUsesDownloadOnce) {
  const std::string asset = Printing(R"({"id": "3"})");
  release_.Publish(asset, static_cast<int64_t>(asset.size() / 2));
  auto manager = Manager();
  auto one = std::async(std::launch::async, [&] {
    return manager->Extrair(Context::Background(), std::string(kPost));
  });
  auto two = std::async(std::launch::async, [&] {
    return manager->Extrair(Context::Background(), std::string(kPost));
  });
  ASSERT_TRUE(release_.WaitForHeld());
  release_.OpenGate();
  for (auto* f : {&one, &two}) {
    auto got = f->get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "{\"id\": \"3\"}\n");
  }
  // A single asset reply for two successful extractions is the proof that the second did not
  // download again.
  EXPECT_EQ(release_.FileStats().replies, 1);
}

TEST_F(YtDlpManagerTest, AnOldCopyRunsAtOnceAndUpdatesInTheBackground) {
  auto manager = HoldAnUpdate();
  ASSERT_FALSE(HasFailure());
  // The first update is still held here. This call must neither wait for it nor start another, so
  // it answers from the old copy and the request counts stay at one.
  auto second = manager->Extrair(Context::Background(), std::string(kPost));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, "{\"v\": \"old\"}\n");
  EXPECT_EQ(release_.FileStats().replies, 1);
  EXPECT_EQ(release_.RequestsFor(FakeReleaseServer::kSums).size(), 1u);

  release_.OpenGate();
  // The replacement happens on the manager's background thread, so the test has to poll for it.
  ASSERT_TRUE(Eventually([&] { return ReadBytes(Own()) == fresh_; }));
  // Waits for the update to finish, so the folder is looked at only when nothing is still working
  // in it.
  manager->Close();
  EXPECT_TRUE(Leftovers(data_ / "bin").empty());
}

// The extraction succeeds with the old copy although its update gets a 503; the failure shows up
// only in the log, and the copy stays in place.
TEST_F(YtDlpManagerTest, AFailedUpdateIsLogged) {
  const std::string old = Printing(R"({"v": "old"})");
  PlaceOwn(old, 73h);
  release_.Handle(FakeReleaseServer::kSums, 503);
  auto manager = Manager();
  auto got = manager->Extrair(Context::Background(), std::string(kPost));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(Eventually([&] {
    return Log().find("yt-dlp: atualização falhou: GitHub respondeu HTTP 503") != std::string::npos;
  })) << Log();
  EXPECT_EQ(ReadBytes(Own()), old);
}

TEST_F(YtDlpManagerTest, CloseEndsAHeldUpdatePromptly) {
  auto manager = HoldAnUpdate();
  ASSERT_FALSE(HasFailure());
  const auto start = std::chrono::steady_clock::now();
  manager->Close();
  // The gate is never opened, so the download cannot end by itself; Close returns this soon only
  // if cancelling interrupts it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ReadBytes(Own()), old_);
  EXPECT_TRUE(Leftovers(data_ / "bin").empty());

  // Closed: extraction still works, and no update starts.
  SetAge(Own(), 80h);
  auto after = manager->Extrair(Context::Background(), std::string(kPost));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(release_.FileStats().replies, 1);
}

// A retry needs a copy the manager owns, a last check that is not too recent, and an error that
// does not blame the post. Each case leaves out one of these or meets them all, and the run and
// request counts show which path was taken.
TEST_F(YtDlpManagerTest, RetriesOnlyWhereAFreshCopyMayHelp) {
  // Lies outside the data folder, so a reinstall does not erase the memory of the first failure.
  const fs::path failed_once = tmp_ / "failed-once";
  // Fails the first time it runs, then answers.
  const std::string flaky =
      Script("if [ ! -e '" + failed_once.string() + "' ]; then touch '" + failed_once.string() +
             "'; echo 'ERROR: [site] 1: temporário' >&2; exit 1; fi\n"
             "echo '{\"ok\": 1}'\n");
  const std::string private_post = Script("echo 'ERROR: Private video' >&2; exit 1\n");
  struct Case {
    std::string what;
    std::string program;
    std::chrono::system_clock::duration age;
    std::string where;  // "own", "junto", "sistema"
    std::string want;   // the result, or "!" + the error
    int runs;
    // The successful retry asks for the list once, to confirm the copy. The system case also asks
    // once, but before its only run, because an installation is tried first and gets a 503.
    size_t sums_requests;
  } cases[] = {
      {"own copy, checked 2 h ago", flaky, 2h, "own", "{\"ok\": 1}\n", 2, 1},
      {"own copy, checked 30 min ago", flaky, 30min, "own", "!temporário", 1, 0},
      {"the post is private", private_post, 2h, "own", "!Private video", 1, 0},
      {"shipped copy", flaky, 2h, "junto", "!temporário", 1, 0},
      {"system copy", flaky, 2h, "sistema", "!temporário", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(data_, ec);
    // The flaky script fails only while this marker is absent; left over from an earlier case, it
    // would make the next first run succeed.
    fs::remove(failed_once, ec);
    fs::remove(runs_file_, ec);
    // The server's count runs on across the cases, so each case is judged by the difference.
    const size_t sums_before = release_.RequestsFor(FakeReleaseServer::kSums).size();
    std::shared_ptr<YtDlp> manager;
    if (c.where == "own") {
      PlaceOwn(c.program, c.age);
      // Publishes the very bytes already on disk, so the retry confirms the copy without a
      // download and runs the same program again.
      release_.Publish(c.program);
      manager = Manager();
    } else if (c.where == "junto") {
      manager = Manager(Program("shipped", c.program).string());
    } else {
      release_.Handle(FakeReleaseServer::kSums, 503);
      manager = Manager("", Program("system", c.program).string());
    }
    auto got = manager->Extrair(Context::Background(), std::string(kPost));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(Runs(), c.runs);
    EXPECT_EQ(release_.RequestsFor(FakeReleaseServer::kSums).size() - sums_before, c.sums_requests);
  }

  // A shipped copy wins over an own copy, which is then neither run nor updated.
  std::error_code ec;
  fs::remove_all(data_, ec);
  PlaceOwn(Printing(R"({"from": "own"})"), 73h);
  const size_t requests = release_.Http().RequestCount();
  auto manager = Manager(Program("shipped2", Printing(R"({"from": "shipped"})")).string());
  auto got = manager->Extrair(Context::Background(), std::string(kPost));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"from\": \"shipped\"}\n");
  // Waits for any update that might have started, so the request count compared next is final.
  manager->Close();
  EXPECT_EQ(release_.Http().RequestCount(), requests);
}

// The same 503 has two outcomes: with a system copy the extraction works and the log says why it
// was used, without one the error carries the download's cause.
TEST_F(YtDlpManagerTest, FallsBackToTheSystemCopy) {
  release_.Handle(FakeReleaseServer::kSums, 503);
  const fs::path system = Program("system", Printing(R"({"from": "system"})"));
  auto got = Manager("", system.string())->Extrair(Context::Background(), std::string(kPost));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"from\": \"system\"}\n");
  EXPECT_NE(Log().find("yt-dlp: não deu para baixar (GitHub respondeu HTTP 503); usando o do "
                       "sistema"),
            std::string::npos)
      << Log();

  auto none = Manager()->Extrair(Context::Background(), std::string(kPost));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "não deu para preparar o suporte a redes sociais: GitHub respondeu HTTP 503");
}

TEST(YtDlpTextsTest, UltimoErro) {
  // Longer than 64 KiB (65536 bytes), enough to end the scan: the "ERROR: after" line behind it is
  // not seen and "before" is reported.
  const std::string long_line(70000, 'x');
  struct Case {
    std::string what, text;
    // How the run ended matters only when the text is blank; the first case passes one too, and
    // the ERROR line still wins.
    std::optional<std::string> run_error;
    std::string want;
  } cases[] = {
      {"last ERROR line wins, site and id dropped",
       "WARNING: slow\nERROR: first\n  ERROR: [instagram] Cabc: Requested content is not "
       "available  \n",
       "exit status 1", "Requested content is not available"},
      {"report request cut", "ERROR: boom; please report this issue on GitHub", std::nullopt,
       "boom"},
      {"report request at the start stays", "; please report this issue", std::nullopt,
       "; please report this issue"},
      {"no ERROR line: whole text", "  something odd\nmore  ", std::nullopt, "something odd\nmore"},
      {"bracket without id colon stays", "ERROR: [site] nothing more", std::nullopt,
       "[site] nothing more"},
      {"empty with a run error", " \n ", "exit status 1", "yt-dlp: exit status 1"},
      {"empty without a run error", "", std::nullopt, "o yt-dlp falhou sem dizer o motivo"},
      {"cut at 300 bytes", "ERROR: " + std::string(400, 'e'), std::nullopt, std::string(300, 'e')},
      {"reading stops at an over-long line", "ERROR: before\n" + long_line + "\nERROR: after\n",
       std::nullopt, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ultimoErro(c.text, c.run_error), c.want);
  }
}

// Matching ignores case and looks inside the message. Text that names no known problem with the
// post counts as worth another try.
TEST(YtDlpTextsTest, ValeTentarDeNovo) {
  struct Case {
    std::string text;
    bool retry;
  } cases[] = {
      {"temporário", true},
      {"Unable to extract data", true},
      {"This video is PRIVATE", false},
      {"Private video", false},
      {"login required", false},
      {"Use --cookies for logged-in content", false},
      {"Post removed", false},
      {"Video unavailable", false},
      {"This post does not exist", false},
      {"blocked in your country", false},
      {"HTTP Error 404: Not Found", false},
      {"No video formats found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valeTentarDeNovo(Error(c.text)), c.retry);
  }
}

TEST_F(YtDlpManagerTest, RunsAreBoundedInOutputAndTime) {
  // Writes 1 MiB against a cap of 1000 bytes and then sleeps. The exec keeps the process id, so
  // the recorded one still identifies the sleeping process, and a quick return means it was
  // killed.
  const fs::path big =
      Program("big", Script(RecordPidLine(tmp_ / "pid-big") +
                            "head -c 1048576 /dev/zero | tr '\\0' 'a'\nexec sleep 30\n"));
  auto over = rodarExec(Context::Background(), big.string(), std::string(kPost), 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "a resposta do yt-dlp passou de 1000 bytes");
  // No waiting is needed: the script records its id before it writes any output, and the run has
  // already ended.
  const pid_t big_pid = WaitForPid(tmp_ / "pid-big", 0ms);
  ASSERT_GT(big_pid, 0);
  EXPECT_TRUE(ProcessGone(big_pid));

  // The script leaves an ERROR line before it hangs; the result must still be the deadline and not
  // that text.
  const fs::path hang = Program("hang", Script(RecordPidLine(tmp_ / "pid-hang") +
                                               "echo 'ERROR: not this' >&2\nexec sleep 30\n"));
  const Context short_ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto late = rodarExec(short_ctx, hang.string(), std::string(kPost), 1 << 20);
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsKind(late.error(), kDeadlineExceeded)) << late.error().Text();
  const pid_t hang_pid = WaitForPid(tmp_ / "pid-hang", 0ms);
  ASSERT_GT(hang_pid, 0);
  EXPECT_TRUE(ProcessGone(hang_pid));
}

// The held update belongs to one manager and the waiting install to another, which shows that the
// installation lock covers the process and not a single object.
TEST_F(YtDlpManagerTest, AForegroundInstallWaitsOnlyWhileItsContextLives) {
  auto manager = HoldAnUpdate();
  ASSERT_FALSE(HasFailure());
  const Context short_ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto waited = Manager()->instalar(short_ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsKind(waited.error(), kDeadlineExceeded)) << waited.error().Text();
  // Only the held update's own request: the waiting install gave up at its 200 ms deadline before
  // asking for the list.
  EXPECT_EQ(release_.RequestsFor(FakeReleaseServer::kSums).size(), 1u);
  manager->Close();
}

}  // namespace
}  // namespace moxel::social
