// The mixed engine in a running instance: jobs only the built-in engine can run never reach aria2c.
// Files come from a host on a private network of the test's own, through the shipped address guard.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/aria2_start.h"
#include "app/aria2_test_config.h"
#include "app/instance.h"
#include "aria2/client.h"
#include "base/log.h"
#include "megacrypt/megacrypt.h"
#include "nativedl/engine.h"
#include "testing/eventually.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/lan_host.h"
#include "testing/mega_file.h"
#include "testing/memory_secret_store.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::StartsWith;

// Gives the tests a temporary folder with the log inside it. The log is opened before the test
// body, as Start writes to it, and reset afterwards.
class InstanceLanTest : public testing::TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(log::Init(tmp_ / "log")); }
  void TearDown() override { log::Reset(); }

  config::Config MakeConfig() { return Aria2TestConfig(tmp_.path(), "s3cret-of-the-lan-test"); }

  // The shipped built-in engine (and with it the shipped address guard).
  StartOptions Options() {
    // No engine_factory is set here, so Start builds the production engine. The secret store is
    // held in memory, which keeps the test away from the system keyring.
    StartOptions options;
    options.secrets = std::make_shared<testing::MemorySecretStore>();
    options.api.pairing = api::Pairing::ForTest(std::string(64, 'a'));
    options.ytdlp_version = [] { return Result<std::string>("2099.01.02"); };
    options.aria2_timing.interval = milliseconds(100);
    return options;
  }
};

TEST_F(InstanceLanTest, MegaAndSmbJobsGoToTheBuiltInEngine) {
  auto lan = testing::LanHost::Start();
  MOXEL_SKIP_IF_UNAVAILABLE(lan);
  ASSERT_TRUE(lan) << lan.error().Text();
  std::string plain(3 << 20, '\0');
  // Fills 3 MiB with a changing pattern: index 0 gives 0, index 1 gives 131 >> 3 = 16 and index 2
  // gives 262 >> 3 = 32. A file of zeros could not be told from blank output.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131) >> 3);
  megacrypt::AesKey aes{};
  megacrypt::Nonce nonce{};
  for (size_t i = 0; i < aes.size(); ++i) aes[i] = static_cast<uint8_t>(i * 11 + 5);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(90 + i);
  // The host serves just the encrypted bytes, and the key travels in the job's options. The saved
  // file can therefore equal the plain text only if the engine decrypted it.
  testing::WriteBytes((*lan)->WwwDir() / "enc.bin", testing::MegaEncrypt(plain, aes, nonce));

  config::Config cfg = MakeConfig();
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst) << inst.error().Text();
  aria2::Engine& engine = (*inst)->Engine();
  // A second client that talks straight to aria2c's RPC port, past the engine under test, to ask
  // whether aria2c knows a given GID.
  auto aria2c = aria2::NewClient(Aria2RpcUrl(cfg), cfg.Aria2RPCSecret);
  const Context ctx = Context::Background();

  const fs::path out = tmp_ / "out";
  auto mega = engine.AddURI(ctx, (*lan)->Url("/enc.bin"),
                            {{"dir", out.string()},
                             {"out", "game.bin"},
                             {"moxel-mega-key", testing::MegaKeyText(plain, aes, nonce)}});
  ASSERT_TRUE(mega) << mega.error().Text();
  aria2::DownloadStatus st;
  // The wait ends on whatever IsFinishedState accepts, and the last status is kept outside the
  // lambda, so success is checked separately with the error message at hand.
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = engine.TellStatus(ctx, *mega);
    if (r) st = *r;
    return r && aria2::IsFinishedState(r->Status);
  }));
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(testing::ReadBytes(out / "game.bin") == plain);
  auto seen_by_aria2c = aria2c->TellStatus(ctx, *mega);
  ASSERT_FALSE(seen_by_aria2c);
  // The exact text matters: an unreachable aria2c would also make the call fail, but this reply
  // shows that it answered and does not know the GID.
  EXPECT_EQ(seen_by_aria2c.error().Text(),
            fmt::format("aria2 error 1: GID {} is not found", *mega));
  // Counting the matching requests keeps the user agent checks from passing merely because the
  // loop found nothing to check.
  int requests = 0;
  for (const auto& req : (*lan)->Requests()) {
    if (req.target != "/enc.bin") continue;
    ++requests;
    EXPECT_EQ(req.user_agent, nativedl::kDefaultUserAgent);
    EXPECT_THAT(req.user_agent, ::testing::Not(StartsWith("aria2/")));
  }
  EXPECT_GT(requests, 0);

  auto smb = engine.AddURI(ctx, "smb://" + (*lan)->Ip() + "/jogos/x.iso",
                           {{"dir", out.string()}, {"out", "x.iso"}});
  ASSERT_TRUE(smb) << smb.error().Text();
  // This job's outcome is not checked, so the share need not exist; what counts is which engine
  // holds the GID.
  EXPECT_TRUE(engine.TellStatus(ctx, *smb)) << "the built-in engine holds it";
  auto smb_in_aria2c = aria2c->TellStatus(ctx, *smb);
  ASSERT_FALSE(smb_in_aria2c);
  EXPECT_EQ(smb_in_aria2c.error().Text(), fmt::format("aria2 error 1: GID {} is not found", *smb));
  (*inst)->Shutdown();
}

}  // namespace
}  // namespace moxel::app
