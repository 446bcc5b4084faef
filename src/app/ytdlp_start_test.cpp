// The yt-dlp manager as the started program holds it: registered at start, stopped at shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/instance.h"
#include "base/log.h"
#include "social/extrator.h"
#include "testing/fake_engine.h"
#include "testing/fake_release_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/memory_secret_store.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeReleaseServer;
using moxel::testing::ReadBytes;
using namespace std::chrono_literals;

constexpr char kPost[] = "https://www.instagram.com/p/Cabc123/";

// Writes a shell script that prints `json` whatever its arguments, to stand in for yt-dlp, and
// returns the script's bytes for a later comparison or for publishing as a release. The quoted
// 'FIM' keeps the shell from expanding anything in the JSON, which must not itself hold a line of
// just FIM.
std::string Printing(const fs::path& at, std::string_view json) {
  moxel::testing::WriteShellScript(at, "cat <<'FIM'\n" + std::string(json) + "\nFIM\n");
  return ReadBytes(at);
}

timespec MtimeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Sets access and modification time back by `age`, in whole seconds: 73h means 262800 seconds
// before now. A failed ASSERT here only leaves this helper; the test goes on.
void Age(const fs::path& path, std::chrono::seconds age) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const timespec when{
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now - age).count()), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class YtDlpStartTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(log::Init(tmp_ / "log")); }
  void TearDown() override { log::Reset(); }

  config::Config MakeConfig() {
    config::Config cfg;
    cfg.DataDir = (tmp_ / "data").string();
    cfg.ConfigDir = (tmp_ / "config").string();
    cfg.CacheDir = (tmp_ / "cache").string();
    cfg.TempDir = (tmp_ / "tmp").string();
    // These four folders exist before Start runs; the library folder below is only named.
    for (const std::string& dir : {cfg.DataDir, cfg.ConfigDir, cfg.CacheDir, cfg.TempDir}) {
      fs::create_directories(dir);
    }
    cfg.VevedEruvuRoot = (tmp_ / "library").string();
    cfg.BindAddr = "127.0.0.1";
    cfg.Port = 43219;  // never bound: no test here listens
    cfg.MaxConcurrent = 1;
    cfg.Engine = "native";
    return cfg;
  }

  // Replaces what would reach outside the test: secrets stay in memory, the engine is a fake whose
  // close succeeds at once, and releases are asked for at `release_host`.
  StartOptions Options(std::string release_host) {
    StartOptions options;
    options.secrets = std::make_shared<moxel::testing::MemorySecretStore>();
    options.engine_factory = [](nativedl::Options) -> Result<BuiltEngine> {
      return BuiltEngine{.engine = std::make_unique<moxel::testing::FakeEngine>(),
                         .close = [] { return Status{}; }};
    };
    options.api.pairing = api::Pairing::ForTest(std::string(64, 'a'));
    options.ytdlp_version = [] { return Result<std::string>("2099.01.02"); };
    options.ytdlp.release_host = std::move(release_host);
    return options;
  }

  // Has to match the DataDir set in MakeConfig. The tests put their script here before Start, so
  // that the program finds it as its own copy.
  fs::path Own() const { return tmp_ / "data" / "bin" / "yt-dlp"; }

  moxel::testing::ScopedNoProxy no_proxy_;
  // Puts back whatever extractor was registered before Start registered its own.
  social::ScopedRegistrar registrar_{nullptr};
};

TEST_F(YtDlpStartTest, TheStartedProgramAnswersSocialLinksWithItsOwnCopy) {
  fs::create_directories(Own().parent_path());
  const std::string copy =
      Printing(Own(), R"({"id": "Cabc123", "title": "Post", "url": "https://cdn.example/v.mp4",)"
                      R"( "ext": "mp4", "vcodec": "avc1", "acodec": "mp4a"})");
  // One hour old, against 73 hours in the next test, where an update does begin.
  Age(Own(), 1h);
  const timespec before = MtimeOf(Own());
  // No server is started on this port, so a request for a release would fail instead of reaching a
  // real host.
  auto closed = moxel::testing::FreePort();
  ASSERT_TRUE(closed) << closed.error().Text();

  config::Config cfg = MakeConfig();
  auto inst = Start(cfg, LogWriter{}, Options("http://127.0.0.1:" + std::to_string(*closed)));
  ASSERT_TRUE(inst) << inst.error().Text();
  auto post = social::Resolver(Context::Background(), kPost);
  ASSERT_TRUE(post) << post.error().Text();
  ASSERT_EQ(post->arquivos.size(), 1u);
  EXPECT_EQ(post->arquivos[0].URL, "https://cdn.example/v.mp4");
  EXPECT_EQ(post->arquivos[0].Tipo, "video");

  (*inst)->Shutdown();
  // Compared after Shutdown, when the program has stopped. The time is checked as well as the
  // bytes, since writing the same content again would change only the time.
  EXPECT_EQ(ReadBytes(Own()), copy);
  const timespec after = MtimeOf(Own());
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST_F(YtDlpStartTest, ShutdownEndsAHeldUpdate) {
  fs::create_directories(Own().parent_path());
  const std::string old =
      Printing(Own(), R"({"id": "1", "url": "https://cdn.example/old.mp4", "ext": "mp4"})");
  // Old enough for the started program to look for a newer release.
  Age(Own(), 73h);
  const std::string fresh =
      Printing(tmp_ / "fresh", R"({"id": "1", "url": "https://cdn.example/new.mp4"})");
  FakeReleaseServer release;
  // Half the script's size, rounded down, is the point to hold at, so the update is caught with
  // its download begun but not finished.
  release.Publish(fresh, static_cast<int64_t>(fresh.size() / 2));

  config::Config cfg = MakeConfig();
  auto inst = Start(cfg, LogWriter{}, Options(release.Host()));
  ASSERT_TRUE(inst) << inst.error().Text();
  auto post = social::Resolver(Context::Background(), kPost);
  ASSERT_TRUE(post) << post.error().Text();
  // The old script's address shows that a lookup is answered from the present copy and does not
  // wait for the update.
  EXPECT_EQ(post->arquivos.at(0).URL, "https://cdn.example/old.mp4");
  // Without this wait Shutdown could run before the download had begun, and the test would prove
  // nothing about ending it.
  ASSERT_TRUE(release.WaitForHeld());

  const auto start = std::chrono::steady_clock::now();
  (*inst)->Shutdown();
  // The server does not let the download finish by itself, so a shutdown that waited for it would
  // go past this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The half-loaded script must not have taken the old one's place.
  EXPECT_EQ(ReadBytes(Own()), old);
}

}  // namespace
}  // namespace moxel::app
