/*
 * Checks file replies end to end and the helpers around them directly. The ServeContentTest cases
 * write a file, start a TestServer whose handler opens it for each request, and compare the
 * fetched status, headers and body with slices of the bytes kept in memory. The remaining tests
 * call the date, media type and path resolution functions without a server. Temporary directories
 * hold all the files, so the cases do not depend on existing data.
 */
#include "api/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/media_types.h"
#include "api/servable.h"
#include "api/test_client.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using apitest::Fetch;
using apitest::Req;
using apitest::TestServer;
using std::chrono::system_clock;

// Bytes whose every offset is recognisable: a range in the wrong place shows.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// A whole second, so it survives formatting and parsing unchanged and can equal an If-Range date
// exactly.
const system_clock::time_point kMtime = system_clock::from_time_t(1700000000);

// Supplies a file with known content and a handler for it. Tests may point file_ at another file
// before sending a request.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = Pattern(300000);  // more than one 256 KiB block
    file_ = tmp_ / "Jogo é.bin";
    testing::WriteBytes(file_, content_);
  }

  // The lambda captures the fixture by pointer and reads file_ when a request arrives, whereas
  // type is copied. It closes the descriptor itself because ServeContent leaves it open. Each
  // test's server is a local, so it is destroyed before the fixture members it uses.
  Handler Serve(std::string type = "") {
    return [this, type](Request& r, ResponseWriter& w) {
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ServeContent(r, w, fd, file_.filename().string(), kMtime, type);
      ::close(fd);
    };
  }

  testing::TempDir tmp_;
  std::string content_;
  fs::path file_;
};

// Each row is one request against the same 300000-byte file. An empty content_range means the
// header must be absent or empty, as in the 200, 304 and 412 rows.
TEST_F(ServeContentTest, WholeFileRangesAndConditions) {
  TestServer server(Serve());
  const std::string last_modified = FormatHttpDate(kMtime);
  // One hour before the file's time, so the file counts as modified since then: If-Modified-Since
  // sends it in full, If-Unmodified-Since fails, and If-Range drops the range.
  const std::string older = FormatHttpDate(kMtime - std::chrono::hours(1));
  const std::string size = std::to_string(content_.size());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"whole", {}, 200, content_, ""},
      {"last 100",
       {{"Range", "bytes=-100"}},
       206,
       content_.substr(content_.size() - 100),
       "bytes 299900-299999/" + size},
      {"open end",
       {{"Range", "bytes=299990-"}},
       206,
       content_.substr(299990),
       "bytes 299990-299999/" + size},
      {"end clipped",
       {{"Range", "bytes=10-999999"}},
       206,
       content_.substr(10),
       "bytes 10-299999/" + size},
      {"past the end", {{"Range", "bytes=400000-"}}, 416, "", "bytes */" + size},
      {"malformed", {{"Range", "bytes=z-1"}}, 416, "", "bytes */" + size},
      {"not modified", {{"If-Modified-Since", last_modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", older}}, 200, content_, ""},
      {"precondition failed", {{"If-Unmodified-Since", older}}, 412, "", ""},
      {"unmodified",
       {{"If-Unmodified-Since", last_modified}, {"Range", "bytes=0-9"}},
       206,
       content_.substr(0, 10),
       "bytes 0-9/" + size},
      {"stale if-range", {{"If-Range", older}, {"Range", "bytes=0-9"}}, 200, content_, ""},
      {"fresh if-range",
       {{"If-Range", last_modified}, {"Range", "bytes=0-9"}},
       206,
       content_.substr(0, 10),
       "bytes 0-9/" + size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Fetch(server.port(), Req{.headers = c.headers});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, c.status);
    // A 416 carries a short explanatory text, which is deliberately left out of the comparison so
    // that its wording can change.
    if (c.status != 416) {
      EXPECT_EQ(got->body, c.body);
    }
    EXPECT_EQ(got->headers.Get("Content-Range"), c.content_range);
    // Holds for every row, including the 304, 412 and 416 ones, so the header has to be set before
    // any of those returns.
    EXPECT_EQ(got->headers.Get("Last-Modified"), last_modified);
    // The 304 and 412 replies end before Accept-Ranges and the content type are set, so these
    // checks cover only replies that carry file bytes.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(got->headers.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(got->headers.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(got->headers.Get("Content-Type"), "application/octet-stream");
    }
  }
}

