// The wishlist endpoints over the real database and queue, with scripted searchers and the real
// Python reader for the spreadsheet import.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/title.h"
#include "base/json.h"
#include "base/text.h"
#include "db/db.h"
#include "testing/api_harness.h"
#include "testing/fake_source.h"
#include "testing/file_helpers.h"
#include "testing/make_xlsx.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::HttpReply;

// A scripted search result. The file name hint follows from the title, so "Good Game" gives "Good
// Game.sfc", and the source label is the one the replies are compared with.
sources::Candidate Found(const std::string& title, double score, const std::string& url) {
  return {.Title = title,
          .URL = url,
          .Source = "minhas_fontes:LAN",
          .SizeBytes = 1024,
          .Score = score,
          .FilenameHint = title + ".sfc"};
}

// Each test calls Start, puts rows in the database, scripts source_ by title, and then talks to
// the server through Send. Pauses of the batch are recorded instead of waited for.
class WishlistApiTest : public ::testing::Test {
 protected:
  void Start(ApiHarnessOptions options = {}) {
    options.api.registry_factory = source_->Factory();
    options.resolve_links_as_files = true;
    // The test's own hook is taken out before options.handlers is replaced, and runs after the
    // sleep hook is set, so a test may still override it.
    auto user_handlers = std::move(options.handlers);
    options.handlers = [this, user_handlers](Handlers& h) {
      // Stands in for the batch's real wait: it notes the length asked for and returns at once
      // unless on_pause_ decides otherwise. The lock covers only the vector, so on_pause_ runs
      // without it.
      h.sleep = [this](const Context& ctx, std::chrono::milliseconds pause) {
        {
          std::lock_guard lock(mu_);
          pauses_.push_back(pause);
        }
        paused_.notify_all();
        return on_pause_ ? on_pause_(ctx) : true;
      };
      if (user_handlers) user_handlers(h);
    };
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  HttpReply Send(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    return testing::ReplyOf(h_->Fetch({.method = method, .target = target, .body = body}));
  }

  // A new entry's id.
  int64_t Add(const std::string& title, const std::string& console,
              const std::string& status = "pending") {
    // Written straight to the table, because the add endpoint takes no status and a test needs
    // entries that are already skipped, completed or downloading.
    auto id = h_->Db().Insert("INSERT INTO wishlist (title, console, status) VALUES (?, ?, ?)",
                              {title, NullIfEmpty(console), status});
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(0);
  }
  // Binds an empty text as NULL, the form in which the add endpoint stores an absent console.
  static std::optional<std::string> NullIfEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  }

  // A missing row fails the test but still returns a blank item, so the comparisons that follow
  // can run without dereferencing nothing.
  db::WishlistItem Entry(int64_t id) {
    auto row = h_->Db().GetWishlistItem(id);
    EXPECT_TRUE(row.has_value()) << id;
    return row.value_or(db::WishlistItem{});
  }

  std::vector<std::string> Titles(const HttpReply& reply) {
    std::vector<std::string> out;
    for (const Json& row : reply.JsonBody()) out.push_back(row.value("Title", ""));
    return out;
  }

  // The links the engine was handed, once the workers are idle.
  std::vector<std::string> EngineLinks() {
    // Queueing returns before the workers have finished, so reading the engine's jobs without this
    // wait could miss a link.
    h_->Manager().WaitIdle();
    std::vector<std::string> out;
    for (const auto& job : h_->Engine().AddedJobs()) out.push_back(job.uri);
    return out;
  }

  // Shared with the registry factory, so candidates and errors set after Start still reach the
  // running server.
  std::shared_ptr<testing::FakeSource> source_ = std::make_shared<testing::FakeSource>();
  std::unique_ptr<ApiHarness> h_;
  std::mutex mu_;
  std::condition_variable paused_;
  std::vector<std::chrono::milliseconds> pauses_;  // guarded by mu_
  // What a pause answers; empty: it ran out in full, at once.
  std::function<bool(const Context&)> on_pause_;
};

