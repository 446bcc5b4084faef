// The built program copying from a real smbd on port 445 of a host on a private network of the
// test's own, where the shipped address guard lets it through as a user's LAN. Needs root and
// network namespaces; skips with the reason without them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/app_process.h"
#include "testing/eventually.h"
#include "testing/file_helpers.h"
#include "testing/lan_host.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::AppProcess;
using moxel::testing::AppProcessOptions;
using moxel::testing::LanHost;
using moxel::testing::SmbdServer;

constexpr auto kPatience = std::chrono::seconds(90);

// Searches the folder again until the name turns up or kPatience runs out. The lambda assigns each
// result to found, so the last search is also the return value. On a timeout that is an empty
// path, which callers must check before reading.
fs::path WaitFor(const fs::path& dir, const std::string& name) {
  fs::path found;
  moxel::testing::Eventually([&] { return !(found = moxel::testing::FindFile(dir, name)).empty(); },
                             kPatience);
  return found;
}

class SmbLanTest : public moxel::testing::TempDirTest {};

TEST_F(SmbLanTest, TheProgramCopiesFromAShareOnTheLan) {
  // The files come from smbd alone, so the host runs without nginx.
  auto lan = LanHost::Start({.nginx = false});
  MOXEL_SKIP_IF_UNAVAILABLE(lan);
  ASSERT_TRUE(lan) << lan.error().Text();
  // The server works with a raw pointer to the host. Keep lan declared first: locals are destroyed
  // in reverse order, so the host outlives the server.
  auto server = SmbdServer::Start({.lan = lan->get()});
  ASSERT_TRUE(server) << server.error().Text();
  const fs::path jogos = (*server)->ShareDir("Jogos") / "SNES";
  fs::create_directories(jogos);
  moxel::testing::WriteBytes(jogos / "a.sfc", "primeiro jogo");
  moxel::testing::WriteBytes(jogos / "b.sfc", "segundo jogo");
  moxel::testing::WriteBytes((*server)->ShareDir("privado") / "c.sfc", "jogo privado");

  AppProcessOptions options{.program = MOXEL_PROGRAM_PATH, .root = tmp_.path()};
  // The bus is optional at this point, because the folder copy below runs without it; only the
  // link with a password needs one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr) options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  AppProcess app(options);
  ASSERT_TRUE(app.Start());
  auto url = app.WaitForInterface();
  ASSERT_TRUE(url) << url.error().Text();
  auto where = moxel::testing::SplitInterfaceAddress(*url);
  ASSERT_TRUE(where);
  httplib::Client http = moxel::testing::ProgramClient(where->host, where->port);

  const auto post = [&](const std::string& link) {
    return http.Post("/api/downloads", nlohmann::json{{"url", link}}.dump(), "application/json");
  };
  auto folder = post((*server)->Url("Jogos", "SNES"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 201) << folder->body;
  // The SNES folder holds a.sfc and b.sfc, so one posted folder link must count two downloads. A
  // reply without the field reads as 0 and fails.
  EXPECT_EQ(nlohmann::json::parse(folder->body, nullptr, false).value("count", 0), 2)
      << folder->body;
  for (const char* name : {"a.sfc", "b.sfc"}) {
    const fs::path landed = WaitFor(app.LibraryRoot(), name);
    ASSERT_FALSE(landed.empty()) << name << "\n" << app.Log();
    EXPECT_EQ(moxel::testing::ReadBytes(landed), moxel::testing::ReadBytes(jogos / name));
  }

  // Skipping this late keeps the folder half useful on machines without a keyring, since its
  // checks have already run.
  if (bus == nullptr) {
    GTEST_SKIP() << "no session bus: the saved password needs the keyring (scripts/with-keyring)";
  }
  // The password travels inside the link. Its text must stay the same as the string searched for
  // after the stop.
  const std::string secret_link =
      "smb://" + std::string(SmbdServer::kUser) + ":SEGREDO@" + (*server)->Ip() + "/privado/c.sfc";
  auto file = post(secret_link);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 201) << file->body;
  const fs::path landed = WaitFor(app.LibraryRoot(), "c.sfc");
  ASSERT_FALSE(landed.empty()) << app.Log();
  EXPECT_EQ(moxel::testing::ReadBytes(landed), "jogo privado");
  // The program is stopped before its folders are searched, so the search sees what it leaves on
  // disk rather than files still changing.
  ASSERT_TRUE(app.Stop());
  for (const fs::path& dir : {app.DataDir(), app.ConfigDir()}) {
    EXPECT_EQ(moxel::testing::FilesHolding(dir, "SEGREDO"), std::vector<std::string>{}) << dir;
  }
  // Finding no password would prove little if nothing had been saved, so the share's settings file
  // must exist as well.
  EXPECT_TRUE(fs::exists(app.ConfigDir() / "smb.json"));
}

}  // namespace
