// Share links through the whole queue, and finished files delivered to a share: the real
// database file, the real resolver, the built-in engine copying through the real share client
// from a real smbd on loopback. Only the address checks are widened (the test-only loopback
// guard).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "db/db_test_fixture.h"
#include "nativedl/engine.h"
#include "queue/manager.h"
#include "resolver/link_resolver.h"
#include "smbfs/client.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::MtimeNs;
using moxel::testing::ReadBytes;
using moxel::testing::SmbdServer;
using moxel::testing::WriteBytes;

const Context kCtx = Context::Background();
constexpr auto kPatience = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kPollEvery(10);

class SmbQueueTest : public db::DbTest {
 protected:
  void SetUp() override {
    auto started = SmbdServer::ForProcess();
    MOXEL_SKIP_IF_UNAVAILABLE(started);
    ASSERT_TRUE(started) << started.error().Text();
    server_ = *started;
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(tmp_ / "temp");
    fs::create_directories(tmp_ / "lib");
    config_.TempDir = (tmp_ / "temp").string();
    config_.SetRoot((tmp_ / "lib").string());

    credentials_.SetCredentialsFile(tmp_ / "config" / "smb.json");
    smb_ = std::make_shared<smbfs::Client>(smbfs::ClientOptions{
        .guard = moxel::testing::LoopbackGuard(), .credentials = credentials_});

    nativedl::Options options;
    options.Dir = config_.TempDir;
    options.SessionFile = (tmp_ / "engine" / "session.json").string();
    options.Smb = smb_;
    auto engine = nativedl::Engine::New(std::move(options));
    ASSERT_TRUE(engine) << engine.error().Text();
    engine_ = std::move(*engine);

    resolver::LinkResolverOptions resolver_options;
    resolver_options.guard = moxel::testing::LoopbackGuard();
    auto resolver = std::make_shared<const resolver::LinkResolver>(std::move(resolver_options));
    ManagerDeps deps;
    deps.resolve = [resolver](const Context& ctx, const std::string& link,
                              const std::string& category) {
      return resolver->ResolveForCategory(ctx, link, category);
    };
    deps.smb = smb_;
    deps.timing = QueueTiming{.poll_moving = kPollEvery,
                              .poll_idle = kPollEvery,
                              .poll_empty = kPollEvery,
                              .poll_engine_down = kPollEvery,
                              .folder_cache = kPollEvery};
    mgr_ = NewManager(*db_, *engine_, config_, std::move(deps));
    mgr_->Start(run_ctx_);
  }

