/*
 * Tests the yt-dlp search, link resolution and version check against small shell scripts, without
 * any network. The fixture points PATH at a temp folder, where FakeYtDlp writes a script that
 * first saves its arguments and then runs the body given by the case. The case calls the function
 * with search_ and checks the value, the error text or the error kind, and RecordedArgs gives back
 * the command line. Scripts that hang or flood also record their pid, which shows whether the
 * child is gone once the call returns.
 */
#include "resolver/ytdlp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extbin/extbin.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using moxel::testing::ProcessGone;
using moxel::testing::ReadBytes;
using moxel::testing::RecordPidLine;
using moxel::testing::WaitForPid;
using moxel::testing::WriteShellScript;
using namespace std::chrono_literals;

// A Drive address without a file id, the sort of link that is left to yt-dlp. It is only passed as
// an argument and never fetched.
constexpr char kLink[] = "https://drive.google.com/drive/u/0/my-drive";

// PATH holds only this test's folder of fake programs, and no fixed path exists, so what is
// installed on the machine never decides a case.
class YtDlpTest : public moxel::testing::TempDirTest {
 protected:
  YtDlpTest() {
    std::filesystem::create_directories(bin_);
    search_.fixed_paths = {(tmp_ / "nowhere/yt-dlp").string()};
  }

  // A fake yt-dlp on PATH that records its arguments, one per NUL-terminated entry.
  void FakeYtDlp(const std::string& body, const std::string& name = "yt-dlp") {
    // The shell's printf repeats its format for each argument, so "-g" and "--" are saved as "-g",
    // NUL, "--", NUL. NUL cannot occur inside an argument, which keeps the split exact even for
    // one with spaces or newlines. The redirect truncates the file, so it holds the last run only.
    WriteShellScript(bin_ / name, "printf '%s\\0' \"$@\" > '" + argv_file_.string() + "'\n" + body);
  }

  std::vector<std::string> RecordedArgs() const {
    std::vector<std::string> args;
    const std::string bytes = ReadBytes(argv_file_);
    size_t start = 0;
    // Each NUL closes one entry. With "-g", NUL, "--", NUL the first is found at 2 and the second
    // at 5; start then becomes 6, the next find fails and the loop ends with two entries.
    for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(bytes.substr(start, nul - start));
    }
    return args;
  }

  // Members are built in declaration order: bin_ has to stay above path_, which reads it to set
  // PATH.
  const std::filesystem::path bin_ = tmp_ / "bin";
  const std::filesystem::path argv_file_ = tmp_ / "argv";
  moxel::testing::ScopedEnv path_{"PATH", bin_.string()};
  YtDlpSearch search_;
};

TEST_F(YtDlpTest, ResolveRunsWithFixedArgumentsAndReadsTwoLines) {
  // Trimming the whole output drops the outer blanks and the empty last line. The split at the
  // first newline leaves a carriage return on the address and spaces around the name, which the
  // second trim of each line removes.
  FakeYtDlp("printf '  https://cdn.example/v.mp4 \\r\\n  Meu arquivo.mp4  \\n\\n'\n");
  auto got = ResolveViaYtDlp(Context::Background(), kLink, search_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->direct_url, "https://cdn.example/v.mp4");
  EXPECT_EQ(got->filename, "Meu arquivo.mp4");
  EXPECT_EQ(RecordedArgs(), (std::vector<std::string>{"-g", "--no-playlist", "--no-warnings",
                                                      "--get-filename", "--", kLink}));
}

TEST_F(YtDlpTest, ResolveLinkThatLooksLikeAnOptionStaysAfterDoubleDash) {
  FakeYtDlp("echo https://cdn.example/v.mp4\n");
  auto got = ResolveViaYtDlp(Context::Background(), "--exec=rm", search_);
  ASSERT_TRUE(got) << got.error().Text();
  // After trimming, the single line has no newline left, so the file name is never set.
  EXPECT_EQ(got->filename, "");
  const std::vector<std::string> args = RecordedArgs();
  // The five fixed arguments take places 0 to 4, so the link has to be at 5, right behind "--".
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[4], "--");
  EXPECT_EQ(args[5], "--exec=rm");
}

