#include "testing/script_extractor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::testing {
namespace {

// The arguments a script recorded, one per NUL-terminated entry.
std::vector<std::string> RecordedArgs(const std::filesystem::path& file) {
  std::vector<std::string> args;
  const std::string bytes = ReadBytes(file);
  size_t start = 0;
  for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
    args.push_back(bytes.substr(start, nul - start));
  }
  return args;
}

TEST_F(TempDirTest, ScriptExtractorRunsScriptWithLinkAfterDoubleDash) {
  const auto script = tmp_ / "extract";
  WriteShellScript(script, "printf '%s\\0' \"$@\" > '" + (tmp_ / "argv").string() +
                               "'\nprintf '{\"title\": \"x\"}'\n");
  ScriptExtractor extractor(script);
  // A link that looks like an option still arrives as the link.
  auto got = extractor.Extrair(Context::Background(), "-x https://site.example/p?a=1&b=2");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"title\": \"x\"}");
  EXPECT_EQ(RecordedArgs(tmp_ / "argv"),
            (std::vector<std::string>{"--", "-x https://site.example/p?a=1&b=2"}));
}

TEST_F(TempDirTest, ScriptExtractorFailures) {
  struct Case {
    const char* name;
    std::string body;
    size_t cap;
    std::string want;
  } const cases[] = {
      {"stderr", "echo partial\necho '  ERROR: Private video ' >&2\nexit 1\n", 1024,
       "ERROR: Private video"},
      {"silent", "exit 4\n", 1024, "exit status 4"},
      {"signal", "kill -TERM $$\n", 1024, "killed by signal 15"},
      // Endless output: only the cap ends it.
      {"cap", "exec yes 0123456789\n", 1000, "output larger than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = tmp_ / c.name;
    WriteShellScript(script, c.body);
    ScriptExtractor extractor(script, c.cap);
    auto got = extractor.Extrair(Context::Background(), "https://site.example/p");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(TempDirTest, ScriptExtractorCancelKillsScript) {
  const auto script = tmp_ / "hang";
  WriteShellScript(script, RecordPidLine(tmp_ / "pid") + "exec sleep 30\n");
  ScriptExtractor extractor(script);
  const Context ctx = Context::WithCancel(Context::Background());
  pid_t pid = -1;
  std::thread canceller([&] {
    pid = WaitForPid(tmp_ / "pid");
    ctx.Cancel();
  });
  auto got = extractor.Extrair(ctx, "https://site.example/p");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), kCancelled)) << got.error().Text();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace moxel::testing
