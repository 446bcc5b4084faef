// The built program with aria2c as its engine, downloading from a host on a private network of the
// test's own (the shipped address guard lets private addresses through, as on a user's LAN).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "aria2/client.h"
#include "testing/app_process.h"
#include "testing/eventually.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/lan_host.h"
#include "testing/script_extractor.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::AppProcess;
using moxel::testing::AppProcessOptions;
using moxel::testing::ReadBytes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The aria2c that the program `parent` started, or -1.
pid_t Aria2cOf(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have all-digit names, so this passes over entries such as
    // "self" or "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadBytes(entry.path() / "comm") != "aria2c\n") continue;
    const std::string stat = ReadBytes(entry.path() / "stat");
    // The stat line reads "pid (comm) state ppid ...". Parsing starts after the last ')' because
    // the command name may itself hold spaces or parentheses. For example, "812 (aria2c) S 800
    // ..." gives state 'S' and ppid 800.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream(stat.substr(close + 1)) >> state >> ppid;
    // A killed child stays listed as a zombie until its parent reaps it, so state 'Z' doesn't
    // count as running.
    if (ppid == parent && state != 'Z') return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Repeatable test content. 7919 is odd, so the first term alone would repeat every 256 bytes; i /
// 4099 shifts the pattern by one every 4099 bytes to break that up. Byte 1 is 7919 & 0xff = 239,
// and byte 4099 is 206 where the first term alone gives 205.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 4099) & 0xff);
  return s;
}

// Matches by prefix, so a file with something appended to its name is found as well. A root that
// can't be opened yields an empty list.
std::vector<fs::path> FilesNamed(const fs::path& root, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(name)) found.push_back(it->path());
  }
  return found;
}

