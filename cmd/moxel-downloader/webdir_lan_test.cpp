// The shipped program lists web directories served by nginx on a private network of the test's
// own and downloads every listed file: nginx's autoindex pages, and Apache-style pages written by
// the test with every kind of link a listing must pass over.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/app_process.h"
#include "testing/file_helpers.h"
#include "testing/lan_host.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::AppProcess;
using moxel::testing::AppProcessOptions;
using moxel::testing::LanHost;
using moxel::testing::ReadBytes;
using moxel::testing::WriteBytes;
using Json = nlohmann::json;

// A file of the served tree, its folders made first.
void Serve(const fs::path& path, const std::string& content) {
  // Folders that already exist are not an error, so several files may share one.
  fs::create_directories(path.parent_path());
  WriteBytes(path, content);
}

// An Apache-style index page: the column links, the parent link, the entries, and the links a
// lister must never follow or take for files.
std::string ApachePage(const LanHost& lan, const std::string& path,
                       const std::vector<std::string>& entries) {
  // The column links carry only a query, and the parent link goes to the site root from every
  // page, even from /apache/sub/. Following it would reach evil.iso and the roms folder.
  std::string page = fmt::format(
      "<html><head><title>Index of {0}</title></head><body><h1>Index of {0}</h1>\n"
      "<a name=\"top\"></a><table><tr><th><a href=\"?C=N;O=D\">Name</a></th>"
      "<th><a href=\"?C=M;O=A\">Last modified</a></th></tr>\n"
      "<tr><td><a href=\"/\">Parent Directory</a></td></tr>\n",
      path);
  // Each entry is written unescaped as both href and text, so callers pass names that need no
  // encoding. A trailing slash marks a folder.
  for (const std::string& href : entries) {
    page += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td></tr>\n", href);
  }
  // These are pages, a fragment, a mail address, the same path on another host and on another
  // port, and encoded climbs: %2E%2E/ decodes to ../. Taking one for an entry would upset the
  // counts, the rows or the request log checked by the test.
  for (const std::string& href : {
           std::string("readme.html"),
           std::string("index.php"),
           std::string("#top"),
           std::string("mailto:roms@example.org"),
           fmt::format("http://{}:8080{}other.iso", lan.PeerIp(), path),
           fmt::format("http://{}:8081{}port.iso", lan.Ip(), path),
           std::string("..%2F..%2Fevil.iso"),
           std::string("%2E%2E/"),
       }) {
    page += fmt::format("<tr><td><a href=\"{0}\">x</a></td></tr>\n", href);
  }
  return page + "</table></body></html>\n";
}

class WebDirLanTest : public moxel::testing::TempDirTest {
 protected:
  // POST /api/downloads for a folder link with the category "Outros".
  static Json PostFolder(httplib::Client& http, const std::string& link) {
    auto res =
        http.Post("/api/downloads", Json{{"url", link}, {"category_override", "Outros"}}.dump(),
                  "application/json");
    // ASSERT macros need a void function, so a failed request is recorded here and a null value
    // returned before res is dereferenced.
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 201) << res->body;
    return Json::parse(res->body, nullptr, false);
  }
};

