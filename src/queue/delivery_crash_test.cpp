// A crash between copy and delete loses nothing: delivery_probe runs one import move or one share
// send on this test's database and folders and kills itself with SIGKILL at the point between
// the two; the test then looks at what is left, and for the share lets a new manager finish.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/random.h"
#include "db/db_test_fixture.h"
#include "importer/manifest.h"
#include "queue/destinations.h"
#include "queue/manager.h"
#include "smbfs/client.h"
#include "smbfs/credentials.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"
#include "testing/scoped_env.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::Eventually;
using moxel::testing::MtimeNs;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;
using moxel::testing::SmbdServer;
using moxel::testing::WriteBytes;

// A failed hash records a test failure and returns an empty string, so two unreadable files may
// compare equal here but the test still fails.
std::string Sha(const fs::path& path) {
  auto digest = importer::hashFile(path);
  EXPECT_TRUE(digest) << path << ": " << (digest ? "" : digest.error().Text());
  return digest ? *digest : std::string();
}

// Every path below `dir` (links not followed), relative to it.
std::vector<std::string> Below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads end the walk on an error instead of throwing, so a missing folder
  // gives an empty list. Folders are listed as well as files.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  return out;
}

// The test process and the probe work on the same database file, library and temp folder, so
// whatever the killed process left behind is read here directly.
class DeliveryCrashTest : public db::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    for (const fs::path& dir : {Home(), Lib(), Temp()}) fs::create_directories(dir);
    config_.TempDir = Temp().string();
    config_.SetRoot(Lib().string());
  }
  // Cancels before closing, so work started under run_ctx_ is told to stop first. The import test
  // builds no manager, hence the null check.
  void TearDown() override {
    run_ctx_.Cancel();
    if (mgr_) mgr_->Close();
  }

  fs::path Home() const { return tmp_ / "home"; }
  fs::path Lib() const { return tmp_ / "lib"; }
  fs::path Temp() const { return tmp_ / "temp"; }

  // Runs the probe to its end; it must have been killed by SIGKILL.
  void RunProbe(std::vector<std::string> args) {
    std::vector<std::string> argv = {DELIVERY_PROBE};
    // The mode must come first: the probe reads argv[1] as the mode and everything after it as
    // flag and value pairs.
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& flag : {std::string("--db"), DbPath().string(), std::string("--lib"),
                                    Lib().string(), std::string("--temp"), Temp().string()}) {
      argv.push_back(flag);
    }
    ProcessOptions options(argv, 1 << 16, 1 << 16);
    // The same values that home_env_ and index_env_ set in this process, so both processes look up
    // the home folder and the index under tmp_.
    options.env_extra = {"HOME=" + Home().string(),
                         "TARVEX_BIBLIOTECA=" + (tmp_ / "cfg" / "biblioteca.json").string()};
    auto ran = RunProcess(Context::Background(), options);
    ASSERT_TRUE(ran) << ran.error().Text();
    // Status 3 means the kill point was never reached, 2 a refused argument or row; both fail here
    // with the probe's output. A fatal assertion only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(ran->signal, SIGKILL) << "exit " << ran->exit_code << "\n"
                                    << ran->out << "\n"
                                    << ran->err;
  }

  config::Config config_;
  testing::ScopedEnv home_env_{"HOME", Home().string()};
  testing::ScopedEnv index_env_{"TARVEX_BIBLIOTECA", (tmp_ / "cfg" / "biblioteca.json").string()};
  testing::FakeEngine engine_;
  testing::MemorySecretStore smb_secrets_;
  // Built from smb_secrets_, so it must be declared after it.
  smbfs::Credentials credentials_{smb_secrets_};
  Context run_ctx_ = Context::WithCancel(Context::Background());
  // Declared last so that it is destroyed first, before the engine, config and credentials it was
  // built with.
  std::unique_ptr<Manager> mgr_;
};

TEST_F(DeliveryCrashTest, AnImportMoveKilledBeforeTheSourceGoesLeavesTwoEqualCopies) {
  const fs::path source = Home() / "Game.sfc";
  WriteBytes(source, SecureRandom(3 << 20));
  const std::string digest = Sha(source);
  ASSERT_NO_FATAL_FAILURE(RunProbe({"import", "--source", source.string()}));

  // The probe dies when remove_tree is called on this exact path, before anything is removed, so
  // the source must still be whole.
  ASSERT_TRUE(fs::exists(source));
  EXPECT_EQ(Sha(source), digest);
  std::vector<fs::path> copies;
  // The whole library is searched because no category was passed. Matching anywhere in the
  // relative path also catches files inside a leftover staging folder.
  for (const std::string& rel : Below(Lib())) {
    EXPECT_EQ(rel.find(".import-"), std::string::npos) << "staging left: " << rel;
    if (fs::path(rel).filename() == "Game.sfc") copies.push_back(Lib() / rel);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Sha(copies[0]), digest);
  // The row comes after the move, so a crash in between leaves none.
  auto rows = db_->QueryRow("SELECT COUNT(*) FROM downloads");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Int(0), 0);
}