// StartProgram fills rpc_port_ and http_ for the rest of the test. GetJson dereferences http_, so
// each test asserts it is set before making a request.
class Aria2ProgramTest : public moxel::testing::TempDirTest {
 protected:
  // The program headless with QUORLIN_ENGINE=aria2 on a free RPC port; started once more on
  // another port when someone took the first before aria2c could bind it.
  std::unique_ptr<AppProcess> StartProgram() {
    std::unique_ptr<AppProcess> app;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto port = moxel::testing::FreePort();
      EXPECT_TRUE(port);
      // Without a free port the expectation records the failure and the code carries on with port
      // 1, since a non-void helper can't use ASSERT.
      rpc_port_ = port.value_or(1);
      AppProcessOptions options{.program = MOXEL_PROGRAM_PATH,
                                .root = tmp_.path(),
                                .name = fmt::format("app{}", attempt)};
      options.env = {{"QUORLIN_ENGINE", "aria2"},
                     {"QUORLIN_ARIA2_PORT", std::to_string(rpc_port_)}};
      app = std::make_unique<AppProcess>(options);
      auto started = app->Start();
      EXPECT_TRUE(started) << started.error().Text();
      auto url = app->WaitForInterface(seconds(90));
      if (url) {
        // If the address can't be split, http_ stays null, and the caller's ASSERT_TRUE(http_)
        // ends the test.
        auto split = moxel::testing::SplitInterfaceAddress(*url);
        if (split) {
          http_ = std::make_unique<httplib::Client>(
              moxel::testing::ProgramClient(split->host, split->port));
        }
        return app;
      }
      // Only a first attempt whose log carries aria2c's exit message is retried; any other startup
      // failure is reported at once.
      if (attempt == 1 || app->Log().find("aria2c terminou com status") == std::string::npos) {
        ADD_FAILURE() << url.error().Text();
        return app;
      }
    }
    return app;
  }

  // No reply gives null and an unparsable body gives a discarded value, as parse exceptions are
  // off. Looping over either does nothing, but value() throws on anything except an object. The
  // HTTP status isn't looked at.
  Json GetJson(const std::string& path) {
    auto res = http_->Get(path);
    if (!res) return Json();
    return Json::parse(res->body, nullptr, false);
  }

  std::string Secret(const AppProcess& app) const {
    return ReadBytes(app.ConfigDir() / "aria2.secret");
  }

  int rpc_port_ = 0;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(Aria2ProgramTest, ALinkIsDownloadedByAria2cAndFiledInTheLibrary) {
  auto lan = moxel::testing::LanHost::Start();
  MOXEL_SKIP_IF_UNAVAILABLE(lan);
  ASSERT_TRUE(lan) << lan.error().Text();
  const std::string name = "Super Game (USA).sfc";
  const std::string content = Bytes(3 << 20);
  moxel::testing::WriteBytes((*lan)->WwwDir() / name, content);

  auto app = StartProgram();
  ASSERT_TRUE(http_);
  // The address is percent-encoded while the file on disk has plain spaces; the host's request
  // record is later matched against this encoded form.
  const std::string link = (*lan)->Url("/Super%20Game%20(USA).sfc");
  auto created = http_->Post("/api/downloads", Json{{"url", link}}.dump(), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const int64_t id = Json::parse(created->body).value("ID", int64_t{0});

  Json row;
  // Failure states end the wait too, so a failed download shows its row at once instead of using
  // up the 90 seconds.
  ASSERT_TRUE(moxel::testing::Eventually(
      [&] {
        for (const Json& r : GetJson("/api/downloads")) {
          if (r.value("ID", int64_t{0}) == id) row = r;
        }
        const std::string status = row.value("Status", "");
        return status == "completed" || status == "failed" || status == "error";
      },
      seconds(90)))
      << row.dump() << app->Log();
  ASSERT_EQ(row.value("Status", ""), "completed") << row.dump();

  const auto placed = FilesNamed(app->LibraryRoot(), name);
  ASSERT_EQ(placed.size(), 1u) << row.dump();
  EXPECT_EQ(ReadBytes(placed[0]), content);
  EXPECT_NE(placed[0].parent_path(), app->LibraryRoot()) << "filed in a category folder";
  // The short prefix also catches leftovers such as aria2's ".aria2" control file.
  EXPECT_TRUE(FilesNamed(app->TempDir(), "Super Game").empty());

  // The program could have fetched the link by itself; a GET whose user agent starts with "aria2/"
  // shows which one transferred the file.
  bool fetched_by_aria2c = false;
  for (const auto& req : (*lan)->Requests()) {
    if (req.target == "/Super%20Game%20(USA).sfc" && req.method == "GET" &&
        req.user_agent.starts_with("aria2/")) {
      fetched_by_aria2c = true;
    }
  }
  EXPECT_TRUE(fetched_by_aria2c);

  // Asks aria2c directly, bypassing the program, to confirm that the GID in the row belongs to a
  // download aria2c finished.
  auto direct =
      moxel::aria2::NewClient(fmt::format("http://127.0.0.1:{}/jsonrpc", rpc_port_), Secret(*app));
  auto stopped = direct->TellStopped(moxel::Context::Background(), 0, 100);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // The row keeps its GID in the nullable wire form {"String", "Valid"}.
  const Json gid_field = row.value("GID", Json());
  const std::string gid = gid_field.is_object()   ? gid_field.value("String", "")
                          : gid_field.is_string() ? gid_field.get<std::string>()
                                                  : "";
  ASSERT_FALSE(gid.empty()) << row.dump();
  // aria2 says "complete" where the program's row says "completed".
  EXPECT_TRUE(std::any_of(stopped->begin(), stopped->end(), [&](const auto& st) {
    return st.GID == gid && st.Status == "complete";
  })) << gid;

  EXPECT_EQ(GetJson("/api/healthz").value("aria2", ""), "connected");
  // Looked up while the program still runs, because the search goes by parent pid and the shutdown
  // checks below need this pid.
  const pid_t aria2c = Aria2cOf(app->pid());
  ASSERT_GT(aria2c, 0);
  const std::string secret = Secret(*app);
  // An empty string is found in every text, so the two secret checks below mean something only
  // with a real value.
  ASSERT_FALSE(secret.empty());
  // Other local users can usually read a process's command line, so the secret must not be passed
  // there.
  EXPECT_EQ(ReadBytes(fmt::format("/proc/{}/cmdline", aria2c)).find(secret), std::string::npos);

  ASSERT_TRUE(app->Signal(SIGTERM));
  auto status = app->Wait(seconds(40));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0) << app->Stderr();
  EXPECT_THAT(app->Log(), HasSubstr(fmt::format("aria2 subprocess (pid {}) stopped: rpc", aria2c)));
  EXPECT_TRUE(moxel::testing::ProcessGone(aria2c));
  EXPECT_THAT(app->Log(), Not(HasSubstr(secret)));
}

TEST_F(Aria2ProgramTest, ADeadAria2cIsReportedAndShutdownStillEndsCleanly) {
  auto app = StartProgram();
  ASSERT_TRUE(http_);
  const pid_t aria2c = Aria2cOf(app->pid());
  ASSERT_GT(aria2c, 0);
  // Taken before the kill, to compare with the list after aria2c is gone.
  const Json rows_before = GetJson("/api/downloads");
  ASSERT_EQ(::kill(aria2c, SIGKILL), 0);
  // The default of true keeps the wait going when "ok" is absent; only an explicit false ends it.
  ASSERT_TRUE(moxel::testing::Eventually([&] { return !GetJson("/api/healthz").value("ok", true); },
                                         seconds(20)));
  const Json health = GetJson("/api/healthz");
  EXPECT_EQ(health.value("ok", true), false);
  EXPECT_THAT(health.value("aria2", ""), StartsWith("disconnected: aria2 rpc:")) << health.dump();
  // Several poll rounds later nothing has changed in the list.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(GetJson("/api/downloads"), rows_before);

  ASSERT_TRUE(app->Signal(SIGTERM));
  auto status = app->Wait(seconds(40));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0) << app->Stderr();
  // The log ends in "already" here, against "rpc" in the test above, because aria2c was dead
  // before shutdown began.
  EXPECT_THAT(app->Log(),
              HasSubstr(fmt::format("aria2 subprocess (pid {}) stopped: already", aria2c)));
}

}  // namespace