// The failing runs follow the order in RunFailure: stderr text if there is any, then the signal,
// then the exit status; stdout is ignored, as "echo ignored" shows. The last two scripts exit with
// 0 and reach the separate check for empty output, where blanks alone count as empty.
TEST_F(YtDlpTest, ResolveFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } const cases[] = {
      {"stderr", "echo ignored\nprintf 'boom\\n' >&2\nexit 1\n", "yt-dlp: boom"},
      {"stderr around blanks", "printf '\\n  ERROR: [drive] x: gone \\n\\n' >&2\nexit 1\n",
       "yt-dlp: ERROR: [drive] x: gone"},
      {"silent exit", "exit 2\n", "yt-dlp: exit status 2"},
      {"signal", "kill -KILL $$\n", "yt-dlp: killed by signal 9"},
      {"empty output", "exit 0\n", std::string("yt-dlp returned no URL for: ") + kLink},
      {"blank output", "printf ' \\n\\t\\n'\n",
       std::string("yt-dlp returned no URL for: ") + kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeYtDlp(c.body);
    auto got = ResolveViaYtDlp(Context::Background(), kLink, search_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The script writes twice the 1048576-byte cap, so the overflow is certain. The pid is recorded
// before the flood, and exec keeps that pid for the sleep, so the process checked at the end is
// the one that hangs.
TEST_F(YtDlpTest, ResolveOutputOverCapKillsTheChild) {
  // 2 MiB, then a hang the cap has to end.
  FakeYtDlp(RecordPidLine(tmp_ / "pid") + "head -c 2097152 /dev/zero | tr '\\0' 'a'\n" +
            "exec sleep 30\n");
  auto got = ResolveViaYtDlp(Context::Background(), kLink, search_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "yt-dlp: output larger than 1048576 bytes");
  // The call has returned and the pid was written first, so there is nothing to wait for.
  const pid_t pid = WaitForPid(tmp_ / "pid", 0ms);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(YtDlpTest, ResolveCancelKillsTheChild) {
  FakeYtDlp(RecordPidLine(tmp_ / "pid") + "exec sleep 30\n");
  const Context ctx = Context::WithCancel(Context::Background());
  pid_t pid = -1;
  // Waiting for the pid file makes the cancel hit a running child; an earlier cancel could end the
  // call before the script starts.
  std::thread canceller([&] {
    pid = WaitForPid(tmp_ / "pid");
    ctx.Cancel();
  });
  auto got = ResolveViaYtDlp(ctx, kLink, search_);
  // The thread writes pid, so it must be joined before pid is read below.
  canceller.join();
  ASSERT_FALSE(got);
  // The "yt-dlp" prefix must not hide the kind, by which callers tell a cancel from a real
  // failure.
  EXPECT_TRUE(IsKind(got.error(), kCancelled)) << got.error().Text();
  EXPECT_TRUE(got.error().Text().starts_with("yt-dlp: ")) << got.error().Text();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(YtDlpTest, NothingInstalledGivesTheExactNotFoundText) {
  // All three entry points start with findYtDlp and pass its error on unchanged, so none may put a
  // prefix such as "yt-dlp: " before this text.
  auto expect_not_found = [](const Error& err) {
    // The web interface matches this text word for word.
    EXPECT_EQ(err.Text(),
              "yt-dlp not found: install with: pip install yt-dlp, or place it in the bin folder "
              "next to quorlin");
    EXPECT_TRUE(IsKind(err, extbin::kProgramaNaoEncontrado));
  };
  auto found = findYtDlp(search_);
  ASSERT_FALSE(found);
  expect_not_found(found.error());
  auto resolved = ResolveViaYtDlp(Context::Background(), kLink, search_);
  ASSERT_FALSE(resolved);
  expect_not_found(resolved.error());
  auto version = CheckYtDlpVersion(search_);
  ASSERT_FALSE(version);
  expect_not_found(version.error());
}

TEST_F(YtDlpTest, FindOrder) {
  const auto opt = tmp_ / "opt";
  // A folder normally carries execute permission, so access() alone would accept this one; the
  // regular file test is what rejects it.
  std::filesystem::create_directories(opt / "folder" / "yt-dlp");
  WriteShellScript(opt / "fixed", "");
  // Mode 0644 has no execute bit at all, so access() refuses it even when the tests run as root.
  moxel::testing::WriteBytes(opt / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> on_path;  // fake programs put on PATH
    std::vector<std::string> fixed;
    std::string want;  // "" when nothing is found
  } const cases[] = {
      {"dash name first", {"yt-dlp", "yt_dlp"}, {}, (bin_ / "yt-dlp").string()},
      {"underscore name", {"yt_dlp"}, {}, (bin_ / "yt_dlp").string()},
      {"PATH before fixed paths",
       {"yt-dlp"},
       {(opt / "fixed").string()},
       (bin_ / "yt-dlp").string()},
      {"first usable fixed path",
       {},
       {(opt / "missing").string(), (opt / "folder/yt-dlp").string(),
        (opt / "not-executable").string(), (opt / "fixed").string()},
       (opt / "fixed").string()},
      {"no usable fixed path",
       {},
       {(opt / "folder/yt-dlp").string(), (opt / "not-executable").string()},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty PATH folder; otherwise the "yt-dlp" of the first case would
    // also answer the later ones.
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    for (const std::string& name : c.on_path) WriteShellScript(bin_ / name, "");
    YtDlpSearch search;
    search.fixed_paths = c.fixed;
    auto got = findYtDlp(search);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), kYtDlpNotFound);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Only compares the list, since a real search would depend on the machine. The order matters: a
// copy in /usr/local/bin wins over the packaged one.
TEST(YtDlpSearchTest, DefaultFixedPaths) {
  EXPECT_EQ(YtDlpSearch().fixed_paths,
            (std::vector<std::string>{"/usr/local/bin/yt-dlp", "/usr/bin/yt-dlp"}));
}

TEST_F(YtDlpTest, VersionIsTrimmedOutputOfVersionFlag) {
  FakeYtDlp("printf '\\n 2025.01.15 \\n'\n");
  auto got = CheckYtDlpVersion(search_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "2025.01.15");
  EXPECT_EQ(RecordedArgs(), std::vector<std::string>{"--version"});
}

// The endless script never stops by itself, so only the cap of 65536 bytes can end it. RunFailure
// looks at the overflow before the signal, so the text names the limit and not the way the child
// was stopped.
TEST_F(YtDlpTest, VersionFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } const cases[] = {
      {"stderr", "echo 'bad interpreter' >&2\nexit 1\n", "yt-dlp --version: bad interpreter"},
      {"silent exit", "exit 3\n", "yt-dlp --version: exit status 3"},
      {"endless output", "exec yes 2025.01.15\n",
       "yt-dlp --version: output larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeYtDlp(c.body);
    auto got = CheckYtDlpVersion(search_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(YtDlpTest, VersionHangIsKilledAtTheTimeOut) {
  FakeYtDlp(RecordPidLine(tmp_ / "pid") + "exec sleep 30\n");
  // 300 ms is far below the 30 s sleep, yet has to leave the script time to write its pid, which
  // is read below without waiting.
  auto got = CheckYtDlpVersion(search_, 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), kDeadlineExceeded)) << got.error().Text();
  EXPECT_TRUE(got.error().Text().starts_with("yt-dlp --version: ")) << got.error().Text();
  const pid_t pid = WaitForPid(tmp_ / "pid", 0ms);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace moxel::resolver