  void TearDown() override {
    run_ctx_.Cancel();
    if (mgr_) mgr_->Close();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  db::Download WaitFinal(int64_t id) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    db::Download row;
    while (std::chrono::steady_clock::now() < limit) {
      auto got = db_->GetDownload(id);
      if (got) row = *got;
      if (row.Status == "completed" || row.Status == "error" || row.Status == "cancelled") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return row;
  }

  void Put(std::string_view share, const std::string& rel, const std::string& content) {
    const fs::path path = server_->ShareDir(share) / rel;
    fs::create_directories(path.parent_path());
    moxel::testing::WriteBytes(path, content);
  }

  SmbdServer* server_ = nullptr;
  config::Config config_;
  moxel::testing::MemorySecretStore smb_secrets_;
  smbfs::Credentials credentials_{smb_secrets_};
  std::shared_ptr<smbfs::Client> smb_;
  std::unique_ptr<nativedl::Engine> engine_;
  std::unique_ptr<Manager> mgr_;
  Context run_ctx_ = Context::WithCancel(Context::Background());
};

TEST_F(SmbQueueTest, AListedFolderReachesTheLibrary) {
  Put("Jogos", "fila/SNES/a.sfc", "snes rom");
  Put("Jogos", "fila/Misc/b.bin", "outro arquivo");
  auto dir = smb_->List(kCtx, server_->Url("Jogos", "fila"));
  ASSERT_TRUE(dir) << dir.error().Text();
  ASSERT_EQ(dir->Items.size(), 2u);
  EnqueuedFolder made = mgr_->EnqueueSMBDir(kCtx, *dir, "", {}, "");
  ASSERT_FALSE(made.error) << made.error->Text();
  ASSERT_EQ(made.downloads.size(), 2u);
  for (const db::Download& queued : made.downloads) {
    db::Download row = WaitFinal(queued.ID);
    ASSERT_EQ(row.Status, "completed") << row.URL << ": " << row.ErrorMessage.value_or("");
    EXPECT_TRUE(row.URL.starts_with("smb://127.0.0.1:")) << row.URL;
    ASSERT_TRUE(row.DestPath.has_value());
    EXPECT_TRUE(fs::exists(*row.DestPath)) << *row.DestPath;
    if (row.URL.ends_with("a.sfc")) {
      EXPECT_EQ(row.Category.value_or(""), "ROMs/SNES");
      EXPECT_EQ(fs::path(*row.DestPath).parent_path(), tmp_ / "lib" / "ROMs" / "snes");
      EXPECT_EQ(moxel::testing::ReadBytes(*row.DestPath), "snes rom");
    }
  }
}

TEST_F(SmbQueueTest, APasswordInTheLinkIsSavedAndNeverStored) {
  Put("privado", "segredo.sfc", "rom privada");
  const std::string where = "127.0.0.1:" + std::to_string(server_->Port()) + "/privado/segredo.sfc";
  auto queued = mgr_->EnqueueHinted(
      kCtx, "smb://" + std::string(SmbdServer::kUser) + ":SEGREDO@" + where, "", "", false);
  ASSERT_TRUE(queued) << queued.error().Text();
  EXPECT_EQ(queued->URL, "smb://" + std::string(SmbdServer::kUser) + "@" + where);
  db::Download row = WaitFinal(queued->ID);
  ASSERT_EQ(row.Status, "completed") << row.ErrorMessage.value_or("");
  EXPECT_EQ(row.URL.find("SEGREDO"), std::string::npos);
  EXPECT_EQ(smb_secrets_.Snapshot().at("127.0.0.1"), "SEGREDO");
  EXPECT_EQ(moxel::testing::ReadBytes(*row.DestPath), "rom privada");
}

// Finished files delivered to the share: a different file of the same size already at the place
// stays untouched, the delivery takes the next free name and passes the read-back; sending the
// same files again writes nothing and makes no further name.
TEST_F(SmbQueueTest, ASameSizeDifferentFileOnTheShareIsKeptAndTheDeliveryTakesTheNextName) {
  ASSERT_TRUE(db_->SetSetting("smb_destino", server_->Url("Jogos")));
  auto dir = mgr_->Dests().DestDir("ROMs/SNES");
  ASSERT_TRUE(dir) << dir.error().Text();
  auto rel = mgr_->Dests().RelDest("ROMs/SNES");
  ASSERT_TRUE(rel) << rel.error().Text();
  fs::create_directories(*dir);
  const fs::path game = fs::path(*dir) / "Name.sfc";
  const fs::path sidecar = fs::path(*dir) / "Name.json";
  const std::string bytes = SecureRandom(256 << 10);
  const std::string meta = R"({"title":"Name"})";
  std::string other = bytes;
  other[1000] = static_cast<char>(other[1000] ^ 0x5a);
  Put("Jogos", *rel + "/Name.sfc", other);
  const fs::path remote_dir = server_->ShareDir("Jogos") / *rel;
  const int64_t other_mtime = MtimeNs(remote_dir / "Name.sfc");

  auto row = db_->CreateDownload("https://files.test/name.sfc", "http", "");
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_TRUE(db_->UpdateDownloadMeta(row->ID, "Name", "ROMs/SNES", "ROMs/SNES", ""));
  ASSERT_TRUE(db_->CompleteDownload(row->ID, game.string()));

  std::map<std::string, int64_t> mtimes;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    WriteBytes(game, bytes);
    WriteBytes(sidecar, meta);
    mgr_->Share().agendarSMB(row->ID, {game}, "ROMs/SNES", false);
    mgr_->Share().WaitIdle();

    auto record = db_->GetSMBEnvio(row->ID);
    ASSERT_TRUE(record && *record);
    ASSERT_EQ((*record)->Status, "feito") << (*record)->Erro;
    EXPECT_EQ((*record)->Destino, server_->Url("Jogos", *rel + "/Name (2).sfc"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(remote_dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Name (2).sfc", "Name.json", "Name.sfc"}));
    EXPECT_EQ(ReadBytes(remote_dir / "Name.sfc"), other);
    EXPECT_EQ(MtimeNs(remote_dir / "Name.sfc"), other_mtime);
    EXPECT_EQ(ReadBytes(remote_dir / "Name (2).sfc"), bytes);
    EXPECT_EQ(ReadBytes(remote_dir / "Name.json"), meta);
    // Read back and matched, so the local copies are gone.
    EXPECT_FALSE(fs::exists(game));
    EXPECT_FALSE(fs::exists(sidecar));
    for (const std::string name : {"Name (2).sfc", "Name.json"}) {
      if (round == 1) {
        mtimes[name] = MtimeNs(remote_dir / name);
      } else {
        EXPECT_EQ(MtimeNs(remote_dir / name), mtimes[name]) << name;
      }
    }
  }
}

}  // namespace
}  // namespace moxel::queue
