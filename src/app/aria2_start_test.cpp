/*
 * Checks the aria2c launch from its argument list to the spawned child, with shell scripts in a
 * temporary folder in place of the real program. The scripts leave traces on disk, a touched mark
 * or a dump of their arguments, which tell whether and how they were run. MakeConfig gives the
 * fixture's tests the same port, secret and limit, so the expected text can be spelled out. The
 * listener check is tested separately, against the machine's real socket tables.
 */
#include "app/aria2_start.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;

class Aria2StartTest : public testing::TempDirTest {
 protected:
  config::Config MakeConfig() {
    config::Config cfg;
    cfg.DataDir = (tmp_ / "data").string();
    cfg.TempDir = (tmp_ / "tmp").string();
    // The conf and the session go into this folder, so it must exist; TempDir is only passed on as
    // an argument.
    fs::create_directories(cfg.DataDir);
    cfg.Aria2RPCPort = 6811;
    cfg.Aria2RPCSecret = "0123456789abcdef0123456789abcdef";
    cfg.MaxConcurrent = 4;
    return cfg;
  }
};

TEST_F(Aria2StartTest, ArgumentsFollowTheDocumentedOrderWithoutTheSecret) {
  const config::Config cfg = MakeConfig();
  const std::string session = cfg.DataDir + "/aria2.session";
  const std::vector<std::string> want = {
      "--enable-rpc",
      "--rpc-listen-all=false",
      "--rpc-listen-port=6811",
      "--conf-path=" + cfg.DataDir + "/aria2-rpc.conf",
      "--save-session=" + session,
      "--continue=true",
      "--max-concurrent-downloads=4",
      "--dir=" + cfg.TempDir,
      "--log-level=warn",
      "--bt-save-metadata=true",
      "--seed-time=0",
      "--file-allocation=none",
  };
  EXPECT_EQ(Aria2Args(cfg, session, false), want);
  std::vector<std::string> with_session = want;
  with_session.push_back("--input-file=" + session);
  EXPECT_EQ(Aria2Args(cfg, session, true), with_session);
  // Both lists were just matched and with_session contains all of want, so one pass covers both
  // cases.
  for (const std::string& arg : with_session) {
    EXPECT_EQ(arg.find(cfg.Aria2RPCSecret), std::string::npos) << arg;
  }
  EXPECT_EQ(Aria2RpcUrl(cfg), "http://127.0.0.1:6811/jsonrpc");
}

TEST_F(Aria2StartTest, TheConfFileHoldsExactlyTheSecretAndOnlyItsOwnerReadsIt) {
  config::Config cfg = MakeConfig();
  ASSERT_TRUE(WriteAria2Conf(cfg));
  const fs::path conf = fs::path(cfg.DataDir) / "aria2-rpc.conf";
  EXPECT_EQ(testing::FileMode(conf), 0600);
  EXPECT_EQ(testing::ReadBytes(conf), "rpc-secret=0123456789abcdef0123456789abcdef\n");
  cfg.Aria2RPCSecret = "änother secret";  // inner blanks and UTF-8 are fine
  ASSERT_TRUE(WriteAria2Conf(cfg));
  // The new secret is shorter than the first, so an exact match also shows that nothing of the old
  // line is left.
  EXPECT_EQ(testing::ReadBytes(conf), "rpc-secret=änother secret\n");
}

TEST_F(Aria2StartTest, ASecretTheConfCannotCarryStartsNothing) {
  const fs::path mark = tmp_ / "started";
  const fs::path fake = tmp_ / "aria2c";
  testing::WriteShellScript(fake, "touch " + mark.string() + "\n");
  // One secret for each rule: blank in front, blank behind, LF, CR, NUL, and a byte that UTF-8
  // never uses. The length 3 keeps the NUL and the "b" after it in the string.
  const std::vector<std::string> secrets = {" x",    "x ", "abc\n", "a\rb", std::string("a\0b", 3),
                                            "ok\xff"};
  for (size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& secret = secrets[i];
    config::Config cfg = MakeConfig();
    cfg.Aria2RPCSecret = secret;
    auto written = WriteAria2Conf(cfg);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Text(),
              "o segredo em aria2.secret tem espaço nas pontas, quebra de linha ou bytes "
              "inválidos; apague o arquivo para gerar outro");
    // The rounds share one data folder, so this also shows that no earlier round left a conf
    // behind.
    EXPECT_FALSE(fs::exists(fs::path(cfg.DataDir) / "aria2-rpc.conf"));
    auto started = StartAria2Process(cfg, fake.string());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), written.error().Text());
  }
  // Checked after the loop: a single run of the script in any round would have created the mark.
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(Aria2StartTest, AProgramThatCannotStartIsAnExecError) {
  config::Config cfg = MakeConfig();
  // The secret is valid here, so the conf is written and the failure comes from the spawn.
  auto started = StartAria2Process(cfg, (tmp_ / "missing" / "aria2c").string());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Text().starts_with("exec aria2c: ")) << started.error().Text();
}

TEST_F(Aria2StartTest, AnExistingSessionIsReadBackAndMadePrivate) {
  config::Config cfg = MakeConfig();
  const fs::path session = fs::path(cfg.DataDir) / "aria2.session";
  // Starts at 0644 so that the 0600 seen later can only come from the launch.
  testing::WriteBytes(session, "http://h/a\n header=Cookie: x\n", 0644);
  const fs::path args_file = tmp_ / "args";
  const fs::path fake = tmp_ / "aria2c";
  // Writes each argument on its own line, which lets the last one be matched between newlines.
  testing::WriteShellScript(fake, "printf '%s\\n' \"$@\" > " + args_file.string() + "\n");
  auto started = StartAria2Process(cfg, fake.string());
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(testing::FileMode(session), 0600);
  int status = 0;
  // The launch does not wait for the child, so the arguments file is complete only once the script
  // has ended.
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  ::close(started->output_fd);
  ::close(started->pidfd);
  EXPECT_TRUE(testing::ReadBytes(args_file).ends_with("\n--input-file=" + session.string() + "\n"))
      << testing::ReadBytes(args_file);
}

TEST(PortListenerTest, OurOwnListenerIsNotForeign) {
  testing::SilentListener mine;
  EXPECT_FALSE(PortListenerIsForeign(mine.port()));
  // With nobody listening on the port, no row matches and the answer is false as well.
  auto free = testing::FreePort();
  ASSERT_TRUE(free);
  EXPECT_FALSE(PortListenerIsForeign(*free));
}

}  // namespace
}  // namespace moxel::app
