// The real Debian yt-dlp, run by the manager as the system's copy, on loopback pages only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "base/log.h"
#include "resolver/ytdlp.h"
#include "social/extrator.h"
#include "social/ytdlp_manager.h"
#include "testing/fake_release_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using moxel::testing::ReadBytes;

// Runs the installed program, not a script, and keeps the log in the temp folder so that a case
// can read back which copy was used.
class RealYtDlpTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A failed assertion here makes gtest skip the test body, so a missing package shows up as
    // this one message.
    ASSERT_EQ(::access("/usr/bin/yt-dlp", X_OK), 0)
        << "yt-dlp not found: install the Debian package yt-dlp";
    ASSERT_TRUE(log::Init(tmp_ / "log"));
  }
  void TearDown() override { log::Reset(); }
  std::string Log() { return ReadBytes(tmp_ / "log" / "logs" / "moxel-downloader.log"); }

  // Keeps a copy in /usr/local/bin or a user's folder from being picked up through PATH.
  moxel::testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  moxel::testing::ScopedNoProxy no_proxy_;
};

TEST_F(RealYtDlpTest, TheSystemCopyServesWhenNoCopyCanBeInstalled) {
  moxel::testing::FakeHttpServer site;
  moxel::testing::ServedFile clip;
  clip.content = std::string(64 * 1024, 'v');
  clip.content_type = "video/mp4";
  site.ServeFile("/clip.mp4", clip);
  // The test starts no server on this port, so asking the release host for a copy fails and the
  // manager has to fall back.
  auto closed = moxel::testing::FreePort();
  ASSERT_TRUE(closed) << closed.error().Text();

  social::YtDlpOptions options;
  options.release_host = "http://127.0.0.1:" + std::to_string(*closed);
  auto manager = std::make_shared<social::YtDlp>(tmp_ / "data", options);
  // Only the system's copy: nothing shipped beside the test binary counts here.
  manager->junto = [] { return std::string(); };
  social::ScopedRegistrar registered(manager);

  const std::string link = site.Url("/clip.mp4");
  auto post = social::Resolver(Context::Background(), link);
  ASSERT_TRUE(post) << post.error().Text();
  ASSERT_EQ(post->arquivos.size(), 1u);
  EXPECT_EQ(post->arquivos[0].Tipo, "video");
  EXPECT_EQ(post->arquivos[0].URL, link);
  EXPECT_EQ(post->arquivos[0].Nome, "clip.mp4");
  // The result alone would not tell which copy ran; the log line does.
  EXPECT_NE(Log().find("; usando o do sistema"), std::string::npos) << Log();

  // The same missing page is asked for twice: Extrair hands back yt-dlp's own words, while
  // Resolver turns them into the Portuguese text for users.
  auto missing = manager->Extrair(Context::Background(), site.Url("/missing.mp4"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("Unable to download webpage: HTTP Error 404"))
      << missing.error().Text();
  auto friendly = social::Resolver(Context::Background(), site.Url("/missing.mp4"));
  ASSERT_FALSE(friendly);
  EXPECT_EQ(friendly.error().Text(), "o post não existe mais ou foi removido");

  // Uses the default search and time-out. regex_match must cover the whole string, so an untrimmed
  // newline after the date would fail.
  auto version = CheckYtDlpVersion();
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d{4}\.\d{2}\.\d{2})"))) << *version;
}

}  // namespace
}  // namespace moxel::resolver