TEST_F(WebDirLanTest, ListsAndDownloadsNginxAndApacheFolders) {
  auto started = LanHost::Start();
  MOXEL_SKIP_IF_UNAVAILABLE(started);
  ASSERT_TRUE(started) << started.error().Text();
  LanHost& lan = **started;

  // The name is 60 characters long. nginx's autoindex shortens the visible text of names this
  // long, so the full name can only come from the href.
  const std::string long_name = std::string(56, 'L') + ".sfc";
  // The names cover a space and a # that would start a fragment if left bare, a letter outside
  // ASCII, and files one folder down.
  const std::map<std::string, std::string> served = {
      {"roms/game #1.sfc", "game one"}, {"roms/" + long_name, "long name"},
      {"roms/Pokémon.gb", "pokemon"},   {"roms/Disc 1/track.bin", "track one"},
      {"apache/a.bin", "apache a"},     {"apache/sub/b.bin", "apache b"},
  };
  for (const auto& [path, content] : served) Serve(lan.WwwDir() / path, content);
  // No missing folder is created, so that entry leads nowhere and must be reported as skipped
  // without failing the rest of the listing.
  Serve(lan.WwwDir() / "apache/index.html",
        ApachePage(lan, "/apache/", {"a.bin", "sub/", "missing/"}));
  Serve(lan.WwwDir() / "apache/sub/index.html", ApachePage(lan, "/apache/sub/", {"b.bin"}));
  // A file a wrong step would reach.
  Serve(lan.WwwDir() / "evil.iso", "outside");

  AppProcessOptions options{.program = MOXEL_PROGRAM_PATH, .root = tmp_.path(), .name = "app"};
  AppProcess app(options);
  ASSERT_TRUE(app.Start());
  auto url = app.WaitForInterface();
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  httplib::Client http = moxel::testing::ProgramClient("127.0.0.1", app.port());

  const Json roms = PostFolder(http, lan.Url("/roms/"));
  // Four counts the file inside Disc 1, so the listing has to go into subfolders. The default of
  // -1 keeps an absent count apart from a count of zero.
  EXPECT_EQ(roms.value("count", -1), 4) << roms.dump();
  EXPECT_FALSE(roms.contains("skipped"));
  const Json apache = PostFolder(http, lan.Url("/apache/"));
  EXPECT_EQ(apache.value("count", -1), 2) << apache.dump();
  // Only a.bin and sub/b.bin count. The entry missing/ comes back under its parent folder's name,
  // without the trailing slash.
  EXPECT_EQ(apache.value("skipped", Json()), (Json{"apache/missing"})) << apache.dump();

  // Every row completes with the served bytes, inside the library.
  std::map<std::string, std::string> want_by_link;
  for (const auto& [path, content] : served) {
    std::string link = lan.Url("/");
    // The base link ends in a slash and the loop adds its own, so one is dropped to avoid a double
    // slash.
    link.pop_back();
    // Encoding goes byte by byte, because the map is looked up with the exact link of each row:
    // "game #1.sfc" becomes "game%20%231.sfc", and the é of Pokémon, two bytes in UTF-8, becomes
    // %C3%A9. The casts keep bytes above 127 from being negative, which isalnum does not accept.
    for (const char c : "/" + path) {
      const bool keep = std::isalnum(static_cast<unsigned char>(c)) ||
                        std::string_view("/-_.~").find(c) != std::string_view::npos;
      link += keep ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    want_by_link[link] = content;
  }
  Json rows;
  // Running out of time is no failure in itself: rows keeps the last answer, and the checks after
  // the loop fail with its contents.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = http.Get("/api/downloads");
    ASSERT_TRUE(res);
    rows = Json::parse(res->body, nullptr, false);
    size_t done = 0;
    for (const Json& row : rows) done += row.value("Status", "") == "completed";
    if (done == want_by_link.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Exactly six rows, four from roms and two from apache; a link wrongly taken for a file would
  // add another.
  ASSERT_EQ(rows.size(), want_by_link.size()) << rows.dump();
  // The closing slash stops a sibling folder whose name merely begins like the library's from
  // passing the prefix check. Both sides are made canonical, so symlinks and .. are resolved
  // before comparing.
  const std::string root = fs::weakly_canonical(app.LibraryRoot()).string() + "/";
  for (const Json& row : rows) {
    const std::string link = row.value("URL", "");
    SCOPED_TRACE(link);
    ASSERT_EQ(row.value("Status", ""), "completed") << row.dump();
    // This must come before the lookup with [], which would insert an empty entry for an unknown
    // link.
    ASSERT_TRUE(want_by_link.contains(link));
    const std::string dest = row.value("DestPath", Json::object()).value("String", "");
    EXPECT_TRUE(fs::weakly_canonical(dest).string().starts_with(root)) << dest;
    EXPECT_EQ(ReadBytes(dest), want_by_link[link]);
  }

  // nginx saw nothing outside the two folders, and no page, script or hostile link.
  for (const auto& request : lan.Requests()) {
    SCOPED_TRACE(request.target);
    EXPECT_TRUE(request.target.starts_with("/roms/") || request.target.starts_with("/apache/"));
    EXPECT_EQ(request.target.find(".html"), std::string::npos);
    EXPECT_EQ(request.target.find(".php"), std::string::npos);
    EXPECT_EQ(request.target.find("evil"), std::string::npos);
    EXPECT_EQ(request.target.find("%2E%2E"), std::string::npos);
  }
  EXPECT_TRUE(app.Stop().has_value());
}

}  // namespace