// The parts of a multipart/byteranges reply, read back as a client would.
std::vector<std::pair<std::string, std::string>> Parts(const std::string& body,
                                                       const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  // At the top of each pass, at stands on the "--" of a delimiter. Malformed input ends the loop
  // early and yields fewer parts, which the caller's count check then catches.
  while (at != std::string::npos) {
    at += delimiter.size();
    // Two more dashes right after the boundary mark the closing delimiter.
    if (body.compare(at, 2, "--") == 0) break;
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    // Skips the CRLF that ends the delimiter line and stops before the blank line, so the last
    // header has no CRLF of its own here.
    const std::string head = body.substr(at + 2, head_end - at - 2);
    // The CRLF before a delimiter belongs to the delimiter. Searching for both together keeps it
    // out of the part's data.
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    // The name, colon and space take 15 characters. When Content-Range is the last header the
    // inner find returns npos, and the resulting huge count makes substr run to the end of head.
    const size_t range_at = head.find("Content-Range: ");
    const std::string range =
        range_at == std::string::npos
            ? ""
            : head.substr(range_at + 15, head.find("\r\n", range_at) - range_at - 15);
    parts.emplace_back(range, body.substr(head_end + 4, next - head_end - 4));
    // Steps over the CRLF only, leaving at on the next delimiter.
    at = next + 2;
  }
  return parts;
}

// The second range starts beyond the first 256 KiB, and the space after the comma must be trimmed.
// Together they ask for 110 bytes, far less than the file, so the fallback to a whole-file reply
// does not apply.
TEST_F(ServeContentTest, SeveralRangesComeAsByteRangesWithTheRightLength) {
  TestServer server(Serve());
  auto got = Fetch(server.port(), Req{.headers = {{"Range", "bytes=0-9, 270000-270099"}}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->status, 206);
  const std::string type = got->headers.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The server computes this length before sending any part, so a miscounted separator or part
  // header would show here.
  EXPECT_EQ(got->headers.Get("Content-Length"), std::to_string(got->body.size()));
  EXPECT_FALSE(got->chunked);
  const auto parts = Parts(got->body, type.substr(prefix.size()));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "bytes 0-9/300000");
  EXPECT_EQ(parts[0].second, content_.substr(0, 10));
  EXPECT_EQ(parts[1].first, "bytes 270000-270099/300000");
  EXPECT_EQ(parts[1].second, content_.substr(270000, 100));
}

