#include "api/static_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "api/test_client.h"

namespace moxel::api {
namespace {

using apitest::Fetch;
using apitest::TestServer;

std::string Embedded(std::string_view path) {
  for (const EmbeddedFile& file : WebFiles()) {
    if (file.path == path) return std::string(reinterpret_cast<const char*>(file.data), file.size);
  }
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Served path ("/js/app.js") to bytes for every file under web/ that is part of the interface
// (hidden files are editor and VCS leftovers).
std::map<std::string, std::string> SourceTree() {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  const fs::path root(MOXEL_WEB_DIR);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files["/" + it->path().lexically_relative(root).generic_string()] = FileBytes(it->path());
  }
  return files;
}

TEST(WebFilesTest, EmbedsEveryWebFileAndTheLicencesByteForByte) {
  const auto files = WebFiles();
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  std::map<std::string, std::string> expected = SourceTree();
  ASSERT_TRUE(expected.contains("/index.html"));
  // Generated at build time into the build folder, never read from web/.
  ASSERT_FALSE(expected.contains("/licencas.txt"));
  expected["/licencas.txt"] = FileBytes(MOXEL_LICENCES_FILE);

  std::map<std::string, std::string> embedded;
  for (const EmbeddedFile& file : files) {
    const std::string path(file.path);
    EXPECT_TRUE(
        embedded.emplace(path, std::string(reinterpret_cast<const char*>(file.data), file.size))
            .second)
        << "twice in the table: " << path;
  }
  for (const auto& [path, bytes] : expected) {
    SCOPED_TRACE(path);
    const auto it = embedded.find(path);
    ASSERT_NE(it, embedded.end()) << "not embedded";
    EXPECT_TRUE(it->second == bytes) << "embedded bytes differ from the source";
    // Every served file has a type of its own, never the unknown-type fallback.
    EXPECT_NE(ContentTypeFor(path), "application/octet-stream");
  }
  for (const auto& [path, bytes] : embedded) {
    EXPECT_TRUE(expected.contains(path)) << "embedded but not in web/: " << path;
  }
}

// The interface's public CA certificate is deliberately not shipped: a CA shared by every
// installation must not be offered to users for trust.
TEST(WebFilesTest, ShipsNoCertificate) {
  for (const EmbeddedFile& file : WebFiles()) {
    EXPECT_FALSE(file.path.ends_with(".crt")) << file.path;
  }
  TestServer server{StaticFiles(WebFiles())};
  for (const char* target : {"/quorlin-ca.crt", "/Quorlin-CA.crt"}) {
    SCOPED_TRACE(target);
    auto response = Fetch(server.port(), {.target = target});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 404);
  }
}

TEST(WebFilesTest, LicencesAreServedAsText) {
  TestServer server{StaticFiles(WebFiles())};
  auto response = Fetch(server.port(), {.target = "/licencas.txt"});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(response->body == FileBytes(MOXEL_LICENCES_FILE));
}

TEST(StaticFilesTest, ContentTypes) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/robots.txt", "text/plain; charset=utf-8"},
      {"/ca.crt", "application/x-x509-ca-cert"},
      {"/app.webmanifest", "application/manifest+json"},
      {"/no-extension", "application/octet-stream"},
      {"/file.unknown-extension-xyz", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentTypeFor(c.path), c.type);
  }
}

TEST(StaticFilesTest, ContentTypeFallsBackToSystemTable) {
  // Only meaningful where the system table knows ".pdf".
  std::ifstream in("/etc/mime.types");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (table.find("application/pdf") == std::string::npos) {
    GTEST_SKIP() << "/etc/mime.types does not list application/pdf";
  }
  EXPECT_EQ(ContentTypeFor("/manual.pdf"), "application/pdf");
  EXPECT_EQ(ContentTypeFor("/MANUAL.PDF"), "application/pdf");
}

