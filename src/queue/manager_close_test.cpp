// Shutdown with every kind of follow-up in flight: an enrichment held by the catalogue, an upload
// held at the share, a RomM scan waiting for its quiet period and both retry passes waiting.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/http/client.h"
#include "queue/followups_test_util.h"
#include "testing/eventually.h"
#include "testing/fake_romm.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

class ManagerCloseTest : public FollowupsTest {};

TEST_F(ManagerCloseTest, CloseEndsEveryFollowUpAtOnceAndLeavesNoThreadBehind) {
  moxel::testing::FakeRomm romm;
  Set("romm_auto_scan", "1");
  Set("romm_url", romm.Url());
  Set("romm_user", "admin");
  Set("romm_pass", moxel::testing::FakeRommOptions().password);
  Set("smb_destino", "smb://nas/Jogos");
  share_.CloseGate();
  art_->BlockBoxart();
  // One answered request: the fake server's threads are all up before they are counted.
  http::Request ping;
  ping.url = romm.Url() + "/";
  ASSERT_TRUE(http::Client().Do(Context::Background(), std::move(ping)));
  const size_t before = Threads();
  ASSERT_GT(before, 0u);

  // Nothing here would end by itself during the test.
  MakeReal([](ManagerDeps& deps) {
    deps.timing.enrich = 10min;
    deps.timing.romm.first_retry = 1h;
    deps.timing.romm.retry_every = 1h;
    deps.timing.romm.scan_debounce = 10min;
    deps.timing.share.first_retry = 1h;
    deps.timing.share.retry_every = 1h;
  });
  const Context run = Context::WithCancel(Context::Background());
  mgr_->Start(run);

  // A delivery to RomM, whose scan now waits for its quiet period.
  const int64_t delivered = Completed("Delivered.sfc", "Delivered");
  ASSERT_TRUE(mgr_->RomM().Deliver(delivered, Folder() / "Delivered.sfc", "ROMs/SNES"));
  // An upload held at the share's gate.
  const int64_t gated = Completed("Gated.sfc", "Gated");
  mgr_->Follow().ScheduleShare(gated, {Folder() / "Gated.sfc"}, "ROMs/SNES", false);
  ASSERT_TRUE(moxel::testing::Eventually([&] { return share_.Held() == 1; }));
  const size_t running = Threads();

  // A folder's worth of finished games, each enrichment held by the catalogue: four run at once,
  // each with its forwarder, and the rest wait their turn without a thread.
  constexpr int kGames = 20;
  for (int i = 1; i <= kGames; ++i) {
    const std::string gid = moxel::testing::FakeEngine::Gid(static_cast<uint64_t>(i));
    const fs::path source = TempDir() / fmt::format("Game {}.sfc", i);
    moxel::testing::WriteBytes(source, "rom bytes");
    const int64_t id = AddRow("active", gid, "https://files.example/" + gid, "ROMs/SNES");
    ASSERT_TRUE(
        mgr_->Completer().HandleComplete(Row(id), Job(gid, "complete", 9, 9, 0, source.string())));
  }
  ASSERT_TRUE(art_->WaitForBlocked(4, 30s));
  EXPECT_LE(Threads(), running + 4);
  EXPECT_EQ(art_->BoxartTitles().size(), 4u);
  EXPECT_TRUE(romm.Scans().empty());

  const auto start = std::chrono::steady_clock::now();
  mgr_->Close();
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_LT(took, 2s);
  EXPECT_EQ(Threads(), before);

  EXPECT_EQ((*db_->GetSMBEnvio(gated))->Status, "pendente");
  EXPECT_EQ((*db_->GetSMBEnvio(gated))->Tentativas, 0);
  EXPECT_EQ(share_.Cancelled(), 1);
  EXPECT_TRUE(share_.Files().empty());
  EXPECT_TRUE(romm.Scans().empty());
  // The enrichments still queued were dropped; their rows wait for the next start's passes.
  EXPECT_EQ(art_->BoxartTitles().size(), 4u);
  EXPECT_EQ(art_->Blocked(), 0);
}

}  // namespace
}  // namespace moxel::queue