// The explicit type must win over whatever the .bin name would give, and the length must be that
// of the body a GET would receive.
TEST_F(ServeContentTest, HeadGivesLengthWithoutBody) {
  TestServer server(Serve("video/x-matroska"));
  auto got = Fetch(server.port(), Req{.method = "HEAD"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.Get("Content-Length"), std::to_string(content_.size()));
  EXPECT_EQ(got->headers.Get("Content-Type"), "video/x-matroska");
  EXPECT_TRUE(got->body.empty());
}

TEST_F(ServeContentTest, UnknownNameIsTypedByImageSignature) {
  // The explicit count of 8 covers just the PNG signature. With "rest" the file has 12 bytes,
  // fewer than the 16 that are examined, so a short read is covered too.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // Without an extension the name gives no type, which leaves the content to decide.
  file_ = tmp_ / "cover";
  testing::WriteBytes(file_, png);
  TestServer server(Serve());
  auto got = Fetch(server.port(), Req{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(got->body, png);
}

// All three spellings denote the same second. The two-digit year 94 has to become 1994, and the
// last form pads the day with a space instead of a zero.
TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  const auto t = system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseHttpDate(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, t);
  }
  EXPECT_FALSE(ParseHttpDate("yesterday"));
  // The date itself is valid, so only the check for leftover text can refuse it.
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(MediaTypesTest, OwnTableThenSystemThenNothing) {
  EXPECT_EQ(MediaTypeFor("/x/Film.MKV"), "video/x-matroska");
  EXPECT_EQ(MediaTypeFor("a.opus"), "audio/ogg");
  EXPECT_EQ(MediaTypeFor("a.HEIC"), "image/heic");
  EXPECT_EQ(MediaTypeFor("noextension"), "application/octet-stream");
  EXPECT_EQ(MediaTypeFor("x.nosuchextension"), "application/octet-stream");
  // The system's table differs between machines, so this compares the two lookups with each other
  // and is skipped where .txt is unknown.
  if (SystemMediaType(".txt")) {
    EXPECT_EQ(MediaTypeFor("notes.txt"), *SystemMediaType(".txt"));
  }
  EXPECT_TRUE(MidiaVisivel("video/mp4"));
  EXPECT_TRUE(MidiaVisivel("image/png"));
  EXPECT_FALSE(MidiaVisivel("image/svg+xml"));
  EXPECT_FALSE(MidiaVisivel("text/plain"));
  EXPECT_EQ(ImageTypeOf("\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(ImageTypeOf("GIF89a..."), "image/gif");
  EXPECT_EQ(ImageTypeOf("RIFF\x10\0\0\0WEBPVP8 "), std::nullopt);  // cut at the NUL: too short
  // The explicit length of 16 keeps the embedded NULs: 4 bytes of RIFF, 4 of size and 8 of
  // "WEBPVP8 ".
  EXPECT_EQ(ImageTypeOf(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(ImageTypeOf("<html>"), std::nullopt);
}

// Covers ways a path can leave the roots or name something other than a regular file, along with
// links that are legitimate.
TEST(ResolveServableTest, OnlyRegularFilesInsideTheRoots) {
  testing::TempDir tmp;
  const fs::path root = tmp / "lib";
  const fs::path outside = tmp / "outside";
  fs::create_directories(root / "ROMs");
  fs::create_directories(outside);
  testing::WriteBytes(root / "ROMs" / "a.sfc", "game");
  testing::WriteBytes(outside / "secret", "secret");
  // The link lies inside the root but its target does not, so checking only the path's text would
  // wrongly accept it.
  fs::create_symlink(outside / "secret", root / "ROMs" / "link.sfc");
  fs::create_directory_symlink(root, tmp / "lib-link");
  fs::create_directories(root / "ROMs" / "dir.sfc");
  const std::vector<fs::path> roots = {root};
  // A root may itself be a link. The rows using it expect success for both the linked and the real
  // path, so both sides have to be resolved before they are compared.
  const std::vector<fs::path> linked_roots = {tmp / "lib-link"};
  struct Case {
    fs::path path;
    std::vector<fs::path> roots;
    bool served;
  };
  const Case cases[] = {
      {root / "ROMs" / "a.sfc", roots, true},
      {tmp / "lib-link" / "ROMs" / "a.sfc", linked_roots, true},
      {root / "ROMs" / "a.sfc", linked_roots, true},
      {outside / "secret", roots, false},
      {root / "ROMs" / ".." / ".." / "outside" / "secret", roots, false},
      {root / "ROMs" / "link.sfc", roots, false},
      {root / "ROMs" / "dir.sfc", roots, false},
      {root / "ROMs" / "missing.sfc", roots, false},
      {root, roots, false},
      {"", roots, false},
      {root / "ROMs" / "a.sfc", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto got = ResolveServable(c.path, c.roots);
    EXPECT_EQ(got.has_value(), c.served);
    if (got) {
      // Eight zeroed bytes for a four-byte file leave a terminator after "game", so buf can be
      // read as a C string.
      char buf[8] = {};
      EXPECT_EQ(::pread(got->fd(), buf, sizeof buf, 0), 4);
      EXPECT_EQ(std::string(buf), "game");
    }
  }
}

}  // namespace
}  // namespace moxel::api