TEST_F(WishlistApiTest, ListAddAndStatistics) {
  Start();
  // Asked before anything is added, to cover the percentage of an empty list.
  HttpReply empty_stats = Send("GET", "/api/wishlist/stats");
  EXPECT_EQ(empty_stats.JsonBody(),
            (Json{{"total", 0}, {"completed", 0}, {"pending", 0}, {"pct", 0.0}}));
  EXPECT_EQ(Send("GET", "/api/wishlist").body, "[]\n");

  // Five more than the default page of 50, so a request without a limit has to cut the list.
  for (int i = 0; i < 55; ++i) {
    HttpReply added =
        Send("POST", "/api/wishlist", Json{{"title", fmt::format("Game {:02}", i)}}.dump());
    ASSERT_EQ(added.JsonBody(), (Json{{"ok", true}}));
  }
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  };
  // Newest entries come first, so offset 2 passes over 54 and 53 and starts at 52. The default
  // page holds 54 down to 05, which is why "game 01" finds nothing although the entry exists.
  const Case cases[] = {
      {"", 50, "Game 54"},
      {"?limit=0", 50, "Game 54"},
      {"?limit=x", 50, "Game 54"},
      {"?limit=3&offset=-3", 3, "Game 54"},
      {"?limit=3&offset=2", 3, "Game 52"},
      {"?q=%20GAME%2053%20", 1, "Game 53"},
      // The filter applies to the page already cut.
      {"?q=game%2001", 0, ""},
      {"?q=zzz", 0, ""},
      {"?status=completed", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply reply = Send("GET", "/api/wishlist" + c.query);
    EXPECT_EQ(reply.status, 200);
    const std::vector<std::string> titles = Titles(reply);
    EXPECT_EQ(titles.size(), c.count);
    if (c.count == 0) {
      EXPECT_EQ(reply.body, "[]\n");
    } else if (!titles.empty()) {
      // The first title shows the order and the offset, which the count alone would not.
      EXPECT_EQ(titles.front(), c.first);
    }
  }

  // An entry keeps its title as typed, with its comparison key; empty texts are stored as absent.
  HttpReply full = Send("POST", "/api/wishlist",
                        R"({"TITLE": " Chrono Trigger (USA).sfc ", "console": "Super Nintendo",
                            "cronologia": "", "extra": 1})");
  // The body also shows that field names match in any case ("TITLE") and that an unknown field is
  // ignored.
  EXPECT_EQ(full.status, 200);
  const Json newest = Send("GET", "/api/wishlist?limit=1").JsonBody()[0];
  EXPECT_EQ(newest["Title"], " Chrono Trigger (USA).sfc ");
  EXPECT_EQ(newest["Console"], (Json{{"String", "Super Nintendo"}, {"Valid", true}}));
  EXPECT_EQ(newest["Cronologia"]["Valid"], false);
  EXPECT_EQ(newest["Status"], "pending");
  EXPECT_EQ(newest["NormalizedTitle"]["String"],
            assets::NormalizeROMName(" Chrono Trigger (USA).sfc "));

  struct Bad {
    std::string body;
    std::string error;
  };
  // The first two decode well and fail for want of a title; the last two fail in decoding or on
  // the field's type.
  const Bad bad[] = {
      {R"({"title": "   "})", "title required"},
      {"{}", "title required"},
      {"not json", "invalid JSON: "},
      {R"({"title": 5})", "invalid JSON: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    HttpReply reply = Send("POST", "/api/wishlist", b.body);
    EXPECT_EQ(reply.status, 400);
    // Only the start is compared, since the rest of a decoding error is the parser's own wording.
    EXPECT_TRUE(reply.JsonBody().value("error", "").starts_with(b.error)) << reply.body;
  }

  // 56 entries; the same title again is a new entry.
  EXPECT_EQ(Send("POST", "/api/wishlist", R"({"title": "Game 00"})").status, 200);
  // The table began empty, so ids 1 to 19 are the first 19 games. With 55 games, one full entry
  // and one repeat there are 57 rows, which leaves 38 not completed.
  ASSERT_TRUE(h_->Db().Exec("UPDATE wishlist SET status = 'completed' WHERE id <= 19"));
  const Json stats = Send("GET", "/api/wishlist/stats").JsonBody();
  EXPECT_EQ(stats["total"], 57);
  EXPECT_EQ(stats["completed"], 19);
  EXPECT_EQ(stats["pending"], 38);
  EXPECT_DOUBLE_EQ(stats["pct"].get<double>(), 19.0 / 57.0 * 100.0);
}

