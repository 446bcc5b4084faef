/*
 * Starts a real smbd on loopback, lists its shares with smbclient as guest and as kUser, and
 * checks that it still answers after being paused and resumed.
 */
#include "testing/smbd_server.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "testing/file_helpers.h"
#include "testing/system_tools.h"

namespace moxel::testing {
namespace {

// smbclient's own view of the server: the shares answer as the helper promises.
TEST(SmbdServerTest, ServesItsSharesToGuestAndUser) {
  auto server = SmbdServer::Start();
  MOXEL_SKIP_IF_UNAVAILABLE(server);
  ASSERT_TRUE(server) << server.error().Text();
  WriteBytes((*server)->ShareDir("Jogos") / "a.sfc", "abc");
  auto smbclient = FindTool("smbclient", "smbclient");
  ASSERT_TRUE(smbclient) << smbclient.error().Text();
  // A run that could not be carried out is recorded as a failure and yields a default
  // ProcessResult, so the later checks still have a value to read.
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {smbclient->string(), "-p", std::to_string((*server)->Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)),
                           ProcessOptions(argv, 1 << 20, 1 << 16));
    EXPECT_TRUE(done) << done.error().Text();
    return done ? *done : ProcessResult{};
  };
  const std::string root = "//" + (*server)->Ip();
  auto guest = run({"-N", root + "/Jogos", "-c", "ls"});
  EXPECT_TRUE(guest.Succeeded()) << guest.out << guest.err;
  EXPECT_NE(guest.out.find("a.sfc"), std::string::npos) << guest.out;
  // -N gives no password, and this share admits neither guests nor users other than kUser.
  auto refused = run({"-N", root + "/privado", "-c", "ls"});
  EXPECT_FALSE(refused.Succeeded());
  // smbclient takes user%password here; the password must equal the default in SmbdServerOptions,
  // as Start was called without options.
  auto user =
      run({"-U", std::string(SmbdServer::kUser) + "%SEGREDO", root + "/privado", "-c", "ls"});
  EXPECT_TRUE(user.Succeeded()) << user.out << user.err;
  EXPECT_TRUE((*server)->Pause());
  EXPECT_TRUE((*server)->Resume());
  EXPECT_TRUE(run({"-N", root + "/fotos", "-c", "ls"}).Succeeded());
}

}  // namespace
}  // namespace moxel::testing