TEST_F(DeliveryCrashTest, AShareSendKilledAfterTheUploadIsFinishedByTheNextManager) {
  auto started = SmbdServer::ForProcess();
  MOXEL_SKIP_IF_UNAVAILABLE(started);
  ASSERT_TRUE(started) << started.error().Text();
  SmbdServer& server = **started;
  const fs::path share = server.ShareDir("Jogos");

  // A finished game in the library with its sidecar and box art.
  Destinations dests(*db_, config_);
  // DestDir gives the absolute folder for the local files; RelDest gives the category folder
  // without the library root, used below as the path inside the share.
  auto dir = dests.DestDir("ROMs/SNES");
  ASSERT_TRUE(dir) << dir.error().Text();
  auto rel = dests.RelDest("ROMs/SNES");
  ASSERT_TRUE(rel) << rel.error().Text();
  const fs::path game = fs::path(*dir) / "Crash Game.sfc";
  const std::map<fs::path, std::string> local = {
      {game, SecureRandom(1 << 20)},
      {fs::path(*dir) / "Crash Game.json", R"({"title":"Crash Game"})"},
      {fs::path(*dir) / ".media" / "Boxart" / "Crash Game.png", "\x89PNG\r\n\x1a\nart"},
  };
  for (const auto& [path, bytes] : local) {
    fs::create_directories(path.parent_path());
    WriteBytes(path, bytes);
  }
  // The probe takes the file and category from this row and refuses one without a DestPath, so the
  // row must be complete before it runs.
  auto row = db_->CreateDownload("https://files.test/crash.sfc", "http", "");
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_TRUE(db_->UpdateDownloadMeta(row->ID, "Crash Game", "ROMs/SNES", "ROMs/SNES", ""));
  ASSERT_TRUE(db_->CompleteDownload(row->ID, game.string()));
  // The probe has no flag for the destination, so it has to be in the database beforehand.
  ASSERT_TRUE(db_->SetSetting("smb_destino", server.Url("Jogos")));

  ASSERT_NO_FATAL_FAILURE(RunProbe({"share", "--id", std::to_string(row->ID), "--credentials",
                                    (tmp_ / "cfg" / "smb.json").string()}));

  auto record = db_->GetSMBEnvio(row->ID);
  ASSERT_TRUE(record && *record);
  // The kill came before the outcome was recorded, so the record still reads as in progress and
  // every local file is untouched.
  EXPECT_EQ((*record)->Status, "enviando");
  for (const auto& [path, bytes] : local) EXPECT_EQ(ReadBytes(path), bytes) << path;
  const std::vector<std::string> placed = {*rel + "/Crash Game.sfc", *rel + "/Crash Game.json",
                                           *rel + "/.media/Boxart/Crash Game.png"};
  // Taken before the new manager starts; an unchanged time afterwards shows that the file on the
  // share was not written again.
  std::map<std::string, int64_t> mtimes;
  for (const std::string& place : placed) {
    ASSERT_TRUE(fs::exists(share / place)) << place;
    mtimes[place] = MtimeNs(share / place);
  }

  // A new manager on the same database: its first retry pass takes the "enviando" record.
  credentials_.SetCredentialsFile(tmp_ / "cfg" / "smb.json");
  ManagerDeps deps;
  deps.resolve = [](const Context&, const std::string& link,
                    const std::string&) -> Result<resolver::Spec> { return Fail("no " + link); };
  deps.followups = std::make_shared<NullFollowups>();
  deps.smb = std::make_shared<smbfs::Client>(
      smbfs::ClientOptions{.guard = moxel::testing::LoopbackGuard(), .credentials = credentials_});
  // Shortens the wait before the first retry so the test need not sit through the normal delay.
  deps.timing.share.first_retry = std::chrono::milliseconds(1);
  mgr_ = NewManager(*db_, engine_, config_, std::move(deps));
  mgr_->Start(run_ctx_);
  ASSERT_TRUE(Eventually([&] {
    auto r = db_->GetSMBEnvio(row->ID);
    // Waiting for either end state lets a failed send show its Erro text below instead of a bare
    // timeout.
    return r && *r && ((*r)->Status == "feito" || (*r)->Status == "erro");
  }));
  record = db_->GetSMBEnvio(row->ID);
  EXPECT_EQ((*record)->Status, "feito") << (*record)->Erro;
  EXPECT_EQ((*record)->Destino, server.Url("Jogos", placed[0]));

  // A second upload beside the first would show up as a numbered name such as "Crash Game
  // (2).sfc".
  for (const std::string& name : Below(share)) {
    EXPECT_EQ(name.find("(2)"), std::string::npos) << name;
  }
  for (const std::string& place : placed) {
    EXPECT_EQ(MtimeNs(share / place), mtimes[place]) << place;
  }
  // Compared with the bytes held in memory, since the local game should be gone by now.
  EXPECT_EQ(ReadBytes(share / placed[0]), local.at(game));
  for (const auto& [path, bytes] : local) EXPECT_FALSE(fs::exists(path)) << path;
  auto after = db_->GetDownload(row->ID);
  ASSERT_TRUE(after);
  // The download row must follow the file to its share URL, as its old local path no longer
  // exists.
  EXPECT_EQ(after->DestPath, server.Url("Jogos", placed[0]));
}

}  // namespace
}  // namespace moxel::queue
