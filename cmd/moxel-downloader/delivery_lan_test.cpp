// The built program taking one pasted link the whole way: downloaded from a host on a private
// network of the test's own, copied into the mounted RomM library with one rescan request to a
// RomM fake on loopback, sent to a real smbd's share on that host (port 445), and the local copy
// removed after the read-back. Needs root and network namespaces; skips with the reason without.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/random.h"
#include "db/db.h"
#include "testing/app_process.h"
#include "testing/eventually.h"
#include "testing/fake_romm.h"
#include "testing/file_helpers.h"
#include "testing/lan_host.h"
#include "testing/memory_secret_store.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::AppProcess;
using moxel::testing::AppProcessOptions;
using moxel::testing::FakeRomm;
using moxel::testing::FindFile;
using moxel::testing::LanHost;
using moxel::testing::ReadBytes;
using moxel::testing::SmbdServer;

constexpr auto kPatience = std::chrono::seconds(120);

bool WaitUntil(const std::function<bool()>& done) {
  return moxel::testing::Eventually(done, kPatience, std::chrono::milliseconds(100));
}

class DeliveryLanTest : public moxel::testing::TempDirTest {};

TEST_F(DeliveryLanTest, AFinishedDownloadReachesRomMAndTheShareAndLeavesNoLocalCopy) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) {
    GTEST_SKIP() << "no session bus: the RomM password needs the keyring (scripts/with-keyring)";
  }
  auto lan = LanHost::Start();
  MOXEL_SKIP_IF_UNAVAILABLE(lan);
  ASSERT_TRUE(lan) << lan.error().Text();
  auto server = SmbdServer::Start({.lan = lan->get()});
  ASSERT_TRUE(server) << server.error().Text();
  const std::string game = moxel::SecureRandom(300 << 10);
  moxel::testing::WriteBytes((*lan)->WwwDir() / "sg_usa.sfc", game);

  const std::string password = "romm-" + moxel::RandomHex(12);
  FakeRomm romm({.password = password});
  const fs::path romm_root = tmp_ / "romm";
  fs::create_directories(romm_root / "existing");
  moxel::testing::WriteBytes(romm_root / "existing" / "keep.txt", "mounted");

  AppProcessOptions options{.program = MOXEL_PROGRAM_PATH, .root = tmp_ / "app"};
  options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);

  // A first launch makes the database; the share destination is seeded while nothing runs.
  {
    AppProcess first(options);
    ASSERT_TRUE(first.Start());
    auto url = first.WaitForInterface();
    ASSERT_TRUE(url) << url.error().Text();
    ASSERT_TRUE(first.Stop());
  }
  {
    moxel::testing::MemorySecretStore unused;
    auto db = moxel::db::DB::Open(tmp_ / "app" / "data" / "quorlin.db", unused);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->SetSetting("smb_destino", (*server)->Url("Jogos")));
  }

  // The second launch writes its own "interface em" line into a fresh log.
  fs::remove(tmp_ / "app" / "data" / "logs" / "moxel-downloader.log");
  options.name = "second";
  AppProcess app(options);
  ASSERT_TRUE(app.Start());
  auto url = app.WaitForInterface();
  ASSERT_TRUE(url) << url.error().Text();
  auto where = moxel::testing::SplitInterfaceAddress(*url);
  ASSERT_TRUE(where);
  httplib::Client http = moxel::testing::ProgramClient(where->host, where->port);
  // The password goes to the keyring through the settings endpoint, as the settings screen sends
  // it.
  const std::pair<const char*, std::string> settings[] = {
      {"romm_url", romm.Url() + "/"}, {"romm_user", "admin"},
      {"romm_pass", password},        {"romm_enabled", "true"},
      {"romm_auto_scan", "true"},     {"romm_lib_mount", romm_root.string()},
  };
  for (const auto& [key, value] : settings) {
    auto put = http.Put("/api/settings", nlohmann::json{{"key", key}, {"value", value}}.dump(),
                        "application/json");
    ASSERT_TRUE(put) << key << ": " << httplib::to_string(put.error());
    ASSERT_EQ(put->status, 200) << key << ": " << put->body;
  }

  auto posted = http.Post(
      "/api/downloads",
      nlohmann::json{{"url", (*lan)->Url("/sg_usa.sfc")}, {"category_override", "ROMs/SNES"}}
          .dump(),
      "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 201) << posted->body;

  const fs::path share = (*server)->ShareDir("Jogos");
  ASSERT_TRUE(WaitUntil([&] { return !FindFile(share, "sg_usa.sfc").empty(); })) << app.Log();
  EXPECT_EQ(ReadBytes(FindFile(share, "sg_usa.sfc")), game);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(romm_root / "snes" / "sg_usa.sfc"); }))
      << app.Log();
  EXPECT_EQ(ReadBytes(romm_root / "snes" / "sg_usa.sfc"), game);
  EXPECT_TRUE(WaitUntil([&] { return FindFile(app.LibraryRoot(), "sg_usa.sfc").empty(); }))
      << app.Log();
  ASSERT_TRUE(WaitUntil([&] { return !romm.Scans().empty(); })) << app.Log();
  EXPECT_EQ(romm.ConnectTokens().size(), 1u);

  // The keyring is the test run's: the password leaves it again.
  auto cleared =
      http.Put("/api/settings", nlohmann::json{{"key", "romm_pass"}, {"value", ""}}.dump(),
               "application/json");
  EXPECT_TRUE(cleared && cleared->status == 200);
  ASSERT_TRUE(app.Stop());
  EXPECT_EQ(romm.TokenRequests(), 1);
  EXPECT_EQ(romm.Scans().size(), 1u);
  for (const fs::path& dir : {app.DataDir(), app.ConfigDir()}) {
    EXPECT_EQ(moxel::testing::FilesHolding(dir, password), std::vector<std::string>{}) << dir;
  }
}

}  // namespace
