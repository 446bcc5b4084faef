// The store endpoints over the real scanner and queue: scan control, listing and totals, box art,
// selections and queuing the selection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/cache_dir.h"
#include "base/json.h"
#include "db/db.h"
#include "testing/api_harness.h"
#include "testing/eventually.h"
#include "testing/fake_source.h"
#include "testing/file_helpers.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::HttpReply;

// The eight-byte PNG signature followed by filler. It holds no zero byte, so std::string(kPng)
// takes in all of it.
constexpr char kPng[] = "\x89PNG\r\n\x1a\n-cover-";

// The defaults make a found, unselected row without a link, so a test names only what matters to
// it. Designated initializers must follow the order of declaration, so moving a field breaks the
// tests that set it.
struct Seed {
  std::string title;
  std::optional<std::string> console = std::nullopt;
  std::string scan_status = "found";
  bool selected = false;
  std::optional<std::string> source_url = std::nullopt;
  int64_t size = 0;
  std::optional<std::string> cronologia = std::nullopt;
  std::optional<std::string> boxart_url = std::nullopt;
  std::optional<std::string> boxart_local = std::nullopt;
};

// Each test calls Start() before any other helper, since they all go through h_. Options are
// passed to Start() so that a test can put in its own hooks before the server exists.
class StoreApiTest : public ::testing::Test {
 protected:
  void Start(ApiHarnessOptions options = {}) {
    // Set last, over whatever the caller passed, so that every harness searches the fake source.
    options.api.registry_factory = source_->Factory();
    auto h = ApiHarness::Start(std::move(options));
    // A fatal assertion may only stand in a function returning void, which is why Start() hands
    // nothing back and stores the harness in the fixture.
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  // A wishlist entry with its catalogue row; the row's id.
  int64_t Add(const Seed& s) {
    // The wishlist row goes in first because the catalogue row carries its id.
    auto wid = h_->Db().Insert("INSERT INTO wishlist (title, console, cronologia) VALUES (?, ?, ?)",
                               {s.title, s.console, s.cronologia});
    // EXPECT and not ASSERT, because this function returns a value; a failed insert is reported
    // and the helper goes on with 0.
    EXPECT_TRUE(wid) << wid.error().Text();
    auto id = h_->Db().Insert(
        "INSERT INTO store_catalog (wishlist_id, title, console, cronologia, scan_status, "
        "selected, "
        "source_url, file_size_bytes, boxart_url, boxart_local) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {wid.value_or(0), s.title, s.console, s.cronologia, s.scan_status, s.selected ? 1 : 0,
         s.source_url, s.size, s.boxart_url, s.boxart_local});
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  HttpReply Send(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    return testing::ReplyOf(h_->Fetch({.method = method, .target = target, .body = body}));
  }

  // Reads the row straight from the database, so a change made over HTTP is checked against what
  // was stored and not against another endpoint's reply.
  db::StoreItem Item(int64_t id) {
    auto row = h_->Db().GetStoreItem(id);
    EXPECT_TRUE(row.has_value()) << id;
    return row.value_or(db::StoreItem{});
  }

  // Keeps the order of the reply, so comparing the titles checks sorting and paging along with
  // filtering.
  std::vector<std::string> Titles(const HttpReply& reply) {
    std::vector<std::string> out;
    for (const Json& row : reply.JsonBody()) out.push_back(row.value("title", ""));
    return out;
  }

  // Declared before h_, and members are destroyed in reverse order, so the harness goes first and
  // the source is still there while it shuts down.
  std::shared_ptr<testing::FakeSource> source_ = std::make_shared<testing::FakeSource>();
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(StoreApiTest, AStartWhileAScanRunsLeavesItAlone) {
  std::vector<std::string> steps;
  std::mutex steps_mu;
  ApiHarnessOptions options;
  // The hook may run on another thread than the test body, hence the mutex around the list it
  // fills.
  options.api.scanner_options = store::ScannerOptions{.start_hook = [&](std::string_view step) {
    std::lock_guard lock(steps_mu);
    steps.emplace_back(step);
  }};
  Start(std::move(options));
  ASSERT_TRUE(h_->Db().InsertWishlistItem("Chrono Trigger", "Super Nintendo", "", ""));
  // Must come before the scan is started: the first search then blocks in the source, which keeps
  // the scan running for as long as the test needs.
  source_->Hold();

  HttpReply first = Send("POST", "/api/store/scan", R"({"limit": 0, "force_rescan": false})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.JsonBody(), (Json{{"ok", true}}));
  // Once a search is held, the scan has counted its work, so the status below can be compared with
  // exact values.
  ASSERT_TRUE(source_->WaitForHeld(1));
  HttpReply status = Send("GET", "/api/store/scan/status");
  EXPECT_EQ(status.JsonBody().value("running", false), true) << status.body;
  EXPECT_EQ(status.JsonBody().value("total", -1), 1) << status.body;

  // An unreadable body is still a full request to start, so it is the running scan and not the
  // body that makes this call do nothing.
  HttpReply second = Send("POST", "/api/store/scan", "not json");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.JsonBody(), (Json{{"ok", true}}));
  {
    std::lock_guard lock(steps_mu);
    // A second scan would have gone through the start steps again and recorded this one twice.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "orphans"), 1)
        << fmt::format("{}", steps.size());
  }
  EXPECT_EQ(source_->Calls().size(), 1u);

  // Sent while the search is still held, so the scan finds itself cancelled as soon as Release()
  // lets it go on.
  EXPECT_EQ(Send("POST", "/api/store/scan/cancel").JsonBody(), (Json{{"ok", true}}));
  source_->Release();
  // Also needed because the hook refers to locals of this test: no scan may be running when they
  // go out of scope.
  ASSERT_TRUE(testing::Eventually([&] { return !h_->Api().StoreScanner().IsRunning(); }));
  HttpReply idle = Send("GET", "/api/store/scan/status");
  EXPECT_EQ(idle.JsonBody().value("running", true), false) << idle.body;
  // The counts of the last scan stay readable after it ends; only "running" changes.
  EXPECT_EQ(idle.JsonBody().value("total", -1), 1) << idle.body;

  // Cancelling with nothing running still answers.
  EXPECT_EQ(Send("POST", "/api/store/scan/cancel").JsonBody(), (Json{{"ok", true}}));
}

TEST_F(StoreApiTest, BoxartPassAnswersAtOnceAndReportsItsProgress) {
  Start();
  Add({.title = "Alpha", .console = "ROMs/SNES"});
  EXPECT_EQ(Send("POST", "/api/store/fetch-boxart").JsonBody(), (Json{{"ok", true}}));
  // Polled until the one pass has counted its row and ended.
  ASSERT_TRUE(testing::Eventually([&] {
    const Json status = Send("GET", "/api/store/boxart-status").JsonBody();
    // The defaults are chosen to fail the condition, so a reply without these fields counts as not
    // finished.
    return status.value("done", 0) == 1 && !status.value("running", true);
  }));
  // Compares the whole document, so an added or renamed field shows up here as well.
  EXPECT_EQ(Send("GET", "/api/store/boxart-status").JsonBody(),
            (Json{{"running", false}, {"done", 1}, {"total", 1}}));
}

TEST_F(StoreApiTest, ListingFiltersSortsAndPages) {
  Start();
  // The sizes 10, 30 and 20 run in another order than the titles, so a sort by size gives Bravo,
  // Charlie, Alpha and can't be mistaken for the default order by title.
  const int64_t a = Add({.title = "Alpha", .console = "ROMs/SNES", .selected = true, .size = 10});
  Add({.title = "Bravo 100%", .console = "ROMs/N64", .size = 30, .cronologia = "1990"});
  Add({.title = "Charlie", .console = "ROMs/SNES", .scan_status = "not_found", .size = 20});

  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // "selected=yes" is neither 1 nor 0 and filters nothing. Sorting by console puts N64 before SNES
  // and then goes by title, hence Bravo, Alpha, Charlie. "limit=2&offset=1" skips Alpha and takes
  // the next two. In the last case the bad limit is ignored and the unknown console alone empties
  // the list.
  const Case cases[] = {
      {"", {"Alpha", "Bravo 100%", "Charlie"}},
      {"?selected=1", {"Alpha"}},
      {"?selected=0", {"Bravo 100%", "Charlie"}},
      {"?selected=yes", {"Alpha", "Bravo 100%", "Charlie"}},
      {"?console=ROMs%2FSNES", {"Alpha", "Charlie"}},
      {"?status=not_found", {"Charlie"}},
      {"?q=ALPH", {"Alpha"}},
      {"?q=%25", {"Alpha", "Bravo 100%", "Charlie"}},  // "%" stays a wildcard
      {"?cronologia=1990", {"Bravo 100%"}},
      {"?sort=size", {"Bravo 100%", "Charlie", "Alpha"}},
      {"?sort=console", {"Bravo 100%", "Alpha", "Charlie"}},
      {"?limit=2&offset=1", {"Bravo 100%", "Charlie"}},
      {"?limit=0&offset=-4", {"Alpha", "Bravo 100%", "Charlie"}},
      {"?limit=x&console=ROMs%2FNES", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply reply = Send("GET", "/api/store" + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Titles(reply), c.titles);
    // An empty result has to be an empty array; the parsed titles alone would not tell it from
    // null.
    if (c.titles.empty()) {
      EXPECT_EQ(reply.body, "[]\n");
    }
  }

  HttpReply one = Send("GET", fmt::format("/api/store/{}", a));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.JsonBody()["title"], "Alpha");
  EXPECT_EQ(one.JsonBody()["selected"], true);
  // A nullable column goes out as an object with "String" and "Valid", while the title and the
  // flag above are plain values.
  EXPECT_EQ(one.JsonBody()["console"], (Json{{"String", "ROMs/SNES"}, {"Valid", true}}));
  HttpReply missing = Send("GET", "/api/store/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JsonBody(), (Json{{"error", "item not found"}}));
  // An id that is no number is a bad request, unlike a well-formed id without a row, which is the
  // 404 above.
  EXPECT_EQ(Send("GET", "/api/store/x").status, 400);
}

TEST_F(StoreApiTest, ListingIsCappedAtOneThousandRows) {
  Start();
  // The recursive query counts from 1 to 1001, one row more than the default cap, so a missing cap
  // would show as 1001.
  ASSERT_TRUE(h_->Db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO wishlist (title) SELECT printf('T%04d', i) FROM n"));
  ASSERT_TRUE(
      h_->Db().Exec("INSERT INTO store_catalog (wishlist_id, title, scan_status) "
                    "SELECT id, title, 'found' FROM wishlist"));
  for (const std::string query : {"", "?limit=0", "?limit=-1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Send("GET", "/api/store" + query).JsonBody().size(), 1000u);
  }
  // The cap stands in for an absent limit only: an explicit 1001 is honoured.
  EXPECT_EQ(Send("GET", "/api/store?limit=1001").JsonBody().size(), 1001u);
}

// The catalogue is written row by row as text: the body is byte for byte the dump of the rows'
// documents, over a list long enough to go out in several pieces, with absent values, scores,
// escapes, accents and bytes that are not UTF-8.
TEST_F(StoreApiTest, ListBodyIsTheDumpOfTheRows) {
  Start();
  const std::string titles[] = {"Alpha", "Pok\xc3\xa9mon \"Red\" \\ \n", "bad \xff\xc3 bytes",
                                "\xe3\x82\xbc\xe3\x83\xab\xe3\x83\x80"};
  // 0.1 + 0.2 is 0.30000000000000004 as a double, which takes 17 significant digits, so a writer
  // that rounds would differ from the dump.
  const double scores[] = {0.0, 1.0, 0.5, 0.1 + 0.2, 0.87654321};
  // The remainders by 2, 3, 4, 5 and 7 switch the fields independently, so present and absent
  // values meet in many mixes. Row 0, for example, has no console, is not found, and has a
  // cronologia, a local image and a scan time.
  for (int i = 0; i < 200; ++i) {
    const bool found = i % 3 != 0;
    // The run of "z" grows with i up to 199 characters, which varies the row lengths and swells
    // the body. Sizes start at 4,000,000,000, past the 2,147,483,647 that a signed 32-bit number
    // can hold.
    Seed seed{
        .title = titles[i % 4] + " " + std::string(static_cast<size_t>(i), 'z'),
        .console = i % 4 == 0 ? std::nullopt : std::optional<std::string>("ROMs/SNES"),
        .scan_status = found ? "found" : "not_found",
        .selected = i % 2 == 0,
        .source_url = found ? std::optional<std::string>(fmt::format("https://x.example/{}", i))
                            : std::nullopt,
        .size = found ? int64_t{4'000'000'000} + i : 0,
        .cronologia = i % 5 == 0 ? std::optional<std::string>("1990 \xc3\xa9poca") : std::nullopt,
        .boxart_url = std::nullopt,
        .boxart_local = i % 7 == 0 ? std::optional<std::string>("/cache/b.png") : std::nullopt};
    const int64_t id = Add(seed);
    // Add() doesn't write these three columns, so they are set afterwards.
    ASSERT_TRUE(h_->Db().Exec(
        "UPDATE store_catalog SET match_score = ?, scan_error = ?, "
        "scanned_at = ? WHERE id = ?",
        {scores[i % 5], found ? std::optional<std::string>() : std::optional<std::string>("none"),
         i % 2 == 0 ? std::optional<std::string>("2024-03-01 10:00:00") : std::nullopt, id}));
  }
  for (const std::string query : {"", "?sort=score&limit=150", "?q=pok&sort=size"}) {
    SCOPED_TRACE(query);
    // Spells out by hand the query that the endpoint should derive from the URL, so the expected
    // rows don't pass through its parsing.
    db::StoreListQuery asked;
    if (query == "?sort=score&limit=150") {
      asked.SortKey = "score";
      asked.Limit = 150;
    } else if (query == "?q=pok&sort=size") {
      asked.Search = "pok";
      asked.SortKey = "size";
    }
    auto rows = h_->Db().ListStoreItems(asked);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_FALSE(rows->empty());
    // The endpoint ends its body with a newline, which the dump doesn't have.
    const std::string want = DumpJson(Json(*rows)) + "\n";
    HttpReply reply = Send("GET", "/api/store" + query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply.body.size(), want.size());
    // Wrapped in EXPECT_TRUE so that a mismatch doesn't print two bodies of many kilobytes; the
    // size check before it gives the first hint.
    EXPECT_TRUE(reply.body == want);
  }
}

TEST_F(StoreApiTest, Totals) {
  Start();
  HttpReply empty = Send("GET", "/api/store/stats");
  EXPECT_EQ(empty.status, 200);
  // With no rows the sums must come out as 0 and the lists as [], never as null.
  EXPECT_EQ(empty.JsonBody(),
            Json::parse(R"({"totals":{"total":0,"scanned":0,"found":0,"not_found":0,"errors":0,
              "downloaded":0,"selected":0,"selected_size":0,"pending":0},
              "by_console":[],"cronologias":[]})"));

  // Of the three rows, the found one and the failed one count as scanned and the pending one
  // doesn't, which gives 2. Only the first is selected, so the selected size is its 100.
  Add({.title = "A", .console = "ROMs/SNES", .selected = true, .size = 100, .cronologia = "1994"});
  Add({.title = "B", .console = "ROMs/SNES", .scan_status = "pending", .cronologia = "1991"});
  Add({.title = "C", .scan_status = "error", .cronologia = ""});
  const Json stats = Send("GET", "/api/store/stats").JsonBody();
  EXPECT_EQ(stats["totals"]["total"], 3);
  EXPECT_EQ(stats["totals"]["scanned"], 2);
  EXPECT_EQ(stats["totals"]["errors"], 1);
  EXPECT_EQ(stats["totals"]["selected_size"], 100);
  // The labels come back sorted although 1994 was added first, and the empty label of the third
  // row is left out.
  EXPECT_EQ(stats["cronologias"], (Json{"1991", "1994"}));
  ASSERT_EQ(stats["by_console"].size(), 2u);
  EXPECT_EQ(stats["by_console"][0]["console"], "ROMs/SNES");
  EXPECT_EQ(stats["by_console"][0]["total"], 2);
  // The third row has no console and is grouped under this label.
  EXPECT_EQ(stats["by_console"][1]["console"], "Outros");
}

TEST_F(StoreApiTest, BoxArtIsACachedFileOrARedirectToAWebLink) {
  Start();
  const fs::path cache = CacheDir(h_->Config());
  fs::create_directories(cache / "store");
  const fs::path cached = cache / "store" / "a.png";
  testing::WriteBytes(cached, kPng);
  const fs::path outside = h_->Dir() / "outside.png";
  testing::WriteBytes(outside, kPng);
  fs::create_directories(cache / "links");
  // The link's own path lies in the cache but its target doesn't, so a check of the path text
  // alone would let it through.
  fs::create_symlink(outside, cache / "links" / "out.png");
  const std::string web = "https://covers.test/a.png";

  struct Case {
    std::string name;
    Seed seed;
    int status;
    std::string location;  // the 302's
  };
  // The first row has both a file and a link, and the file wins; in the second the file is gone
  // and the link takes over. The climbing path goes from "store" up to the cache and then to its
  // parent, so it leaves the cache although it begins with its name.
  const Case cases[] = {
      {"cached file", {.title = "a", .boxart_url = web, .boxart_local = cached.string()}, 200, ""},
      {"deleted file with a link",
       {.title = "b", .boxart_url = web, .boxart_local = (cache / "gone.png").string()},
       302,
       web},
      {"link only",
       {.title = "c", .boxart_url = "http://covers.test/c.jpg"},
       302,
       "http://covers.test/c.jpg"},
      {"file outside the cache", {.title = "d", .boxart_local = outside.string()}, 404, ""},
      {"link out of the cache",
       {.title = "e", .boxart_local = (cache / "links/out.png").string()},
       404,
       ""},
      {"climbing path",
       {.title = "f", .boxart_local = (cache / "store/../../outside.png").string()},
       404,
       ""},
      {"script link", {.title = "g", .boxart_url = "javascript:alert(1)"}, 404, ""},
      {"relative link", {.title = "h", .boxart_url = "/api/downloads"}, 404, ""},
      {"scheme-relative link", {.title = "i", .boxart_url = "//evil.test/x.png"}, 404, ""},
      {"header break",
       {.title = "j", .boxart_url = "https://c.test/x\r\nSet-Cookie: a=b"},
       404,
       ""},
      {"other scheme", {.title = "k", .boxart_url = "ftp://c.test/x.png"}, 404, ""},
      {"nothing", {.title = "l", .boxart_url = ""}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Add(c.seed);
    HttpReply reply = Send("GET", fmt::format("/api/store/boxart/{}", id));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::string(kPng));
      EXPECT_EQ(reply.headers.Get("Content-Type"), "image/png");
      // An image comes from outside the application, so the browser is told not to guess another
      // type for it and to run nothing in it.
      EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(reply.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    } else if (c.status == 302) {
      EXPECT_EQ(reply.headers.Get("Location"), c.location);
    } else {
      // Image requests get the plain-text 404, not the JSON error of the item route, and no trace
      // of the refused link.
      EXPECT_EQ(reply.body, "404 page not found\n");
      EXPECT_EQ(reply.headers.Get("Location"), "");
    }
  }
  HttpReply no_row = Send("GET", "/api/store/boxart/999");
  EXPECT_EQ(no_row.status, 404);
  EXPECT_EQ(no_row.body, "404 page not found\n");
  // The encoded slash keeps "../1" a single path segment, so it reaches the id check as text and
  // is refused there.
  HttpReply bad_id = Send("GET", "/api/store/boxart/..%2F1");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.JsonBody(), (Json{{"error", "invalid id"}}));
}

TEST_F(StoreApiTest, SelectionChangesFoundRowsOnly) {
  Start();
  // At the start a, b and d are selected and c is not; d is the one row that was not found.
  const int64_t a = Add({.title = "A", .console = "ROMs/SNES", .selected = true});
  const int64_t b = Add({.title = "B", .console = "ROMs/N64", .selected = true, .cronologia = "X"});
  const int64_t c = Add({.title = "C", .console = "ROMs/SNES", .cronologia = "X"});
  const int64_t d =
      Add({.title = "D", .console = "ROMs/SNES", .scan_status = "not_found", .selected = true});
  // Reports in the fixed order a, b, c, d, so the expected lists must be written in that order
  // too.
  auto selected = [&] {
    std::vector<int64_t> out;
    for (int64_t id : {a, b, c, d}) {
      if (Item(id).Selected) out.push_back(id);
    }
    return out;
  };
  struct Case {
    std::string target;
    std::string body;
    int status;
    // Compared for a 200 only; the cases that answer 400 carry -1 as a filler.
    int64_t affected;
    std::vector<int64_t> after;
  };
  // The cases build on each other, so their order matters. Clearing everything covers the found
  // rows a, b and c and leaves d. Label X then adds b and c. Console SNES covers a and c and
  // counts 2, although c was selected already. The ids b, c and d count 2 because d was not found.
  // The ids a and b within N64 reach b alone.
  const Case cases[] = {
      // The count is of the rows the change covered.
      {"/api/store/select-all", R"({"selected": false})", 200, 3, {d}},
      {"/api/store/select-by", R"({"cronologia": "X", "selected": true})", 200, 2, {b, c, d}},
      {"/api/store/select-all",
       R"({"console": "ROMs/SNES", "selected": true})",
       200,
       2,
       {a, b, c, d}},
      {"/api/store/select-all",
       Json{{"ids", {b, c, d}}, {"selected", false}}.dump(),
       200,
       2,
       {a, d}},
      {"/api/store/select-all",
       Json{{"ids", {a, b}}, {"console", "ROMs/N64"}, {"selected", true}}.dump(),
       200,
       1,
       {a, b, d}},
      {"/api/store/select-all", R"({"ids": [], "selected": false})", 200, 0, {a, b, d}},
      // A broken list changes nothing rather than every row.
      {"/api/store/select-all", R"({"ids": "1,2", "selected": false})", 400, -1, {a, b, d}},
      {"/api/store/select-all", R"({"ids": [1.5], "selected": false})", 400, -1, {a, b, d}},
      // Undecodable bodies keep the zero values.
      {"/api/store/select-by", "not json", 200, 3, {d}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.body);
    HttpReply reply = Send("POST", tc.target, tc.body);
    EXPECT_EQ(reply.status, tc.status) << reply.body;
    if (tc.status == 200) {
      EXPECT_EQ(reply.JsonBody(), (Json{{"ok", true}, {"affected", tc.affected}}));
    } else {
      EXPECT_TRUE(reply.JsonBody().value("error", "").starts_with("invalid JSON")) << reply.body;
    }
    // Checked after the refused requests as well, which proves that a 400 left the rows untouched.
    EXPECT_EQ(selected(), tc.after);
  }

  // The single toggle changes any row, and a missing one is no error.
  EXPECT_EQ(
      Send("PATCH", fmt::format("/api/store/{}/select", d), R"({"selected": false})").JsonBody(),
      (Json{{"ok", true}}));
  // Row d was out of reach of the bulk changes because it was not found, yet the toggle by id does
  // clear it.
  EXPECT_FALSE(Item(d).Selected);
  EXPECT_EQ(Send("PATCH", "/api/store/999/select", R"({"selected": true})").JsonBody(),
            (Json{{"ok", true}}));
  // The same kind of body that select-by above took as zero values is refused here, since the
  // toggle has to know which state is wanted.
  for (const std::string body : {"", "nope", R"({"selected": "yes"})"}) {
    SCOPED_TRACE(body);
    HttpReply bad = Send("PATCH", fmt::format("/api/store/{}/select", a), body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.JsonBody(), (Json{{"error", "invalid JSON"}}));
  }
  EXPECT_EQ(Send("PATCH", "/api/store/x/select", R"({"selected": true})").status, 400);
}

TEST_F(StoreApiTest, DownloadSelectedNamesRowsAtBirth) {
  // Holds each download's worker in its resolve step until Open(), so nothing but the endpoint has
  // written to the rows when they are read.
  testing::ResolveGate gate;
  ApiHarnessOptions options;
  options.manager.resolve = gate.Resolver();
  Start(std::move(options));

  // An empty body and an empty selection are both fine: the reply is a success with zero counts.
  HttpReply nothing = Send("POST", "/api/store/download-selected", "");
  EXPECT_EQ(nothing.JsonBody(),
            (Json{{"ok", true}, {"queued", 0}, {"skipped", 0}, {"errors", 0}, {"total_size", 0}}));

  const int64_t snes = Add({.title = "Super Metroid",
                            .console = "ROMs/SNES",
                            .selected = true,
                            .source_url = "https://files.test/sm.sfc",
                            .size = 300});
  const int64_t n64 = Add({.title = "Mario 64",
                           .console = "ROMs/N64",
                           .selected = true,
                           .source_url = "https://files.test/m64.z64",
                           .size = 500});
  const int64_t bare = Add({.title = "No Link", .console = "ROMs/SNES", .selected = true});
  Add({.title = "Unselected", .console = "ROMs/SNES", .source_url = "https://files.test/u.sfc"});

  // The console leaves out Mario 64. Super Metroid is queued with its 300 bytes, the row without a
  // link is skipped, and the unselected one isn't counted at all.
  HttpReply only_snes = Send("POST", "/api/store/download-selected", R"({"console": "ROMs/SNES"})");
  EXPECT_EQ(
      only_snes.JsonBody(),
      (Json{{"ok", true}, {"queued", 1}, {"skipped", 1}, {"errors", 0}, {"total_size", 300}}));
  // The worker is still held in the resolver: what the row holds now, it was born with.
  const db::StoreItem queued = Item(snes);
  EXPECT_EQ(queued.ScanStatus, "downloaded");
  // Fatal, because the id is dereferenced on the next line.
  ASSERT_TRUE(queued.DownloadID.has_value());
  auto row = h_->Db().GetDownload(*queued.DownloadID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->URL, "https://files.test/sm.sfc");
  EXPECT_EQ(row->Filename, "Super Metroid");
  EXPECT_EQ(row->CategoryOverride, "ROMs/SNES");
  // A skipped row keeps its status, so it can still be queued once it has a link.
  EXPECT_EQ(Item(bare).ScanStatus, "found");

  // A failing enqueue counts as an error and leaves the row as it was.
  ASSERT_TRUE(
      h_->Db().Exec("CREATE TRIGGER full_disk BEFORE INSERT ON downloads "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Mario 64 runs into the trigger and is the one error. Only the row without a link is skipped:
  // Super Metroid, already marked, is no longer among the selected rows, or the count would be 2.
  HttpReply failed = Send("POST", "/api/store/download-selected", "{}");
  EXPECT_EQ(failed.JsonBody(),
            (Json{{"ok", true}, {"queued", 0}, {"skipped", 1}, {"errors", 1}, {"total_size", 0}}));
  EXPECT_EQ(Item(n64).ScanStatus, "found");
  EXPECT_FALSE(Item(n64).DownloadID.has_value());
  EXPECT_TRUE(Item(n64).Selected);
  // With the trigger gone, Mario 64 is free to be queued by the clicks below.
  ASSERT_TRUE(h_->Db().Exec("DROP TRIGGER full_disk"));

  // Two clicks at once queue every row once.
  std::vector<HttpReply> replies(2);
  std::vector<std::thread> clicks;
  for (HttpReply& reply : replies) {
    // The vector has its two elements from the start and never grows, so the references stay
    // valid, and each thread writes only its own reply.
    clicks.emplace_back([&] { reply = Send("POST", "/api/store/download-selected", "{}"); });
  }
  // Both replies are complete only after the joins, so they may not be read earlier.
  for (std::thread& t : clicks) t.join();
  // Mario 64 is the only row left to queue. Which click gets it depends on who takes the lock
  // first, so only the sum of the two is fixed.
  EXPECT_EQ(replies[0].JsonBody().value("queued", -1) + replies[1].JsonBody().value("queued", -1),
            1);
  auto count = h_->Db().QueryRow("SELECT count(*) FROM downloads");
  ASSERT_TRUE(count.has_value());
  // Super Metroid and Mario 64: the aborted insert left no row, and the second click added none.
  EXPECT_EQ(count->Int(0), 2);
  // Lets the held workers go on, so that none is still waiting in the resolver when the harness
  // shuts down.
  gate.Open();
}

}  // namespace
}  // namespace moxel::api
