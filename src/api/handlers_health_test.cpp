/*
 * Runs the health routes over HTTP against an ApiHarness server, with a shell script standing in
 * for yt-dlp. SetUp writes the script and the version file it prints, path_ makes the script's
 * folder the whole PATH, and Start builds a server whose version probe searches that PATH. Probe
 * then checks the parts common to each reply and hands back its JSON. Because each run of the
 * script adds a line to a file, the tests can tell a cached answer from a new one.
 */
#include "api/handlers_health.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "resolver/ytdlp.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::ApiHarnessOptions;

// A yt-dlp on PATH that prints the version held in a file and counts its runs, so a test can
// change the answer and see whether the program was asked again.
class HealthzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Bin());
    SetVersion("2024.08.06");
    // The script needs nothing from PATH: /bin/sh is named in full, and read and echo are built
    // into the shell. It prints two spaces before the version, so the tests also show that the
    // answer is trimmed.
    testing::WriteBytes(Bin() / "yt-dlp",
                        fmt::format("#!/bin/sh\n"
                                    "echo run >> '{}'\n"
                                    "read v < '{}'\n"
                                    "echo \"  $v\"\n",
                                    Runs().string(), VersionFile().string()),
                        0755);
  }

  std::filesystem::path Bin() const { return tools_.path() / "bin"; }
  std::filesystem::path Runs() const { return tools_.path() / "runs"; }
  std::filesystem::path VersionFile() const { return tools_.path() / "version"; }
  void SetVersion(const std::string& v) { testing::WriteBytes(VersionFile(), v + "\n"); }
  // One line is added for each run, so the number of newlines is the number of runs.
  size_t RunCount() const {
    const std::string runs = testing::ReadBytes(Runs());
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }

  std::unique_ptr<ApiHarness> Start(ApiHarnessOptions options = {}) {
    // Only the fake is on PATH; the fixed places of the search are left out, so that a yt-dlp
    // installed on the machine cannot answer instead.
    if (!options.handlers) {
      options.handlers = [](Handlers& handlers) {
        handlers.ytdlp_version = [] { return resolver::CheckYtDlpVersion({.fixed_paths = {}}); };
      };
    }
    // A failed start is recorded here and gives nullptr, which the tests must check before using
    // the harness.
    auto h = ApiHarness::Start(std::move(options));
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    return h ? std::move(*h) : nullptr;
  }

  nlohmann::json Probe(ApiHarness& h, const std::string& path) {
    auto reply = h.Get(path);
    EXPECT_TRUE(reply.has_value()) << reply.error().Text();
    // The null JSON makes the caller's comparison fail too, instead of reading a reply that is
    // absent.
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers.Get("Content-Type"), "application/json");
    return reply->JsonBody();
  }

  testing::TempDir tools_;
  // Must stay below tools_: members are built in declaration order, and Bin() reads tools_.
  testing::ScopedEnv path_{"PATH", Bin().string()};
};

TEST_F(HealthzTest, BothPathsReportTheEngineAndTheYtDlpVersion) {
  auto h = Start();
  ASSERT_NE(h, nullptr);
  const nlohmann::json want = {{"aria2", "connected"}, {"ok", true}, {"ytdlp", "2024.08.06"}};
  EXPECT_EQ(Probe(*h, "/healthz"), want);
  EXPECT_EQ(Probe(*h, "/api/healthz"), want);
  // Comparing parsed JSON ignores key order and the closing newline, so the exact bytes are
  // checked once.
  auto raw = h->Get("/healthz");
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(raw->body, "{\"aria2\":\"connected\",\"ok\":true,\"ytdlp\":\"2024.08.06\"}\n");
}

TEST_F(HealthzTest, VersionIsReusedForSixtySeconds) {
  std::atomic<int64_t> elapsed_s{0};
  const auto start = std::chrono::steady_clock::now();
  ApiHarnessOptions options;
  // The lambda refers to elapsed_s and start, so both are declared before the harness and outlive
  // it.
  options.api.clock = [&] { return start + std::chrono::seconds(elapsed_s.load()); };
  auto h = Start(std::move(options));
  ASSERT_NE(h, nullptr);

  EXPECT_EQ(Probe(*h, "/healthz")["ytdlp"], "2024.08.06");
  EXPECT_EQ(RunCount(), 1u);
  SetVersion("2025.01.15");
  elapsed_s = 59;
  // Both paths share one cache.
  EXPECT_EQ(Probe(*h, "/api/healthz")["ytdlp"], "2024.08.06");
  EXPECT_EQ(RunCount(), 1u);
  // An answer taken at 0 is exactly 60 seconds old here, which is already too old; at 59 it was
  // still reused.
  elapsed_s = 60;
  EXPECT_EQ(Probe(*h, "/healthz")["ytdlp"], "2025.01.15");
  EXPECT_EQ(RunCount(), 2u);
  // The second answer was taken at 60, so its age is 40 and no third run happens. Counting from
  // the first answer would give 100 and ask again.
  elapsed_s = 100;
  EXPECT_EQ(Probe(*h, "/healthz")["ytdlp"], "2025.01.15");
  EXPECT_EQ(RunCount(), 2u);
}

TEST_F(HealthzTest, MissingYtDlpReadsNotFound) {
  struct Case {
    const char* name;
    YtDlpVersionProbe probe;
  };
  const Case cases[] = {
      // PATH leads to a folder without it.
      {"not on PATH", [] { return resolver::CheckYtDlpVersion({.fixed_paths = {}}); }},
      // No yt-dlp manager was installed.
      {"no probe", nullptr},
      {"probe fails", [] { return Result<std::string>(Fail("yt-dlp --version: exit status 2")); }},
  };
  // Only the first case searches for the program; the other two never reach it.
  std::filesystem::remove(Bin() / "yt-dlp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Start({.handlers = [&](Handlers& handlers) { handlers.ytdlp_version = c.probe; }});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Probe(*h, "/api/healthz"),
              (nlohmann::json{{"aria2", "connected"}, {"ok", true}, {"ytdlp", "not found"}}));
  }
}

TEST_F(HealthzTest, EngineThatDoesNotAnswerIsReportedStillWith200) {
  auto h = Start();
  ASSERT_NE(h, nullptr);
  h->Engine().SetError(testing::FakeEngine::Op::kPing, Error("connection refused"));
  EXPECT_EQ(Probe(*h, "/healthz"), (nlohmann::json{{"aria2", "disconnected: connection refused"},
                                                   {"ok", false},
                                                   {"ytdlp", "2024.08.06"}}));
  // Clearing the error brings "ok" back on the next request, so the engine's state is not cached
  // as the version is.
  h->Engine().SetError(testing::FakeEngine::Op::kPing, std::nullopt);
  EXPECT_EQ(Probe(*h, "/healthz")["ok"], true);
}

}  // namespace
}  // namespace moxel::api
