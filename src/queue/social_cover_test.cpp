// Social covers: the image sniffing table, and the manager saving a post's cover from a loopback
// server into a real cache folder and database file.
#include "queue/social_cover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "queue/followups_test_util.h"
#include "testing/fake_http_server.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The eight signature bytes alone; the tests append filler to them, so body sizes are computed
// from kPng.size().
const std::string kPng = "\x89PNG\r\n\x1A\n"s;
const std::string kJpeg = "\xFF\xD8\xFF\xE0"s;

TEST(SniffImageTest, ImagePatterns) {
  struct Case {
    std::string bytes;
    std::string type;
    std::string ext;
  };
  // The s suffix matters for the icon rows: without it the string would end at its first zero byte
  // and be empty. The RIFF rows carry nonzero size bytes, which shows that the mask skips them.
  const std::vector<Case> cases = {
      {kPng + "rest", "image/png", ".png"},
      {kJpeg + "JFIF", "image/jpeg", ".jpg"},
      {"GIF87a..."s, "image/gif", ".gif"},
      {"GIF89a..."s, "image/gif", ".gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp", ".webp"},
      {"RIFF\x10\x20\x30\x40WEBPXX8 "s, "", ""},
      {"RIFF\x10\x20\x30\x40WEBPV"s, "", ""},  // too short for the pattern
      {"BM\x01\x02"s, "image/bmp", ""},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon", ""},
      {"\x00\x00\x02\x00\x01"s, "image/x-icon", ""},
      {"<!DOCTYPE html><html></html>"s, "", ""},
      {" \x89PNG\r\n\x1A\n"s, "", ""},  // the patterns are anchored at the first byte
      {"\x89PNG\r\n"s, "", ""},
      {"\xFF\xD8"s, "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffImage(c.bytes), c.type) << c.bytes;
    // BMP and icon rows have a type but no extension: they are recognised as images and still not
    // kept.
    EXPECT_EQ(CoverExtension(SniffImage(c.bytes)), c.ext) << c.bytes;
  }
}

// Serves one path for each reason to keep or refuse a cover, so a case is just a path and the
// expected extension.
class SocialCoverTest : public FollowupsTest {
 protected:
  void SetUp() override {
    FollowupsTest::SetUp();
    // The body is a valid PNG start, so only the status can refuse it.
    Serve("/missing", 404, kPng + "x", "image/png");
    Serve("/page", 200, "<!doctype html><html><body>cover</body></html>", "text/html");
    Serve("/large", 200, kPng + std::string((6 << 20) - kPng.size(), 'p'), "image/png");
    // Eight signature bytes plus 5,242,872 of filler make exactly 5,242,880, the largest size
    // kept.
    Serve("/limit", 200, kPng + std::string((5 << 20) - kPng.size(), 'p'), "image/png");
    Serve("/empty", 200, "", "image/png");
    // At 5,242,881 bytes this equals the request's max_body, so the size comparison is enough to
    // refuse it even if nothing was cut off.
    Serve("/over", 200, kPng + std::string((5 << 20) + 1 - kPng.size(), 'p'), "image/png");
    Serve("/c.jpg", 200, kJpeg + "jpeg", "application/octet-stream");
    Serve("/c.gif", 200, "GIF89a gif", "image/png");  // the bytes decide, not the header
    Serve("/c.webp", 200, "RIFF\x10\x20\x30\x40WEBPVP8 webp"s, "image/webp");
  }
  void Serve(const std::string& path, int status, std::string body, std::string type) {
    // The handler runs after Serve has returned, so it owns its copies of the body and type.
    server_.Handle(path, [status, body = std::move(body), type = std::move(type)](
                             const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  fs::path Covers() const { return tmp_ / "cache" / "capas-social"; }

  moxel::testing::FakeHttpServer server_;
};

TEST_F(SocialCoverTest, OnlyAWholeImageOfAtMostFiveMebibytesIsKept) {
  struct Case {
    std::string path;
    std::string saved_as;  // "" nothing kept
  };
  const std::vector<Case> cases = {
      {"/missing", ""},   {"/page", ""},      {"/large", ""},
      {"/over", ""},      {"/empty", ""},     {"/limit", ".png"},
      {"/c.jpg", ".jpg"}, {"/c.gif", ".gif"}, {"/c.webp", ".webp"},
  };
  MakeReal();
  int64_t at_limit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case gets its own row, so assets and files named by id cannot be mistaken for those of
    // an earlier case.
    const int64_t id = AddRow("active", "");
    if (c.path == "/limit") at_limit = id;
    // Empties the channel, so the events read after the call come from guardarCapa alone.
    TakeEvents();

    mgr_->guardarCapa(id, server_.Url(c.path), "instagram");

    // Refused covers are asked for exactly once as well: no outcome leads to a second request.
    EXPECT_EQ(server_.RequestsFor(c.path).size(), 1u);
    auto assets = db_->GetRomAssets(id);
    ASSERT_TRUE(assets);
    const auto events = TakeEvents();
    if (c.saved_as.empty()) {
      EXPECT_TRUE(assets->empty());
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(fs::exists(Covers()) && fs::exists(Covers() / (std::to_string(id) + ".png")));
      continue;
    }
    const fs::path file = Covers() / (std::to_string(id) + c.saved_as);
    EXPECT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 drops the file type bits and leaves only the permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(Covers().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(assets->size(), 1u);
    EXPECT_EQ((*assets)[0].AssetType, "boxart");
    EXPECT_EQ((*assets)[0].Source, "instagram");
    EXPECT_EQ((*assets)[0].Path, file.string());
    EXPECT_FALSE((*assets)[0].MatchScore.has_value());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "asset_ready");
    EXPECT_EQ(events[0].download_id, id);
    EXPECT_EQ(*events[0].data, (Json{{"asset_type", "boxart"}}));
  }
  // The cover at the limit is stored whole, not cut.
  EXPECT_EQ(moxel::testing::ReadBytes(Covers() / fmt::format("{}.png", at_limit)).size(),
            size_t{5} << 20);
  // The refusals above are silent; guardarCapa logs only a failed request or a failed database
  // insert.
  EXPECT_FALSE(Logged("capa do download")) << Log();
  // The User-Agent of a browser.
  const auto seen = server_.RequestsFor("/limit");
  ASSERT_EQ(seen.size(), 1u);
  const auto agent = seen[0].headers.find("User-Agent");
  ASSERT_NE(agent, seen[0].headers.end());
  EXPECT_EQ(agent->second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/146.0.0.0 Safari/537.36");
}

TEST_F(SocialCoverTest, TheShippedGuardKeepsCoversOffThisMachine) {
  // Replaces the fixture's guard, under which the test above could reach the loopback server, with
  // a default one.
  MakeReal([](ManagerDeps& deps) { deps.guard = resolver::AddressGuard(); });
  // The same server is named once by its own URL and once as localhost, so both a given address
  // and a resolved name are covered.
  for (const std::string& url :
       {server_.Url("/limit"), fmt::format("http://localhost:{}/limit", server_.port())}) {
    SCOPED_TRACE(url);
    const int64_t id = AddRow("active", "");
    mgr_->guardarCapa(id, url, "instagram");
    EXPECT_TRUE(Logged(fmt::format("capa do download {}: ", id))) << Log();
    EXPECT_TRUE(db_->GetRomAssets(id)->empty());
  }
  // The refusal comes before a request reaches the server, not after reading its answer.
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The folder is made only after a good image arrived, so a refused fetch leaves no trace in the
  // cache.
  EXPECT_FALSE(fs::exists(Covers()));
}

TEST_F(SocialCoverTest, ThePostsCoverIsFetchedOnTheFollowUpPool) {
  MakeReal();
  const int64_t id = AddRow("active", "");
  mgr_->Follow().SaveCover(id, server_.Url("/c.jpg"), "tiktok");
  // SaveCover hands the work to the pool, so the asset and file can be read only after this wait.
  mgr_->WaitFollowups();
  auto assets = db_->GetRomAssets(id);
  ASSERT_TRUE(assets && assets->size() == 1u);
  EXPECT_EQ((*assets)[0].Source, "tiktok");
  EXPECT_EQ(moxel::testing::ReadBytes(Covers() / (std::to_string(id) + ".jpg")), kJpeg + "jpeg");
}

}  // namespace
}  // namespace moxel::queue
