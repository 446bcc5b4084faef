// Built-in engine jobs copying from a real smbd on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nativedl/engine.h"
#include "nativedl/test_support.h"
#include "smbfs/client.h"
#include "testing/fake_smb.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeSmbFile;
using moxel::testing::FakeSmbLayer;
using moxel::testing::SmbdServer;
using std::chrono::seconds;

const Context kCtx = Context::Background();
constexpr int64_t kMiB = 1 << 20;

using test::Content;

// Gives each test its own folder, credentials and engines, with real smbd traffic underneath.
// Tests that need to stop a copy at a known byte put a FakeSmbLayer around the real client.
class SmbEngineTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override {
    auto started = SmbdServer::ForProcess();
    MOXEL_SKIP_IF_UNAVAILABLE(started);
    ASSERT_TRUE(started) << started.error().Text();
    server_ = *started;
    // Must be set before any client is made, because NewClient hands credentials_ over to the
    // client's options.
    credentials_.SetCredentialsFile(tmp_ / "config" / "smb.json");
  }

  std::shared_ptr<smbfs::Client> NewClient(std::chrono::milliseconds timeout = seconds(15)) {
    return std::make_shared<smbfs::Client>(smbfs::ClientOptions{
        .guard = moxel::testing::LoopbackGuard(), .credentials = credentials_, .timeout = timeout});
  }

  // Each call uses the same download folder and session file, so a second engine within one test
  // takes up what the first one left.
  std::unique_ptr<Engine> Make(std::shared_ptr<smbfs::Layer> layer) {
    Options o;
    o.Dir = (tmp_ / "downloads").string();
    o.SessionFile = (tmp_ / "data" / "native-session.json").string();
    o.Smb = std::move(layer);
    auto engine = Engine::New(std::move(o));
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the caller gets null.
    EXPECT_TRUE(engine) << (engine ? "" : engine.error().Text());
    return engine ? std::move(*engine) : nullptr;
  }

  // A file of `size` bytes in the share Jogos; its address.
  std::string Serve(const std::string& name, const std::string& content) {
    const fs::path path = server_->ShareDir("Jogos") / "engine" / name;
    fs::create_directories(path.parent_path());
    moxel::testing::WriteBytes(path, content);
    return server_->Url("Jogos", "engine/" + name);
  }

  // Polls every 10 ms and gives false at the limit, so a job that ends in another state costs the
  // full wait before its error is printed.
  bool WaitState(Engine& e, const std::string& gid, std::string_view state,
                 seconds limit = seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto st = e.TellStatus(kCtx, gid);
      if (st && st->Status == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string LocalPath(Engine& e, const std::string& gid) {
    auto st = e.TellStatus(kCtx, gid);
    return st && !st->Files.empty() ? st->Files[0].Path : "";
  }

  SmbdServer* server_ = nullptr;
  // Must stay above credentials_, which is built from it: members are initialised in order of
  // declaration.
  moxel::testing::MemorySecretStore secrets_;
  smbfs::Credentials credentials_{secrets_};
};

TEST_F(SmbEngineTest, CopiesAWholeFile) {
  const std::string content = Content(48 * kMiB, 1);
  const std::string link = Serve("grande.bin", content);
  auto e = Make(NewClient());
  auto gid = e->AddURI(kCtx, link, {});
  ASSERT_TRUE(gid) << gid.error().Text();
  ASSERT_TRUE(WaitState(*e, *gid, "complete")) << e->TellStatus(kCtx, *gid)->ErrorMessage;
  EXPECT_EQ(moxel::testing::ReadBytes(LocalPath(*e, *gid)), content);
  EXPECT_EQ(e->TellStatus(kCtx, *gid)->CompletedLength, 48 * kMiB);
}

TEST_F(SmbEngineTest, PauseKeepsTheBytesAndUnpauseFinishes) {
  const std::string content = Content(32 * kMiB, 2);
  const std::string link = Serve("pausa.bin", content);
  // The fake layer wraps a real client, so the content still comes from smbd while the script
  // decides where reading halts.
  auto layer = std::make_shared<FakeSmbLayer>(NewClient());
  auto gate = std::make_shared<FakeSmbFile::Script>("", "");
  // Halfway through the 32 MiB, so both the kept part and the resumed part are large enough to
  // tell apart.
  gate->GateAt(16 * kMiB);
  layer->SetFile(link, gate);
  auto e = Make(layer);
  auto gid = e->AddURI(kCtx, link, {});
  ASSERT_TRUE(gid);
  ASSERT_TRUE(gate->WaitUntilGated(std::chrono::seconds(60)));
  ASSERT_TRUE(e->Pause(kCtx, *gid));
  EXPECT_EQ(e->TellStatus(kCtx, *gid)->Status, "paused");
  const std::string local = LocalPath(*e, *gid);
  // The local size has to match the bytes copied exactly, because it is what tells a resumed copy
  // where to continue.
  EXPECT_EQ(fs::file_size(local), static_cast<uintmax_t>(16 * kMiB));

  gate->Release();
  ASSERT_TRUE(e->Unpause(kCtx, *gid));
  ASSERT_TRUE(WaitState(*e, *gid, "complete")) << e->TellStatus(kCtx, *gid)->ErrorMessage;
  EXPECT_EQ(moxel::testing::ReadBytes(local), content);
  // The last seek shows where the second attempt began: 16 MiB, not 0, so the first half was not
  // copied again.
  EXPECT_EQ(gate->Seeks().back(), 16 * kMiB);
}

TEST_F(SmbEngineTest, ANewEngineFinishesFromTheLocalSize) {
  const std::string content = Content(32 * kMiB, 3);
  const std::string link = Serve("fechar.bin", content);
  std::string gid;
  std::string local;
  {
    auto layer = std::make_shared<FakeSmbLayer>(NewClient());
    auto gate = std::make_shared<FakeSmbFile::Script>("", "");
    gate->GateAt(16 * kMiB);
    layer->SetFile(link, gate);
    auto e = Make(layer);
    gid = e->AddURI(kCtx, link, {}).value();
    ASSERT_TRUE(gate->WaitUntilGated(std::chrono::seconds(60)));
    local = LocalPath(*e, gid);
    // Closes the engine while the copy is held at the gate, leaving a 16 MiB local file and a
    // session entry for the next engine.
    ASSERT_TRUE(e->Close());
  }
  auto layer = std::make_shared<FakeSmbLayer>(NewClient());
  // This script has no gate; it is there to record the seeks of the new engine.
  auto watch = std::make_shared<FakeSmbFile::Script>("", "");
  layer->SetFile(link, watch);
  auto e = Make(layer);
  // No link is added this time, so the job can only have come from the session file.
  ASSERT_TRUE(e->Has(gid));
  ASSERT_TRUE(WaitState(*e, gid, "complete")) << e->TellStatus(kCtx, gid)->ErrorMessage;
  EXPECT_EQ(moxel::testing::ReadBytes(local), content);
  EXPECT_EQ(watch->Seeks().back(), 16 * kMiB);
}

TEST_F(SmbEngineTest, PauseReturnsWhileTheServerIsFrozen) {
  const std::string content = Content(24 * kMiB, 4);
  const std::string link = Serve("congelado.bin", content);
  // The one-second timeout limits how long a call to the frozen server can hang, which is what
  // leaves room for the five-second bound on Pause below.
  auto layer = std::make_shared<FakeSmbLayer>(NewClient(seconds(1)));
  auto gate = std::make_shared<FakeSmbFile::Script>("", "");
  gate->GateAt(8 * kMiB);
  layer->SetFile(link, gate);
  auto e = Make(layer);
  auto gid = e->AddURI(kCtx, link, {});
  ASSERT_TRUE(gid);
  ASSERT_TRUE(gate->WaitUntilGated(std::chrono::seconds(60)));
  // The server is frozen before the gate opens, so the copy's next read meets a server that does
  // not answer.
  ASSERT_TRUE(server_->Pause());
  gate->Release();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(e->Pause(kCtx, *gid));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  ASSERT_TRUE(server_->Resume());
  // Once the server runs again the same job must finish, showing that the timed-out read did not
  // spoil the bytes already copied.
  ASSERT_TRUE(e->Unpause(kCtx, *gid));
  ASSERT_TRUE(WaitState(*e, *gid, "complete")) << e->TellStatus(kCtx, *gid)->ErrorMessage;
  EXPECT_EQ(moxel::testing::ReadBytes(LocalPath(*e, *gid)), content);
}

// Follows a password given in the link through everything that is written or shown: it may appear
// in the secret store and nowhere else that is checked here.
TEST_F(SmbEngineTest, APasswordInTheLinkIsSavedNotKept) {
  const fs::path file = server_->ShareDir("privado") / "segredo.bin";
  moxel::testing::WriteBytes(file, "conteúdo privado");
  const std::string where = "127.0.0.1:" + std::to_string(server_->Port()) + "/privado/segredo.bin";
  auto e = Make(NewClient());
  auto gid = e->AddURI(kCtx, "smb://" + std::string(SmbdServer::kUser) + ":SEGREDO@" + where, {});
  ASSERT_TRUE(gid) << gid.error().Text();
  ASSERT_TRUE(WaitState(*e, *gid, "complete")) << e->TellStatus(kCtx, *gid)->ErrorMessage;
  // Forces the session out now, so the search below reads a file that includes this job.
  ASSERT_TRUE(e->SaveSession(kCtx));
  const std::string session = moxel::testing::ReadBytes(tmp_ / "data" / "native-session.json");
  EXPECT_EQ(session.find("SEGREDO"), std::string::npos) << session;
  auto status = e->TellStatus(kCtx, *gid);
  ASSERT_TRUE(status);
  for (const auto& f : status->Files) EXPECT_EQ(f.Path.find("SEGREDO"), std::string::npos);
  EXPECT_EQ(status->ErrorMessage.find("SEGREDO"), std::string::npos);
  const std::string saved = moxel::testing::ReadBytes(tmp_ / "config" / "smb.json");
  // The user name goes into the config file in clear, while the password is left out of it.
  EXPECT_NE(saved.find(SmbdServer::kUser), std::string::npos);
  EXPECT_EQ(saved.find("SEGREDO"), std::string::npos);
  // The secret is filed under the host alone, without the port that the link carried.
  EXPECT_EQ(secrets_.Snapshot().at("127.0.0.1"), "SEGREDO");
}

}  // namespace
}  // namespace moxel::nativedl