// The list is written row by row as text: the body is byte for byte the dump of the rows'
// documents, over a page long enough to go out in several pieces, with absent values, escapes,
// accents and bytes that are not UTF-8, filtered or not.
TEST_F(WishlistApiTest, ListBodyIsTheDumpOfTheRows) {
  Start();
  // Accents, quotes, a backslash, a tab, invalid UTF-8 and three-byte characters each take a
  // different path through JSON escaping.
  const std::string titles[] = {"Chrono Trigger", "Pok\xc3\xa9mon \"Blue\" \\ \t(USA)",
                                "bad \xff\xc3 bytes", "\xe3\x82\xbc\xe3\x83\xab\xe3\x83\x80"};
  // The growing run of x makes each title unique and the body long. The periods 2, 3, 5 and 7 mix
  // absent and present columns in many combinations.
  for (int i = 0; i < 240; ++i) {
    const std::string title = titles[i % 4] + " " + std::string(static_cast<size_t>(i), 'x');
    auto id = h_->Db().Insert(
        "INSERT INTO wishlist (title, console, cronologia, status, normalized_title, added_at, "
        "completed_at, download_id) VALUES (?, ?, ?, ?, ?, datetime('2024-01-01', ? || ' hours'), "
        "?, NULL)",
        {title, NullIfEmpty(i % 3 == 0 ? "" : "Super Nintendo"),
         NullIfEmpty(i % 2 == 0 ? "" : "1995 \xc3\xa9poca"), i % 5 == 0 ? "completed" : "pending",
         NullIfEmpty(i % 7 == 0 ? "" : assets::NormalizeROMName(title)), std::to_string(i),
         i % 5 == 0 ? std::optional<std::string>("2024-06-01 10:00:00") : std::nullopt});
    ASSERT_TRUE(id.has_value()) << id.error().Text();
  }
  struct Case {
    std::string query;
    std::string q;  // the filter as the handler lowers it
  };
  // The last case filters the default page: rows 239 down to 190 hold 12 titles with "pok", those
  // where i leaves 1 when divided by 4.
  const Case cases[] = {{"?limit=5000", ""}, {"?limit=100&offset=7", ""}, {"?q=pok", "pok"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Repeats the limit that the handler will use: the one asked for, or 50 when the query has
    // none.
    const int64_t limit = c.query == "?limit=5000" ? 5000 : c.q.empty() ? 100 : 50;
    // The expected body takes the other route, through whole items and a JSON tree, so the
    // row-by-row text is compared with something it did not produce.
    auto rows = h_->Db().ListWishlistItems("", limit, c.query.ends_with("offset=7") ? 7 : 0);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    Json want = Json::array();
    for (const db::WishlistItem& row : *rows) {
      // An empty filter is found at position 0 of any title, so the unfiltered cases keep all
      // rows.
      if (LowerUnicode(row.Title).find(c.q) != std::string::npos) want.push_back(row);
    }
    // Without this, two empty lists would match and prove nothing.
    ASSERT_FALSE(want.empty());
    HttpReply reply = Send("GET", "/api/wishlist" + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    // Sizes go first, with one more for the newline. The bodies are then compared inside
    // EXPECT_TRUE, so a mismatch does not print two very long texts.
    EXPECT_EQ(reply.body.size(), DumpJson(want).size() + 1);
    EXPECT_TRUE(reply.body == DumpJson(want) + "\n");
  }
}

// One entry of each kind shows that a skipped one counts in the total and as pending.
TEST_F(WishlistApiTest, ThirdOfEntriesCompleted) {
  Start();
  Add("A", "");
  Add("B", "", "skipped");
  Add("C", "", "completed");
  const Json stats = Send("GET", "/api/wishlist/stats").JsonBody();
  EXPECT_EQ(stats["total"], 3);
  EXPECT_EQ(stats["completed"], 1);
  EXPECT_EQ(stats["pending"], 2);
  EXPECT_NEAR(stats["pct"].get<double>(), 33.333333, 1e-5);
}

TEST_F(WishlistApiTest, BulkAddAndEntryChanges) {
  Start();
  HttpReply bulk = Send("POST", "/api/wishlist/bulk-add",
                        R"({"items": [{"title": "Zelda", "console": "NES"}, {"title": "  "},
                                      {"title": "Metroid"}]})");
  // The entry with only spaces appears in neither number.
  EXPECT_EQ(bulk.JsonBody(), (Json{{"added", 2}, {"skipped_duplicates", 0}}));
  // A body without items is an empty request, not an error.
  EXPECT_EQ(Send("POST", "/api/wishlist/bulk-add", "{}").JsonBody(),
            (Json{{"added", 0}, {"skipped_duplicates", 0}}));
  // One body fails in decoding, one has a number for the list, and one has an entry whose title is
  // a number.
  for (const std::string body : {"nope", R"({"items": 3})", R"({"items": [{"title": 1}]})"}) {
    SCOPED_TRACE(body);
    HttpReply reply = Send("POST", "/api/wishlist/bulk-add", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.JsonBody().value("error", "").starts_with("invalid JSON: ")) << reply.body;
  }
  // Failed inserts are counted as duplicates.
  ASSERT_TRUE(
      h_->Db().Exec("CREATE TRIGGER no_more BEFORE INSERT ON wishlist WHEN NEW.title = 'Kirby' "
                    "BEGIN SELECT RAISE(ABORT, 'full'); END"));
  // The trigger aborts Kirby alone; Mario comes after it in the same request and is still stored.
  EXPECT_EQ(Send("POST", "/api/wishlist/bulk-add",
                 R"({"items": [{"title": "Kirby"}, {"title": "Mario"}]})")
                .JsonBody(),
            (Json{{"added", 1}, {"skipped_duplicates", 1}}));
  // The same refusal that the bulk add only counts is a server error for a single add.
  HttpReply refused = Send("POST", "/api/wishlist", R"({"title": "Kirby"})");
  EXPECT_EQ(refused.status, 500);

  // Starts as downloading, to show that complete and skip accept an entry that is not pending.
  const int64_t id = Add("Chrono", "Super Nintendo", "downloading");
  ASSERT_TRUE(h_->Db().Exec("UPDATE wishlist SET download_id = NULL WHERE id = ?", {id}));
  struct Case {
    std::string method, action, status;
  };
  const Case cases[] = {{"POST", "complete", "completed"}, {"POST", "skip", "skipped"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(Send(c.method, fmt::format("/api/wishlist/{}/{}", id, c.action)).JsonBody(),
              (Json{{"ok", true}}));
    // The cases share one entry, so skip is applied to an entry that has just been completed.
    EXPECT_EQ(Entry(id).Status, c.status);
    // Marking by hand changes the status and leaves the completion time unset.
    EXPECT_FALSE(Entry(id).CompletedAt.has_value());
    // No row has this id, and changing nothing still counts as success; only an id that is not a
    // number is refused.
    EXPECT_EQ(Send(c.method, fmt::format("/api/wishlist/999/{}", c.action)).JsonBody(),
              (Json{{"ok", true}}));
    HttpReply bad = Send(c.method, fmt::format("/api/wishlist/x/{}", c.action));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.JsonBody(), (Json{{"error", "invalid id"}}));
  }
  EXPECT_EQ(Send("DELETE", fmt::format("/api/wishlist/{}", id)).JsonBody(), (Json{{"ok", true}}));
  EXPECT_FALSE(h_->Db().GetWishlistItem(id).has_value());
  EXPECT_EQ(Send("DELETE", "/api/wishlist/999").JsonBody(), (Json{{"ok", true}}));
  EXPECT_EQ(Send("DELETE", "/api/wishlist/x").status, 400);
}