TEST(StaticFilesTest, CompressibleExtensions) {
  struct Case {
    std::string path;
    bool compressible;
  };
  const Case cases[] = {
      {"/app.js", true},          {"/app.css", true},  {"/i.svg", true},
      {"/r.txt", true},           {"/s.xml", true},    {"/index.html", true},
      {"/m.json", true},          {"/", false},        {"/f.woff2", false},
      {"/i.png", false},          {"/APP.CSS", false}, {"/dir.css/file", false},
      {"/archive.tar.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsCompressible(c.path), c.compressible);
  }
}

class StaticServeTest : public ::testing::Test {
 protected:
  static constexpr unsigned char kFont[] = {'w', 'O', 'F', '2', 0, 1, 2, 3, 0xff};
  // The program's files plus a font, which web/ may not have yet.
  static std::vector<EmbeddedFile> Files() {
    std::vector<EmbeddedFile> files(WebFiles().begin(), WebFiles().end());
    files.push_back({"/fonts/inter.woff2", kFont, sizeof(kFont)});
    return files;
  }

  std::vector<EmbeddedFile> files_ = Files();
  TestServer server_{StaticFiles(files_)};
};

TEST_F(StaticServeTest, IndexIsServedUncompressedAtRoot) {
  auto response =
      Fetch(server_.port(), {.target = "/", .headers = {{"Accept-Encoding", "gzip, deflate"}}});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(response->headers.Has("Content-Encoding"));
  EXPECT_EQ(response->headers.Get("Content-Length"),
            std::to_string(Embedded("/index.html").size()));
  EXPECT_EQ(response->body, Embedded("/index.html"));
}

TEST_F(StaticServeTest, CompressibleFileIsGzippedWhenAccepted) {
  auto response = Fetch(server_.port(), {.target = "/app.css",
                                         .headers = {{"Accept-Encoding", "gzip, deflate, br"}}});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(response->headers.Get("Vary").find("Accept-Encoding"), std::string::npos);
  EXPECT_FALSE(response->headers.Has("Content-Length"));
  auto inflated = apitest::Gunzip(response->body);
  ASSERT_TRUE(inflated.has_value()) << inflated.error().Text();
  EXPECT_EQ(*inflated, Embedded("/app.css"));
}

TEST_F(StaticServeTest, UncompressedCases) {
  struct Case {
    std::string target;
    std::string accept;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      // Fonts are not compressed even when gzip is accepted.
      {"/fonts/inter.woff2", "gzip",
       std::string(reinterpret_cast<const char*>(kFont), sizeof(kFont)), "font/woff2"},
      // Without Accept-Encoding the style sheet goes out as it is, with its length.
      {"/app.css", "", Embedded("/app.css"), "text/css; charset=utf-8"},
      {"/app.css", "identity", Embedded("/app.css"), "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.accept);
    apitest::Req req{.target = c.target};
    if (!c.accept.empty()) req.headers.emplace_back("Accept-Encoding", c.accept);
    auto response = Fetch(server_.port(), req);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->headers.Has("Content-Encoding"));
    EXPECT_EQ(response->headers.Get("Content-Type"), c.type);
    EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(response->chunked);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(StaticServeTest, MissingFileGets404) {
  for (const char* target : {"/missing.css", "/fonts/", "/fonts", "/index.html/x", "/%zz"}) {
    SCOPED_TRACE(target);
    auto response =
        Fetch(server_.port(), {.target = target, .headers = {{"Accept-Encoding", "gzip"}}});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "404 page not found\n");
    EXPECT_EQ(response->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticServeTest, HeadGivesHeadersOnly) {
  auto conn = apitest::TestConn::Connect("127.0.0.1", server_.port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->Send(apitest::Format({.method = "HEAD", .target = "/app.css"}, server_.port())));
  auto head = conn->Read(/*head=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(Embedded("/app.css").size()));
  // Nothing follows the header: the connection answers the next request at once.
  ASSERT_TRUE(conn->Send(apitest::Format({.target = "/"}, server_.port())));
  auto next = conn->Read();
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->body, Embedded("/index.html"));
}

}  // namespace
}  // namespace moxel::api
