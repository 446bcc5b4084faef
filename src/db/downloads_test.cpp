/*
 * Exercises the download side of the database handle: making rows singly and in batches, updating
 * them, listing and paging them, writing pages as JSON text, and deleting them. Tests make rows
 * through the handle, use raw SQL for states they need exactly (fixed times, internal rows,
 * refusing triggers), and read the result back through the handle or with scalar queries.
 * Table-driven tests run their cases on one database, so rows left by one case are still there for
 * the next unless the test deletes them. The fixture near the end adds rows in the tables that
 * refer to downloads, to see what a deletion detaches, removes or rolls back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "db/db_test_fixture.h"
#include "testing/scoped_env.h"

namespace moxel::db {
namespace {

class DownloadsTest : public DbTest {
 protected:
  // Returns 0 when the row could not be made; real ids are expected to be above 0, so later
  // lookups by it find no row.
  int64_t MustCreate(std::string_view url, std::string_view source_kind = "",
                     std::string_view category_override = "") {
    auto d = db_->CreateDownload(url, source_kind, category_override);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(d) << d.error().Text();
    return d ? d->ID : 0;
  }

  // A failed read gives a default record, so the field checks that follow still run instead of
  // dereferencing an empty result.
  Download MustGet(int64_t id) {
    auto d = db_->GetDownload(id);
    EXPECT_TRUE(d) << "id " << id << ": " << d.error().Text();
    return d ? *d : Download{};
  }

  // Reads the first column of the row. A failure gives -1, which no COUNT can return, so it cannot
  // pass for a real count.
  int64_t Scalar(std::string_view sql, const Params& params = {}) {
    auto row = db_->QueryRow(sql, params);
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // Keeps the order of the list, so comparing the ids checks the sort order as well as which rows
  // are present.
  static std::vector<int64_t> Ids(const std::vector<Download>& list) {
    std::vector<int64_t> ids;
    for (const Download& d : list) ids.push_back(d.ID);
    return ids;
  }
};

// An empty argument must come back as an absent optional, and a given one as its text. The
// remaining fields are checked against the state of a fresh row: queued, zero counters, no GID, no
// file name, not internal.
TEST_F(DownloadsTest, CreateDownloadStoresEmptyOptionalTextsAsNull) {
  struct Case {
    const char* source_kind;
    const char* category_override;
    std::optional<std::string> want_kind;
    std::optional<std::string> want_override;
  } cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"torrent", "roms", "torrent", "roms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_kind);
    // The creation time is bracketed by two clock readings, so the check needs no fixed time.
    Time before = Now();
    auto d = db_->CreateDownload("https://example.com/a.zip", c.source_kind, c.category_override);
    Time after = Now();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_GT(d->ID, 0);
    EXPECT_EQ(d->URL, "https://example.com/a.zip");
    EXPECT_EQ(d->SourceKind, c.want_kind);
    EXPECT_EQ(d->CategoryOverride, c.want_override);
    EXPECT_EQ(d->Status, "queued");
    EXPECT_EQ(d->TotalBytes, 0);
    EXPECT_EQ(d->CompletedBytes, 0);
    EXPECT_EQ(d->DownloadSpeed, 0);
    EXPECT_EQ(d->Connections, 0);
    EXPECT_FALSE(d->GID);
    EXPECT_FALSE(d->Filename);
    EXPECT_FALSE(d->CompletedAt);
    EXPECT_FALSE(d->Internal);
    EXPECT_GE(d->CreatedAt, before);
    EXPECT_LE(d->CreatedAt, after);
    // NULL in the file itself, not an empty text that reads back as absent.
    EXPECT_EQ(Scalar("SELECT (source_kind IS NULL) + (category_override IS NULL) FROM downloads "
                     "WHERE id = ?",
                     {d->ID}),
              c.want_kind ? 0 : 2);
  }
}

// A missing row is an error of kind kNoRows, not an empty success, so callers can tell it from a
// failed query. Both lookups are tried with one row present, so an empty table is not the reason
// for the miss.
TEST_F(DownloadsTest, LookupsOfMissingRowsReportNoRows) {
  int64_t id = MustCreate("https://example.com/a");
  ASSERT_TRUE(db_->UpdateDownloadGID(id, "gid-1"));
  auto found = db_->GetDownloadByGID("gid-1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->ID, id);
  EXPECT_EQ(found->GID, "gid-1");

  // The table holds a single row, so id + 100 cannot exist.
  auto by_id = db_->GetDownload(id + 100);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(IsKind(by_id.error(), kNoRows)) << by_id.error().Text();
  auto by_gid = db_->GetDownloadByGID("gid-2");
  ASSERT_FALSE(by_gid);
  EXPECT_TRUE(IsKind(by_gid.error(), kNoRows)) << by_gid.error().Text();
}

// One bad time must fail the single read, the list and the JSON page alike, and each error must
// name the column so the broken value can be found.
TEST_F(DownloadsTest, UnreadableTimeFailsTheRowNamingTheColumn) {
  // The values are text that is no date, NULL where a time is required, and a well-shaped date
  // with month 13. NULL in completed_at is not a case, because it is the normal state of an
  // unfinished download.
  struct Case {
    const char* column;
    std::optional<std::string> value;
  } cases[] = {
      {"created_at", "yesterday"},
      {"created_at", std::nullopt},
      {"completed_at", "2025-13-01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // Without this, a created_at broken by an earlier case would still be in the table, and the
    // completed_at case could fail on the wrong column.
    MustExec("DELETE FROM downloads");
    int64_t good = MustCreate("https://example.com/good");
    int64_t bad = MustCreate("https://example.com/bad");
    // The column name is formatted into the SQL because a bound parameter can stand for a value
    // but not for a name.
    MustExec(fmt::format("UPDATE downloads SET {} = ? WHERE id = ?", c.column), {c.value, bad});
    // The good row still reads by itself, so the list below fails because of its neighbour.
    ASSERT_TRUE(db_->GetDownload(good));

    auto one = db_->GetDownload(bad);
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().Text().find(c.column), std::string::npos) << one.error().Text();
    // The list reader gives the failure and no partial list.
    auto list = db_->ListDownloads("", -1, 0);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().Text().find(c.column), std::string::npos) << list.error().Text();
    // The page written as text fails the same way, with no partial page.
    auto page = db_->DownloadsJson("", -1, 0, "");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Text(), list.error().Text());
  }
}

// A write whose id matches no row is a success that touches nothing. Callers cannot use its result
// to learn whether the download exists.
TEST_F(DownloadsTest, WritesToAMissingIdChangeNothingAndSucceed) {
  int64_t id = MustCreate("https://example.com/a");
  // The one row in the table has the id before this one, so the id is free.
  const int64_t missing = id + 1;
  // Each entry wraps one write so the same checks run after all of them. The lambdas capture by
  // reference and are called while the test's locals are alive.
  struct Case {
    const char* name;
    std::function<Status()> write;
  } cases[] = {
      {"gid", [&] { return db_->UpdateDownloadGID(missing, "g"); }},
      {"status", [&] { return db_->UpdateDownloadStatus(missing, "active"); }},
      {"progress", [&] { return db_->UpdateDownloadProgress(missing, 1, 1, 1, 1); }},
      {"error", [&] { return db_->UpdateDownloadError(missing, "x"); }},
      {"complete", [&] { return db_->CompleteDownload(missing, "/x"); }},
      {"meta", [&] { return db_->UpdateDownloadMeta(missing, "f", "c", "s", "t"); }},
      {"dest", [&] { return db_->SetDestPath(missing, "/x"); }},
      {"manifest", [&] { return db_->SetImportManifest(missing, "{}"); }},
      {"romm", [&] { return db_->MarkRomMDeliveredWithManifest(missing, "/r", "{}"); }},
      {"delete", [&] { return db_->DeleteDownload(missing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.write();
    EXPECT_TRUE(r) << r.error().Text();
    // A count of 1 after each write shows that it neither inserted a row for the missing id nor
    // deleted the existing one.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM downloads"), 1);
  }
  // An update that ignored its id would have left this row completed or with a GID.
  Download d = MustGet(id);
  EXPECT_EQ(d.Status, "queued");
  EXPECT_FALSE(d.GID);
}

TEST_F(DownloadsTest, WritesSetTheirColumns) {
  int64_t id = MustCreate("https://example.com/a");
  ASSERT_TRUE(db_->UpdateDownloadStatus(id, "awaiting_selection"));
  EXPECT_EQ(MustGet(id).Status, "awaiting_selection");

  // The four numbers all differ, so two columns written in swapped order would show up below.
  ASSERT_TRUE(db_->UpdateDownloadProgress(id, 1000, 250, 77, 5));
  Download d = MustGet(id);
  EXPECT_EQ(d.TotalBytes, 1000);
  EXPECT_EQ(d.CompletedBytes, 250);
  EXPECT_EQ(d.DownloadSpeed, 77);
  EXPECT_EQ(d.Connections, 5);

  // Recording an error also moves the row to the error status; no separate status update is
  // needed.
  ASSERT_TRUE(db_->UpdateDownloadError(id, "connection reset"));
  d = MustGet(id);
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.ErrorMessage, "connection reset");

  ASSERT_TRUE(db_->SetDestPath(id, "/library/a.zip"));
  ASSERT_TRUE(db_->SetImportManifest(id, R"({"files":[]})"));
  d = MustGet(id);
  EXPECT_EQ(d.DestPath, "/library/a.zip");
  EXPECT_EQ(d.ImportManifest, R"({"files":[]})");
}

// Completion settles the counters. With a known total the bytes done are raised to it, as 990 of
// 1000 becomes 1000; with a total of 0 there is nothing to raise them to, so 500 stays 500.
TEST_F(DownloadsTest, CompleteDownload) {
  struct Case {
    const char* name;
    int64_t total;
    int64_t done;
    const char* dest;
    // In a POSIX TZ value the offset counts westward, so <-03>3 is a zone named -03 that runs
    // three hours behind UTC.
    std::optional<std::string> tz;
    int64_t want_done;
  } cases[] = {
      {"unknown size keeps the bytes done", 0, 500, "/library/a.iso", std::nullopt, 500},
      {"known size counts as fully done", 1000, 990, "/library/b.iso", std::nullopt, 1000},
      {"empty destination stays an empty text", 1000, 990, "", std::nullopt, 1000},
      {"non-UTC zone still reads UTC", 10, 3, "/library/c.iso", "<-03>3", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the override is destroyed at the end of its case and does not
    // outlive it.
    std::optional<moxel::testing::ScopedEnv> zone;
    if (c.tz) zone.emplace("TZ", *c.tz);
    int64_t id = MustCreate("https://example.com/x");
    // Speed and connections start above zero, so the zeros checked later must come from the
    // completion.
    ASSERT_TRUE(db_->UpdateDownloadProgress(id, c.total, c.done, 4096, 7));
    Time before = Now();
    ASSERT_TRUE(db_->CompleteDownload(id, c.dest));
    Time after = Now();
    Download d = MustGet(id);
    EXPECT_EQ(d.Status, "completed");
    EXPECT_EQ(d.CompletedBytes, c.want_done);
    EXPECT_EQ(d.TotalBytes, c.total);
    EXPECT_EQ(d.DownloadSpeed, 0);
    EXPECT_EQ(d.Connections, 0);
    // Wrapping the text in an optional makes the empty destination an optional holding "", which
    // differs from nullopt. A NULL in the column would fail here.
    EXPECT_EQ(d.DestPath, std::optional<std::string>(c.dest));
    ASSERT_TRUE(d.CompletedAt);
    // A time written in local time but read as UTC would land three hours outside this bracket in
    // the zone case.
    EXPECT_GE(*d.CompletedAt, before);
    EXPECT_LE(*d.CompletedAt, after);
  }
}

// Empty arguments clear their columns instead of leaving the old values, so a caller that wants to
// keep a value has to pass it again.
TEST_F(DownloadsTest, UpdateDownloadMetaClearsEveryColumnPassedEmpty) {
  struct Case {
    const char* name;
    std::array<const char*, 4> args;  // filename, category, subdir, temp path
  } cases[] = {
      {"filename", {"", "roms", "snes", "/tmp/t"}},
      {"category", {"game.sfc", "", "snes", "/tmp/t"}},
      {"subdir", {"game.sfc", "roms", "", "/tmp/t"}},
      {"temp path", {"game.sfc", "roms", "snes", ""}},
      {"all", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = MustCreate("https://example.com/x");
    // All four columns are filled first, so one found absent afterwards was cleared by the second
    // call and not merely never set.
    ASSERT_TRUE(db_->UpdateDownloadMeta(id, "game.sfc", "roms", "snes", "/tmp/t"));
    ASSERT_TRUE(db_->UpdateDownloadMeta(id, c.args[0], c.args[1], c.args[2], c.args[3]));
    Download d = MustGet(id);
    // Listed in the order of the arguments, so index i compares a column with the argument meant
    // for it. The columns not cleared are checked too, which shows that clearing one leaves its
    // neighbours.
    std::array<std::optional<std::string>, 4> got = {d.Filename, d.Category, d.Subdir, d.TempPath};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], NullStr(c.args[i]));
    }
  }
}

// A row as the interface sees it, less what differs between two rows made alike.
Json Comparable(Download d) {
  // The record is taken by value, so resetting these fields does not change the caller's row.
  d.ID = 0;
  d.CreatedAt = Time{};
  return Json(d);
}

// The batch call is held to the result of CreateDownload followed by UpdateDownloadMeta, so a
// change to the defaults of either route shows up as a difference between them.
TEST_F(DownloadsTest, CreateDownloadsMakesTheRowsThatCreateAndMetaMakeOneByOne) {
  // The entries go from a bare URL to one with every text used here. The last has a category but
  // no override, so a mix-up of those two columns would show.
  const std::vector<NewDownload> batch = {
      {.URL = "https://example.com/a.zip"},
      {.URL = "smb://nas/Jogos/b.iso",
       .SourceKind = "smb",
       .CategoryOverride = "snes",
       .Filename = "b.iso",
       .Category = "snes",
       .Subdir = "snes/extra"},
      {.URL = "https://example.com/ç.7z", .SourceKind = "direct", .Category = "Outros"},
  };
  CreatedDownloads made = db_->CreateDownloads(batch);
  ASSERT_FALSE(made.error) << made.error->Text();
  // On success the count tried equals the batch size; after a failure it also includes the row
  // that failed.
  EXPECT_EQ(made.tried, batch.size());
  ASSERT_EQ(made.rows.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(batch[i].URL);
    const NewDownload& want = batch[i];
    auto single = db_->CreateDownload(want.URL, want.SourceKind, want.CategoryOverride);
    ASSERT_TRUE(single) << single.error().Text();
    // The batch entries carry no temporary path, so an empty one is passed here to leave that
    // column absent in both rows.
    ASSERT_TRUE(db_->UpdateDownloadMeta(single->ID, want.Filename, want.Category, want.Subdir, ""));
    // The row returned is the row stored, and both equal the one-by-one row.
    EXPECT_EQ(Json(made.rows[i]), Json(MustGet(made.rows[i].ID)));
    EXPECT_EQ(Comparable(made.rows[i]), Comparable(MustGet(single->ID)));
    EXPECT_EQ(made.rows[i].Status, "queued");
    // Ids rise in the order of the batch, so listings that break ties by id keep the rows in a
    // predictable order.
    if (i > 0) {
      EXPECT_GT(made.rows[i].ID, made.rows[i - 1].ID);
    }
  }
  // An empty batch tries nothing.
  EXPECT_EQ(db_->CreateDownloads({}).tried, 0u);
}

// The batch stops at the first refused row, and what it reports as made must match what the table
// holds, whichever way SQLite undid the work.
TEST_F(DownloadsTest, CreateDownloadsStopsAtTheFirstFailingRow) {
  struct Case {
    const char* name;
    const char* raise;  // what the refusing trigger does to the transaction
    std::vector<std::string> want_stored;
  } cases[] = {
      // The statement alone is undone: the rows before it stay.
      {"statement undone", "ABORT", {"https://example.com/0", "https://example.com/1"}},
      // The whole transaction is undone, as SQLite does on a full disk: nothing stays, and the
      // rows before the failure are not reported as made.
      {"transaction undone", "ROLLBACK", {}},
  };
  // The third of four URLs is the refused one, so there are rows before it to keep or lose and one
  // after it that must not be tried.
  std::vector<NewDownload> batch;
  for (const char* url : {"https://example.com/0", "https://example.com/1",
                          "https://example.com/bad", "https://example.com/3"}) {
    batch.push_back(NewDownload{.URL = url});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves rows behind, which would otherwise be counted as stored in the second.
    MustExec("DELETE FROM downloads");
    // The RAISE action is formatted in because SQLite takes it as a keyword, not a value. A TEMP
    // trigger belongs to this connection and is not written to the database file.
    MustExec(
        fmt::format("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON downloads "
                    "WHEN NEW.url LIKE '%bad' BEGIN SELECT RAISE({}, 'row refused'); END",
                    c.raise));
    CreatedDownloads made = db_->CreateDownloads(batch);
    // Dropped before the checks, so that the next case can create a trigger of the same name and
    // the later batch is not refused.
    MustExec("DROP TRIGGER refuse_bad");
    // Two rows made plus the refused one; the fourth is never reached.
    EXPECT_EQ(made.tried, 3u);
    ASSERT_TRUE(made.error);
    EXPECT_NE(made.error->Text().find("row refused"), std::string::npos) << made.error->Text();

    // The rows returned and the rows stored are compared with the same list. After ABORT both hold
    // URLs 0 and 1; after ROLLBACK both are empty, though two inserts had succeeded.
    std::vector<std::string> returned;
    for (const Download& d : made.rows) returned.push_back(d.URL);
    EXPECT_EQ(returned, c.want_stored);
    std::vector<std::string> stored;
    auto rows = db_->Query("SELECT url FROM downloads ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const Row& r : *rows) stored.push_back(r.Text(0));
    EXPECT_EQ(stored, c.want_stored);
    // The handle takes the next batch.
    EXPECT_FALSE(db_->CreateDownloads(std::span(batch).first(1)).error);
  }
}

// A batch's commit does not copy the log into the database file (the caller waits for its rows
// meanwhile): the next commit on the handle does, and the handle's mark stays as it was set.
TEST_F(DownloadsTest, ABatchLeavesItsCheckpointToTheNextCommit) {
  struct Case {
    const char* name;
    // The refused URL has index 199, the last of the batch, so the rollback comes after all the
    // other rows have been inserted.
    const char* trigger;  // "": the batch is made
  } cases[] = {
      {"made", ""},
      {"undone",
       "CREATE TEMP TRIGGER refuse_last BEFORE INSERT ON downloads "
       "WHEN NEW.url LIKE '%/199/%' BEGIN SELECT RAISE(ROLLBACK, 'row refused'); END"},
  };
  // The mark counts pages in the log. A commit that leaves four or more there normally makes
  // SQLite checkpoint at once, so the batch below would do so unless it held this back.
  MustExec("PRAGMA wal_autocheckpoint=4");
  // Measures the database file alone. Committed pages wait in the separate log, so this size grows
  // when a checkpoint copies new pages in.
  const auto file_size = [this] { return std::filesystem::file_size(DbPath()); };
  std::vector<NewDownload> batch;
  // Each URL is 224 characters long, so 200 rows carry 44,800 characters, more than ten pages of
  // 4096 bytes and well past the mark of four.
  for (int i = 0; i < 200; ++i) {
    batch.push_back(
        {.URL = fmt::format("https://example.com/{:03d}/{}", i, std::string(200, 'x'))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log into the file first, so that growth seen later comes from this case's own
    // rows.
    MustExec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (*c.trigger != '\0') MustExec(c.trigger);
    const auto before = file_size();
    CreatedDownloads made = db_->CreateDownloads(batch);
    if (*c.trigger != '\0') MustExec("DROP TRIGGER refuse_last");
    EXPECT_EQ(made.error.has_value(), *c.trigger != '\0');
    EXPECT_EQ(file_size(), before);
    auto mark = db_->QueryRow("PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(mark) << mark.error().Text();
    EXPECT_EQ(mark->Int(0), 4);
    // The undone batch returns no rows, so there is none to update for the next commit.
    if (made.rows.empty()) continue;
    // A change to one row is enough: its commit finds the batch's pages still in the log, over the
    // mark, and copies them into the file.
    ASSERT_TRUE(db_->UpdateDownloadStatus(made.rows[0].ID, "resolving"));
    EXPECT_GT(file_size(), before);
  }
}

// A GID belongs to one download at a time. A clash is reported as kConstraint, the row that asked
// keeps its old GID, and the owner keeps its own.
TEST_F(DownloadsTest, UpdateDownloadGIDToATakenGidFailsAndChangesNothing) {
  int64_t a = MustCreate("https://example.com/a");
  int64_t b = MustCreate("https://example.com/b");
  ASSERT_TRUE(db_->UpdateDownloadGID(a, "g1"));
  ASSERT_TRUE(db_->UpdateDownloadGID(b, "g2"));

  auto r = db_->UpdateDownloadGID(b, "g1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), kConstraint)) << r.error().Text();
  EXPECT_EQ(MustGet(b).GID, "g2");
  auto owner = db_->GetDownloadByGID("g1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ID, a);
}

// Both "all" and an empty status mean no filter, and internal rows stay out of every case, even
// when their status matches.
TEST_F(DownloadsTest, ListDownloadsFiltersByStatusNewestFirst) {
  int64_t queued = MustCreate("https://example.com/q");
  int64_t active = MustCreate("https://example.com/a");
  int64_t done = MustCreate("https://example.com/d");
  // Gets the status "ALL" below, to show that only the lower-case word is special and any other
  // text is matched as it stands.
  int64_t literal = MustCreate("https://example.com/l");
  int64_t hidden = MustCreate("https://example.com/h");
  ASSERT_TRUE(db_->UpdateDownloadStatus(active, "active"));
  ASSERT_TRUE(db_->CompleteDownload(done, "/library/d"));
  ASSERT_TRUE(db_->UpdateDownloadStatus(literal, "ALL"));
  ASSERT_TRUE(db_->UpdateDownloadStatus(hidden, "active"));
  MustExec("UPDATE downloads SET internal = 1 WHERE id = ?", {hidden});
  // Creation order reversed against id order, so the list must sort by time.
  int day = 9;
  for (int64_t id : {queued, active, done, literal, hidden}) {
    MustExec("UPDATE downloads SET created_at = ? WHERE id = ?",
             {fmt::format("2025-01-0{} 10:00:00", day--), id});
  }

  // A limit of -1 means no limit. With limit 2 and offset 1 the list skips queued and gives active
  // and done; offset 4 is past the four visible rows and gives an empty list, not an error.
  struct Case {
    const char* status;
    int64_t limit;
    int64_t offset;
    std::vector<int64_t> want;
  } cases[] = {
      {"all", -1, 0, {queued, active, done, literal}},
      {"", -1, 0, {queued, active, done, literal}},
      {"ALL", -1, 0, {literal}},
      {"active", -1, 0, {active}},
      {"paused", -1, 0, {}},
      {"all", 2, 1, {active, done}},
      {"", 10, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("status \"{}\" limit {} offset {}", c.status, c.limit, c.offset));
    auto list = db_->ListDownloads(c.status, c.limit, c.offset);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(Ids(*list), c.want);
  }
}

// The sort key is matched exactly: "completed_at" sorts by completion, and the other keys tried,
// upper case included, fall back to creation.
TEST_F(DownloadsTest, GetDownloadsSortedOrdersByCompletionOrCreation) {
  int64_t a = MustCreate("https://example.com/a");
  int64_t b = MustCreate("https://example.com/b");
  int64_t never = MustCreate("https://example.com/c");
  int64_t d = MustCreate("https://example.com/d");
  // The last row created is the first one completed, at noon on the 4th, so the two orders differ.
  // The row with no completion time must come last when sorting by completion.
  struct Fix {
    int64_t id;
    const char* created;
    std::optional<std::string> completed;
  } fixes[] = {
      {a, "2025-01-01 00:00:00", "2025-01-05 00:00:00"},
      {b, "2025-01-02 00:00:00", "2025-01-06 00:00:00"},
      {never, "2025-01-03 00:00:00", std::nullopt},
      {d, "2025-01-04 00:00:00", "2025-01-04 12:00:00"},
  };
  for (const Fix& f : fixes) {
    MustExec("UPDATE downloads SET created_at = ?, completed_at = ? WHERE id = ?",
             {f.created, f.completed, f.id});
  }
  struct Case {
    const char* sort_key;
    std::vector<int64_t> want;
  } cases[] = {
      {"completed_at", {b, a, d, never}},
      {"created_at", {d, never, b, a}},
      {"COMPLETED_AT", {d, never, b, a}},
      {"", {d, never, b, a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort_key);
    auto list = db_->GetDownloadsSorted("", -1, 0, c.sort_key);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(Ids(*list), c.want);
  }
}

// The page written straight from the statement is the library's document of the records the
// list reader makes of the same page, whatever the status, order, limit and offset.
TEST_F(DownloadsTest, DownloadsJsonIsTheDocumentOfTheRecordsOfThePage) {
  const char* statuses[] = {"completed", "queued", "error", "completed", "ALL"};
  // Twelve rows over four creation days put three rows on each day, so pages also cross ties. File
  // names hold quotes, multi-byte letters and a control byte, which JSON text must escape or pass
  // through, and sizes reach 1 << 55, past 32 bits.
  for (int i = 0; i < 12; ++i) {
    const int64_t id = MustCreate(fmt::format("https://example.com/{}.zip", i), "http",
                                  i % 3 == 0 ? "ROMs/SNES" : "");
    MustExec(
        "UPDATE downloads SET status = ?, created_at = ?, completed_at = ?, filename = ?, "
        "total_bytes = ?, internal = ? WHERE id = ?",
        {statuses[i % 5], fmt::format("2025-01-0{} 10:00:00", 1 + i % 4),
         i % 2 == 0 ? std::optional<std::string>(fmt::format("2025-02-01 0{}:00:00", i % 7))
                    : std::nullopt,
         fmt::format("Jogo \"{}\" a\xc3\xa7\xc3\xa3o\x01.iso", i), int64_t{1} << (i * 5),
         i == 7 ? 1 : 0, id});
  }
  // The cases include a status no row has and an offset beyond the last row, so the empty page is
  // compared as well.
  struct Case {
    const char* status;
    int64_t limit;
    int64_t offset;
    const char* sort_key;
  } cases[] = {
      {"", 50, 0, ""},
      {"all", -1, 0, "created_at"},
      {"all", 3, 2, ""},
      {"completed", 15, 0, "completed_at"},
      {"", 100, 0, "completed_at"},
      {"ALL", 10, 0, ""},
      {"paused", 10, 0, ""},
      {"", 5, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("status \"{}\" limit {} offset {} sort \"{}\"", c.status, c.limit,
                             c.offset, c.sort_key));
    auto records = db_->GetDownloadsSorted(c.status, c.limit, c.offset, c.sort_key);
    ASSERT_TRUE(records) << records.error().Text();
    auto page = db_->DownloadsJson(c.status, c.limit, c.offset, c.sort_key);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(*page, DumpJson(Json(*records)));
  }
}

// With equal times the order needs a second key, or a row could appear on two pages and another on
// none. The id, highest first, has to settle it.
TEST_F(DownloadsTest, PagesOverRowsOfOneSecondGiveEveryRowOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(MustCreate(fmt::format("https://example.com/{}", i)));
  MustExec(
      "UPDATE downloads SET created_at = '2025-03-01 12:00:00', "
      "completed_at = '2025-03-02 12:00:00'");
  // Ids rise in the order of creation, so the reversed list is the expected order of tied rows.
  std::vector<int64_t> newest_first(ids.rbegin(), ids.rend());

  struct Case {
    const char* name;
    std::function<Result<std::vector<Download>>(int64_t offset)> page;
  } cases[] = {
      {"ListDownloads", [&](int64_t off) { return db_->ListDownloads("", 3, off); }},
      {"by creation", [&](int64_t off) { return db_->GetDownloadsSorted("", 3, off, "x"); }},
      {"by completion",
       [&](int64_t off) { return db_->GetDownloadsSorted("completed", 3, off, "completed_at"); }},
  };
  // Every row is completed so that the status filter of the last case still keeps all seven.
  MustExec("UPDATE downloads SET status = 'completed'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> seen;
    std::vector<size_t> sizes;
    // Offsets 0, 3, 6 and 9 over seven rows give pages of 3, 3, 1 and 0.
    for (int64_t offset = 0; offset <= 9; offset += 3) {
      auto page = c.page(offset);
      ASSERT_TRUE(page) << page.error().Text();
      sizes.push_back(page->size());
      for (int64_t id : Ids(*page)) seen.push_back(id);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1, 0}));
    EXPECT_EQ(seen, newest_first);
    EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), 7u);
  }
}

// A download counts as delivered only with both the flag and a manifest, so one flagged without a
// manifest is listed again.
TEST_F(DownloadsTest, ListUndeliveredCompletedWantsAManifestToo) {
  int64_t plain = MustCreate("https://example.com/plain");
  int64_t delivered = MustCreate("https://example.com/delivered");
  int64_t old_delivery = MustCreate("https://example.com/old");
  int64_t null_flag = MustCreate("https://example.com/null");
  int64_t running = MustCreate("https://example.com/running");
  int64_t hidden = MustCreate("https://example.com/hidden");
  // The running download is left out, so its status alone must keep it off the list.
  for (int64_t id : {plain, delivered, old_delivery, null_flag, hidden}) {
    ASSERT_TRUE(db_->CompleteDownload(id, "/library/x"));
  }
  ASSERT_TRUE(db_->UpdateDownloadStatus(running, "active"));
  ASSERT_TRUE(db_->MarkRomMDeliveredWithManifest(delivered, "/romm/x", R"({"files":[]})"));
  MustExec("UPDATE downloads SET romm_delivered = 1, romm_dest = '/romm/y' WHERE id = ?",
           {old_delivery});
  // A NULL flag must count as not delivered. In SQL a plain comparison with NULL is not true, so a
  // test for 0 by itself would lose this row.
  MustExec("UPDATE downloads SET romm_delivered = NULL WHERE id = ?", {null_flag});
  MustExec("UPDATE downloads SET internal = 1 WHERE id = ?", {hidden});

  auto list = db_->ListUndeliveredCompleted();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Ids(*list), (std::vector<int64_t>{plain, old_delivery, null_flag}));

  EXPECT_EQ(MustGet(delivered).RomMManifest, R"({"files":[]})");
}

// A row without a destination gives an empty text and success, while a missing row gives kNoRows,
// so the two can be told apart.
TEST_F(DownloadsTest, GetRomMDest) {
  int64_t id = MustCreate("https://example.com/a");
  auto empty = db_->GetRomMDest(id);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");

  ASSERT_TRUE(db_->MarkRomMDeliveredWithManifest(id, "/romm/snes/a.sfc", "{}"));
  auto dest = db_->GetRomMDest(id);
  ASSERT_TRUE(dest) << dest.error().Text();
  EXPECT_EQ(*dest, "/romm/snes/a.sfc");
  EXPECT_EQ(Scalar("SELECT romm_delivered FROM downloads WHERE id = ?", {id}), 1);

  auto missing = db_->GetRomMDest(id + 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsKind(missing.error(), kNoRows)) << missing.error().Text();
}

// Rows with no category are added to those really named Outros: one named plus two empty make 3.
// Internal rows are not counted, so roms is 2 and video has no entry at all.
TEST_F(DownloadsTest, CategoryCountsPutsRowsWithoutCategoryUnderOutros) {
  auto empty = db_->CategoryCounts();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  struct Fixture {
    const char* category;
    bool internal;
  } rows[] = {{"roms", false}, {"roms", false}, {"Outros", false}, {"", false},
              {"", false},     {"roms", true},  {"", true},        {"video", true}};
  for (const Fixture& r : rows) {
    int64_t id = MustCreate("https://example.com/x");
    ASSERT_TRUE(db_->UpdateDownloadMeta(id, "f", r.category, "", ""));
    if (r.internal) MustExec("UPDATE downloads SET internal = 1 WHERE id = ?", {id});
  }
  auto counts = db_->CategoryCounts();
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"roms", 2}, {"Outros", 3}}));
}

// The list is long enough to need several queries. The rows sit at positions 1, 500, 501 and 1001,
// at the edges of groups of 500, where a slip in splitting the list would lose one.
TEST_F(DownloadsTest, StatusByURLsAcrossBatches) {
  std::vector<std::string> urls;
  for (int i = 1; i <= 1001; ++i) urls.push_back(fmt::format("https://example.com/{}", i));
  // The URL at position 500 is also given at position 700, in the next batch.
  urls[699] = urls[499];

  auto add = [&](const std::string& url, const char* status) {
    int64_t id = MustCreate(url);
    EXPECT_TRUE(db_->UpdateDownloadStatus(id, status));
    return id;
  };
  add(urls[0], "active");
  add(urls[499], "error");
  add(urls[499], "completed");  // newer row of the same URL
  // Unlike the listings, this lookup reports internal rows too.
  int64_t internal = add(urls[500], "paused");
  MustExec("UPDATE downloads SET internal = 1 WHERE id = ?", {internal});
  add(urls[1000], "queued");
  add("https://example.com/not-asked", "active");

  auto got = db_->StatusByURLs(urls);
  ASSERT_TRUE(got) << got.error().Text();
  // Compared as a whole, so URLs without a row must be absent from the map rather than present
  // with an empty status.
  std::map<std::string, std::string> want = {
      {urls[0], "active"}, {urls[499], "completed"}, {urls[500], "paused"}, {urls[1000], "queued"}};
  EXPECT_EQ(*got, want);
}

// After Close the empty list still succeeds, which shows that it returns before using the
// connection; one URL is enough to make the call fail.
TEST_F(DownloadsTest, StatusByURLsOfAnEmptyListNeedsNoDatabase) {
  MustCreate("https://example.com/a");
  ASSERT_TRUE(db_->Close());
  auto empty = db_->StatusByURLs({});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  auto closed = db_->StatusByURLs({"https://example.com/a"});
  EXPECT_FALSE(closed);
}

// Gives two downloads the same set of dependent rows, so that deleting one can be checked for what
// it changes and for what it must leave to the other.
class DeleteDownloadTest : public DownloadsTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the inserts below use the handle.
    DownloadsTest::SetUp();
    target_ = MustCreate("https://example.com/target");
    other_ = MustCreate("https://example.com/other");
    for (int64_t id : {target_, other_}) {
      // One item is still downloading and the next is completed, because a deletion treats the two
      // statuses differently.
      MustExec("INSERT INTO wishlist (title, download_id, status) VALUES ('A', ?, 'downloading')",
               {id});
      MustExec("INSERT INTO wishlist (title, download_id, status) VALUES ('B', ?, 'completed')",
               {id});
      // The highest wishlist id is the completed item inserted just before, so the catalogue row
      // is tied to that one.
      MustExec(
          "INSERT INTO store_catalog (wishlist_id, title, scan_status, download_id) "
          "VALUES ((SELECT MAX(id) FROM wishlist), 'B', 'downloaded', ?)",
          {id});
      MustExec(
          "INSERT INTO torrent_files (download_id, index_n, path, size_bytes) "
          "VALUES (?, 1, 'a.bin', 10), (?, 2, 'b.bin', 20)",
          {id, id});
      MustExec(
          "INSERT INTO rom_assets (download_id, asset_type, source, path) "
          "VALUES (?, 'boxart', 'manual', '/art/a.png')",
          {id});
      MustExec("INSERT INTO rom_metadata (download_id) VALUES (?)", {id});
      MustExec("INSERT INTO smb_envios (download_id, arquivos) VALUES (?, '[]')", {id});
    }
  }

  // Rows pointing at `id`, one count per table that refers to downloads.
  std::vector<int64_t> Refs(int64_t id) {
    std::vector<int64_t> out;
    // The order of the tables fixes the order of the counts: a full set reads 2, 1, 2, 1, 1, 1.
    for (const char* table : {"wishlist", "store_catalog", "torrent_files", "rom_assets",
                              "rom_metadata", "smb_envios"}) {
      out.push_back(
          Scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE download_id = ?", table), {id}));
    }
    return out;
  }

  // Ordered by id, so the target's two items come first, then the other download's two.
  std::vector<std::string> WishlistStatuses() {
    auto rows = db_->Query("SELECT status FROM wishlist ORDER BY id");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }

  int64_t target_ = 0;
  int64_t other_ = 0;
};

TEST_F(DeleteDownloadTest, DetachesLinksAndRemovesDependentRows) {
  auto r = db_->DeleteDownload(target_);
  ASSERT_TRUE(r) << r.error().Text();

  auto gone = db_->GetDownload(target_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsKind(gone.error(), kNoRows));
  // Zero means either that a row was removed or that its link was set to NULL; the checks below
  // tell which for the wishlist and the catalogue.
  EXPECT_EQ(Refs(target_), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
  // The wanted items and the catalogue row stay, without their link.
  EXPECT_EQ(WishlistStatuses(),
            (std::vector<std::string>{"pending", "completed", "downloading", "completed"}));
  // The target's two items are still there with no link. The one that was downloading went back to
  // pending, so it can be fetched again, while the completed one kept its status.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wishlist WHERE download_id IS NULL"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM store_catalog WHERE download_id IS NULL "
                   "AND scan_status = 'downloaded'"),
            1);
  // Another download keeps everything.
  EXPECT_EQ(Refs(other_), (std::vector<int64_t>{2, 1, 2, 1, 1, 1}));

  // Ids are not handed out again.
  EXPECT_GT(MustCreate("https://example.com/next"), other_);
}

TEST_F(DeleteDownloadTest, AFailingStepRollsEverythingBack) {
  // The trigger refuses the removal of the download row itself, so any link or dependent row
  // already changed by then has to be restored.
  MustExec(
      "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON downloads "
      "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  auto r = db_->DeleteDownload(target_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("delete refused"), std::string::npos) << r.error().Text();

  EXPECT_TRUE(db_->GetDownload(target_));
  // The same counts as after the set-up, with the statuses below also unchanged: a half-done
  // deletion would show zeros here or a pending item there.
  EXPECT_EQ(Refs(target_), (std::vector<int64_t>{2, 1, 2, 1, 1, 1}));
  EXPECT_EQ(WishlistStatuses(),
            (std::vector<std::string>{"downloading", "completed", "downloading", "completed"}));
  // The handle is usable again after the rollback.
  MustExec("DROP TRIGGER refuse_delete");
  ASSERT_TRUE(db_->DeleteDownload(target_));
}

}  // namespace
}  // namespace moxel::db