TEST_F(WishlistApiTest, ImportWithTheSystemPython) {
  const testing::TempDir dir;
  const fs::path sheets = dir.path();
  fs::create_directories(sheets / "sub");
  ApiHarnessOptions options;
  // The configured file itself is not created. Its folder alone decides what may be imported.
  options.config = [&](config::Config& cfg) {
    cfg.WishlistXLSX = (sheets / "lista.xlsx").string();
  };
  Start(std::move(options));
  using testing::XlsxCell;
  // A header and two games, one of them with an empty console cell, so a good import reports 2.
  const std::vector<std::vector<XlsxCell>> rows = {
      {std::string("Título"), std::string("Console")},
      {std::string("Super Mario World"), std::string("Super Nintendo")},
      {std::string("Zelda"), std::monostate{}},
  };
  // Lies in a subfolder and has an upper-case extension, and both have to be accepted.
  ASSERT_TRUE(testing::MakeXlsx(sheets / "sub" / "Lista.XLSX", rows));
  testing::WriteBytes(sheets / "notes.txt", "x");
  // A valid spreadsheet with the same rows, so that only its place can be the reason for the
  // refusal.
  const fs::path outside = h_->Dir() / "fora.xlsx";
  ASSERT_TRUE(testing::MakeXlsx(outside, rows));
  // A python3 without pandas first on PATH: the import names the missing packages.
  const fs::path bin = h_->Dir() / "bin";
  fs::create_directories(bin);
  // Put ahead of the system folders on PATH, this script fails in the way Python does when a
  // module is absent.
  testing::FakePython(bin, "python3", "3",
                      "echo 'ModuleNotFoundError: No module named pandas' >&2; exit 1");

  struct Case {
    std::string name;
    std::string body;
    std::string path_env;
    int status;
    std::string error;  // the start of the error text; "" for a success
  };
  // The successful import has to come last, because a wishlist that already holds entries imports
  // nothing. The two cases with the good file differ only in PATH.
  const Case cases[] = {
      {"no path", R"({"path": "  "})", "/usr/bin:/bin", 400, "path is required"},
      {"not json", "[", "/usr/bin:/bin", 400, "invalid JSON: "},
      {"other extension", R"({"path": "notes.txt"})", "/usr/bin:/bin", 400,
       "planilha fora da pasta permitida ou sem extensão .xlsx"},
      {"outside", Json{{"path", outside.string()}}.dump(), "/usr/bin:/bin", 400,
       "planilha fora da pasta permitida ou sem extensão .xlsx"},
      {"missing", R"({"path": "nada.xlsx"})", "/usr/bin:/bin", 400,
       "planilha não encontrada: nada.xlsx"},
      {"no pandas", R"({"path": "sub/Lista.XLSX"})", bin.string() + ":/usr/bin:/bin", 503,
       "faltam pacotes do Python"},
      {"imported", R"({"path": "sub/Lista.XLSX"})", "/usr/bin:/bin", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so the fake Python of one case does not leak into the next.
    testing::ScopedEnv path("PATH", c.path_env);
    HttpReply reply = Send("POST", "/api/wishlist/import", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.error.empty()) {
      EXPECT_EQ(reply.JsonBody(), (Json{{"imported", 2}}));
    } else {
      EXPECT_TRUE(reply.JsonBody().value("error", "").starts_with(c.error)) << reply.body;
    }
  }
  auto count = h_->Db().WishlistCount();
  ASSERT_TRUE(count.has_value());
  // Exactly the two rows of the good import, so the refused attempts before it stored nothing.
  EXPECT_EQ(*count, 2);
  // A wishlist that holds entries is left alone.
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(Send("POST", "/api/wishlist/import", R"({"path": "sub/Lista.XLSX"})").JsonBody(),
            (Json{{"imported", 0}}));
  EXPECT_EQ(h_->Db().WishlistCount().value_or(-1), 2);
}

TEST_F(WishlistApiTest, ImportSwitchedOffWithoutASpreadsheet) {
  ApiHarnessOptions options;
  options.config = [](config::Config& cfg) { cfg.WishlistXLSX = ""; };
  Start(std::move(options));
  // No such file exists, yet the answer is 403 and not 400: the switch is checked before the path.
  HttpReply reply = Send("POST", "/api/wishlist/import", R"({"path": "a.xlsx"})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.JsonBody(),
            (Json{{"error", "importação de planilha desligada: defina QUORLIN_WISHLIST_XLSX"}}));
}

TEST_F(WishlistApiTest, AutoDownloadOfOneEntry) {
  Start();
  // One entry for each way the request can end: not pending, unknown console, no console, nothing
  // found, score too low, search error and success.
  const int64_t skipped = Add("Skipped Game", "Super Nintendo", "skipped");
  const int64_t odd = Add("Odd Game", "Atari Jaguar");
  const int64_t bare = Add("Bare Game", "");
  const int64_t nothing = Add("Nothing Game", "Super Nintendo");
  const int64_t weak = Add("Weak Game", "Super Nintendo");
  const int64_t broken = Add("Broken Game", "Super Nintendo");
  const int64_t good = Add("Good Game", "Super Nintendo");
  // 0.3 lies below the endpoint's own floor of 0.5, so this candidate is found but not chosen.
  source_->SetCandidates("Weak Game", {Found("Weak", 0.3, "https://files.test/weak.sfc")});
  source_->SetError("Broken Game", Error("lister down"));
  // Both would pass the floor, so the test can tell that the first is taken.
  source_->SetCandidates("Good Game",
                         {Found("Good Game (USA)", 0.9, "https://files.test/good.sfc"),
                          Found("Good Game (EUR)", 0.8, "https://files.test/eur.sfc")});

  struct Case {
    std::string target;
    std::string body;
    int status;
    Json reply;  // null: only "error" is compared with `error`
    std::string error;
  };
  // None of these requests may change an entry, since the good one has to be still pending
  // afterwards. The entry without a console gives a detail that starts with a space, where its
  // name would stand.
  const Case cases[] = {
      {fmt::format("/api/wishlist/{}/auto-download", skipped), "", 409, nullptr,
       "item not pending"},
      {"/api/wishlist/999/auto-download", "", 404, nullptr, "wishlist item not found"},
      {"/api/wishlist/x/auto-download", "", 400, nullptr, "invalid id"},
      {fmt::format("/api/wishlist/{}/auto-download", odd), "", 404,
       Json{{"error", "unsupported_console"}, {"detail", "Atari Jaguar não tem fonte configurada"}},
       ""},
      {fmt::format("/api/wishlist/{}/auto-download", bare), "", 404,
       Json{{"error", "unsupported_console"}, {"detail", " não tem fonte configurada"}}, ""},
      {fmt::format("/api/wishlist/{}/auto-download", nothing), "", 404,
       Json{{"error", "no_match"}, {"candidates", nullptr}}, ""},
      {fmt::format("/api/wishlist/{}/auto-download", weak), "", 404, nullptr, "no_match"},
      {fmt::format("/api/wishlist/{}/auto-download", broken), "", 500, nullptr,
       "search failed: lister down"},
      // Only the named searcher may run, and there is none of that name.
      {fmt::format("/api/wishlist/{}/auto-download", good), R"({"prefer_source": "other"})", 404,
       Json{{"error", "no_match"}, {"candidates", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    HttpReply reply = Send("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A Json built from nullptr is null, which marks the cases where only the error text is
    // compared.
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply.JsonBody(), c.reply);
    } else {
      EXPECT_EQ(reply.JsonBody().value("error", ""), c.error) << reply.body;
    }
  }
  // A candidate that scored too low is reported back, unlike the null list of an entry for which
  // nothing was found.
  HttpReply weak_reply = Send("POST", fmt::format("/api/wishlist/{}/auto-download", weak));
  ASSERT_EQ(weak_reply.JsonBody()["candidates"].size(), 1u);
  EXPECT_EQ(weak_reply.JsonBody()["candidates"][0]["URL"], "https://files.test/weak.sfc");
  // A search without a match leaves the entry pending, so it can be tried again.
  EXPECT_EQ(Entry(weak).Status, "pending");
  EXPECT_EQ(Entry(skipped).Status, "skipped");

  // An unknown key in the body changes nothing; the best candidate is queued.
  HttpReply chosen = Send("POST", fmt::format("/api/wishlist/{}/auto-download", good),
                          R"({"url": "https://elsewhere.test/x"})");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  const int64_t download_id = chosen.JsonBody().value("download_id", int64_t{0});
  ASSERT_GT(download_id, 0);
  EXPECT_EQ(chosen.JsonBody(), (Json{{"download_id", download_id},
                                     {"source", "minhas_fontes:LAN"},
                                     {"candidate_title", "Good Game (USA)"},
                                     {"score", 0.9}}));
  // The handler does not set this status itself; it comes from queueing with the wishlist id,
  // which also ties the download to the entry.
  EXPECT_EQ(Entry(good).Status, "downloading");
  EXPECT_EQ(Entry(good).DownloadID, download_id);
  auto row = h_->Db().GetDownload(download_id);
  ASSERT_TRUE(row.has_value());
  // The console key passed to the queue decides the category: "Super Nintendo" ends up in
  // ROMs/SNES.
  EXPECT_EQ(row->CategoryOverride, "ROMs/SNES");
  // One link and no more: the second candidate is not queued as well.
  EXPECT_EQ(EngineLinks(), (std::vector<std::string>{"https://files.test/good.sfc"}));
  // Confirms that the search ran under the time limit and not only under the request's context.
  EXPECT_TRUE(source_->LastHadDeadline());
  // Now "downloading": a second try is refused.
  EXPECT_EQ(Send("POST", fmt::format("/api/wishlist/{}/auto-download", good)).status, 409);
}

TEST_F(WishlistApiTest, BatchOfUnknownConsoleAndNoMatchDoesNotWait) {
  Start();
  const int64_t nothing = Add("Nothing Game", "Super Nintendo");
  // Taken first, this entry is skipped without a search and so without a pause. The other one is
  // last, where no pause follows either.
  const int64_t odd = Add("Odd Game", "Atari Jaguar");  // newest: first
  HttpReply reply = Send("POST", "/api/wishlist/auto-download-all", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.JsonBody(), (Json{{"ok", nullptr},
                                    {"errors", nullptr},
                                    {"skipped",
                                     {{{"wishlist_id", odd},
                                       {"title", "Odd Game"},
                                       {"reason", "console não suportado: Atari Jaguar"}},
                                      {{"wishlist_id", nothing},
                                       {"title", "Nothing Game"},
                                       {"reason", "no candidate with score >= 0.75"}}}}}));
  // The handler writes pauses_ under the same mutex, so the test takes it before reading.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(WishlistApiTest, BatchPausesBetweenEntriesAndStopsAtTheLimit) {
  Start();
  std::vector<int64_t> ids;
  // ids follows this order, so ids[0] is One and ids[3] is Four, while the batch goes through them
  // from the end.
  for (const std::string title : {"One", "Two", "Three", "Four"}) {
    ids.push_back(Add(title, "Super Nintendo"));
    source_->SetCandidates(title, {Found(title, 0.8, "https://files.test/" + title + ".sfc")});
  }
  // Set after Two was given a candidate: its search has to fail all the same.
  source_->SetError("Two", Error("lister down"));
  // Leaves exactly three pending entries for the batch.
  ASSERT_TRUE(h_->Db().Exec("UPDATE wishlist SET status = 'skipped' WHERE id = ?", {ids[0]}));
  // Pending: Four, Three, Two (newest first); the limit keeps three; Two's search fails.
  HttpReply reply = Send("POST", "/api/wishlist/auto-download-all", R"({"limit": 3})");
  EXPECT_EQ(reply.status, 200);
  const Json got = reply.JsonBody();
  ASSERT_EQ(got["ok"].size(), 2u) << reply.body;
  EXPECT_EQ(got["ok"][0]["title"], "Four");
  EXPECT_EQ(got["ok"][0]["source"], "minhas_fontes:LAN");
  EXPECT_EQ(got["ok"][0]["score"], 0.8);
  EXPECT_EQ(got["ok"][1]["title"], "Three");
  EXPECT_EQ(got["skipped"], nullptr);
  EXPECT_EQ(got["errors"],
            (Json{{{"wishlist_id", ids[1]}, {"title", "Two"}, {"error", "lister down"}}}));
  // The ids run oldest first and the reply newest first, so 3 - i pairs them: ids[3], Four, with
  // ok[0] and ids[2], Three, with ok[1].
  for (int i : {2, 3}) {
    EXPECT_EQ(Entry(ids[i]).Status, "downloading");
    EXPECT_EQ(Entry(ids[i]).DownloadID, got["ok"][3 - i]["download_id"].get<int64_t>());
  }
  {
    // A pause after each of the two queued entries; the failed search, last, waits for nothing.
    std::lock_guard lock(mu_);
    // The parentheses matter: they build two elements of two seconds each, where braces would be
    // read as a list of values.
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(2))));
  }
  EXPECT_EQ(EngineLinks().size(), 2u);
}

TEST_F(WishlistApiTest, ThreeMatchesPauseTwiceAndShutdownEndsTheRun) {
  Start();
  for (const std::string title : {"One", "Two", "Three"}) {
    Add(title, "Super Nintendo");
    source_->SetCandidates(title, {Found(title, 0.8, "https://files.test/" + title + ".sfc")});
  }
  // A limit of 0 falls back to the default of ten, so all three entries are handled.
  HttpReply all = Send("POST", "/api/wishlist/auto-download-all", R"({"limit": 0})");
  EXPECT_EQ(all.JsonBody()["ok"].size(), 3u) << all.body;
  {
    std::lock_guard lock(mu_);
    // Three entries have two gaps between them, and nothing is waited for after the last.
    EXPECT_EQ(pauses_.size(), 2u);
    // Emptied so that the count at the end covers the second run alone.
    pauses_.clear();
  }

  // The first three are downloading by now, so the next batch sees only these.
  for (const std::string title : {"Four", "Five", "Six"}) {
    Add(title, "Super Nintendo");
    source_->SetCandidates(title, {Found(title, 0.8, "https://files.test/" + title + ".sfc")});
  }
  // The application context ends during the first pause: the run stops there.
  on_pause_ = [this](const Context& ctx) {
    // Cancelling first makes the one-hour wait return at once with false. If the cancellation did
    // not reach the batch's context, the test would hang here.
    h_->AppContext().Cancel();
    return ctx.WaitFor(std::chrono::hours(1));
  };
  HttpReply cut = Send("POST", "/api/wishlist/auto-download-all", "{}");
  // A run that was cut short still answers 200 with what it had done.
  EXPECT_EQ(cut.status, 200);
  ASSERT_TRUE(cut.JsonBody()["ok"].is_array()) << cut.body;
  // Six is the newest and was queued before the first pause; Five and Four were not reached.
  EXPECT_EQ(cut.JsonBody()["ok"].size(), 1u);
  EXPECT_EQ(cut.JsonBody()["ok"][0]["title"], "Six");
  std::lock_guard lock(mu_);
  // The run broke off at this pause instead of trying the next entry and pausing again.
  EXPECT_EQ(pauses_.size(), 1u);
}

}  // namespace
}  // namespace moxel::api
