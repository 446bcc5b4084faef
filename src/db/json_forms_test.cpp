// Golden JSON forms of downloads and torrent files as the web interface reads
// them: every key, the nullable wrappers and UTC times, in any local time zone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/db_test_fixture.h"
#include "db/download_columns.h"
#include "db/list_statements.h"
#include "testing/scoped_env.h"

namespace moxel::db {
namespace {

// The zones each document is encoded under; the output must not change.
const std::optional<std::string> kZones[] = {std::nullopt, "<-03>3", "<+09>-9"};

// Encodes as the interface does and parses the text back.
template <class T>
Json RoundTrip(const T& value) {
  auto parsed = ParseJson(DumpJson(Json(value)));
  EXPECT_TRUE(parsed) << parsed.error().Text();
  return parsed ? *parsed : Json();
}

Json Golden(const char* text) { return Json::parse(text); }

class JsonFormsTest : public DbTest {};

TEST_F(JsonFormsTest, FreshDownload) {
  auto created = db_->CreateDownload("https://example.com/game.zip", "", "");
  ASSERT_TRUE(created) << created.error().Text();
  MustExec("UPDATE downloads SET created_at = '2025-03-01 12:34:56' WHERE id = ?", {created->ID});

  Json want = Golden(R"({
    "ID": 0,
    "GID": {"String": "", "Valid": false},
    "URL": "https://example.com/game.zip",
    "Filename": {"String": "", "Valid": false},
    "SourceKind": {"String": "", "Valid": false},
    "Category": {"String": "", "Valid": false},
    "Subdir": {"String": "", "Valid": false},
    "CategoryOverride": {"String": "", "Valid": false},
    "Status": "queued",
    "TotalBytes": 0,
    "CompletedBytes": 0,
    "DownloadSpeed": 0,
    "Connections": 0,
    "DestPath": {"String": "", "Valid": false},
    "TempPath": {"String": "", "Valid": false},
    "ErrorMessage": {"String": "", "Valid": false},
    "ImportManifest": {"String": "", "Valid": false},
    "RomMManifest": {"String": "", "Valid": false},
    "Internal": false,
    "CreatedAt": "2025-03-01T12:34:56Z",
    "CompletedAt": {"Time": "0001-01-01T00:00:00Z", "Valid": false}
  })");
  want["ID"] = created->ID;
  ASSERT_EQ(want.size(), 21u);

  for (const auto& zone : kZones) {
    SCOPED_TRACE(zone.value_or("inherited"));
    std::optional<moxel::testing::ScopedEnv> tz;
    if (zone) tz.emplace("TZ", *zone);
    auto d = db_->GetDownload(created->ID);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(RoundTrip(*d), want);
  }
}

TEST_F(JsonFormsTest, CompletedDownload) {
  auto created = db_->CreateDownload("magnet:?xt=urn:btih:abc", "torrent", "roms");
  ASSERT_TRUE(created) << created.error().Text();
  int64_t id = created->ID;
  ASSERT_TRUE(db_->UpdateDownloadGID(id, "2089b05ecca3d829"));
  ASSERT_TRUE(db_->UpdateDownloadMeta(id, "Game (USA).iso", "roms", "ps2", "/tmp/q/Game.iso"));
  ASSERT_TRUE(db_->UpdateDownloadProgress(id, 734003200, 734000000, 1048576, 12));
  ASSERT_TRUE(db_->CompleteDownload(id, "/library/ps2/Game (USA).iso"));
  ASSERT_TRUE(db_->SetImportManifest(id, R"({"files":[]})"));
  ASSERT_TRUE(db_->MarkRomMDeliveredWithManifest(id, "/romm/ps2", R"({"files":[1]})"));
  MustExec(
      "UPDATE downloads SET error_message = 'retried once', created_at = '2025-03-01 12:34:56', "
      "completed_at = '2025-03-01 23:05:09' WHERE id = ?",
      {id});

  Json want = Golden(R"({
    "ID": 0,
    "GID": {"String": "2089b05ecca3d829", "Valid": true},
    "URL": "magnet:?xt=urn:btih:abc",
    "Filename": {"String": "Game (USA).iso", "Valid": true},
    "SourceKind": {"String": "torrent", "Valid": true},
    "Category": {"String": "roms", "Valid": true},
    "Subdir": {"String": "ps2", "Valid": true},
    "CategoryOverride": {"String": "roms", "Valid": true},
    "Status": "completed",
    "TotalBytes": 734003200,
    "CompletedBytes": 734003200,
    "DownloadSpeed": 0,
    "Connections": 0,
    "DestPath": {"String": "/library/ps2/Game (USA).iso", "Valid": true},
    "TempPath": {"String": "/tmp/q/Game.iso", "Valid": true},
    "ErrorMessage": {"String": "retried once", "Valid": true},
    "ImportManifest": {"String": "{\"files\":[]}", "Valid": true},
    "RomMManifest": {"String": "{\"files\":[1]}", "Valid": true},
    "Internal": false,
    "CreatedAt": "2025-03-01T12:34:56Z",
    "CompletedAt": {"Time": "2025-03-01T23:05:09Z", "Valid": true}
  })");
  want["ID"] = id;
  ASSERT_EQ(want.size(), 21u);

  for (const auto& zone : kZones) {
    SCOPED_TRACE(zone.value_or("inherited"));
    std::optional<moxel::testing::ScopedEnv> tz;
    if (zone) tz.emplace("TZ", *zone);
    auto d = db_->GetDownload(id);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(RoundTrip(*d), want);
  }
}

TEST_F(JsonFormsTest, InvalidUtf8NameIsReplacedInsteadOfThrowing) {
  auto created = db_->CreateDownload("local:///srv/in/Jogo\xff.iso", "local", "");
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(db_->UpdateDownloadMeta(created->ID, "Jogo\xff.iso", "", "", ""));
  auto d = db_->GetDownload(created->ID);
  ASSERT_TRUE(d) << d.error().Text();
  // The stored bytes are kept as they are; only the wire form replaces them.
  EXPECT_EQ(d->Filename, "Jogo\xff.iso");

  Json got = RoundTrip(*d);
  EXPECT_EQ(got["Filename"], Golden(R"({"String": "Jogo\ufffd.iso", "Valid": true})"));
  EXPECT_EQ(got["URL"], "local:///srv/in/Jogo\xEF\xBF\xBD.iso");
}

TEST_F(JsonFormsTest, TorrentFiles) {
  auto created = db_->CreateDownload("torrent://upload", "torrent", "");
  ASSERT_TRUE(created) << created.error().Text();
  std::vector<TorrentFile> files(2);
  files[0].IndexN = 3;
  files[0].Path = "disc 1/Game.bin";
  files[0].SizeBytes = 734003200;
  files[0].Selected = true;
  files[1].IndexN = 4;
  files[1].Path = "disc 1/Game.cue";
  files[1].SizeBytes = 120;
  ASSERT_TRUE(db_->SetTorrentFiles(created->ID, files));

  Json want = Golden(R"([
    {"DownloadID": 0, "IndexN": 3, "Path": "disc 1/Game.bin", "SizeBytes": 734003200,
     "Selected": true},
    {"DownloadID": 0, "IndexN": 4, "Path": "disc 1/Game.cue", "SizeBytes": 120,
     "Selected": false}
  ])");
  for (Json& f : want) f["DownloadID"] = created->ID;

  for (const auto& zone : kZones) {
    SCOPED_TRACE(zone.value_or("inherited"));
    std::optional<moxel::testing::ScopedEnv> tz;
    if (zone) tz.emplace("TZ", *zone);
    auto files = db_->GetTorrentFiles(created->ID);
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_EQ(RoundTrip(*files), want);
  }
}

// Texts the direct writers must write as the library does: both states of a nullable field, and
// texts that need escaping or UTF-8 repair.
const std::optional<std::string> kTexts[] = {
    std::nullopt,
    "",
    "plain/ascii name.iso",
    "a\"quote\" and \\ back\\slash",
    "controls \x01\x1f\t\n\r\b\f and DEL \x7f",
    "a\xc3\xa7\xc3\xa3o \xe2\x80\x94 \xf0\x9f\x8e\xae",
    "broken \xff\xc3( \xe2\x82 \xed\xa0\x80 end\xc3",
    std::string("nul\0inside", 10),
};

// The direct writer of list replies against the library's dump of the same row: every key, both
// states of each nullable field, and texts that need escaping or UTF-8 repair.
TEST(DownloadTextTest, EqualsTheDumpOfTheDocument) {
  auto time = ParseDbTime("2025-03-01 12:34:56");
  ASSERT_TRUE(time);
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const std::optional<std::string>& text = kTexts[i];
    const std::optional<std::string>& other = kTexts[(i + 3) % std::size(kTexts)];
    Download d;
    d.ID = i % 2 == 0 ? static_cast<int64_t>(i) : std::numeric_limits<int64_t>::max();
    d.GID = text;
    d.URL = text.value_or("https://example.com/x");
    d.Filename = other;
    d.SourceKind = text;
    d.Category = other;
    d.Subdir = text;
    d.CategoryOverride = other;
    d.Status = other.value_or("queued");
    d.TotalBytes = -1;
    d.CompletedBytes = std::numeric_limits<int64_t>::min();
    d.DownloadSpeed = static_cast<int64_t>(i) * 1000;
    d.Connections = 0;
    d.DestPath = text;
    d.TempPath = other;
    d.ErrorMessage = text;
    d.ImportManifest = other;
    d.RomMManifest = text;
    d.Internal = i % 2 == 1;
    d.CreatedAt = *time;
    if (i % 3 != 0) d.CompletedAt = *time;
    std::string got;
    AppendDownloadJson(got, d);
    EXPECT_EQ(got, DumpJson(Json(d))) << "row " << i;
  }
}

// The form written straight from a query's columns against today's forms of the record the row
// reader makes of the same row: texts that need escaping or UTF-8 repair in every text column,
// 64-bit limits, numbers in text columns and texts in number columns, every reading of the
// internal flag, and times in each stored shape.
class DownloadColumnsTextTest : public DbTest {
 protected:
  // The column writer's form of the row, or its error.
  Result<std::string> FromColumns(int64_t id) {
    std::string out;
    Status written;
    auto read =
        db_->QueryEach(fmt::format("SELECT {} FROM downloads WHERE id = ?", kDownloadColumns), {id},
                       [&](const Columns& row) -> Status {
                         written = AppendDownloadJson(out, row);
                         return {};
                       });
    if (!read) return std::unexpected(read.error());
    if (!written) return std::unexpected(written.error());
    return out;
  }
};

TEST_F(DownloadColumnsTextTest, EqualsTheFormsOfTheRecord) {
  const Param numbers[] = {int64_t{0},
                           std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::min(),
                           -1,
                           "12abc",
                           2.5e3,
                           nullptr,
                           "not a number"};
  const Param internal[] = {0, 1, nullptr, 2, "1", -1};
  const Param created[] = {"2025-03-01 12:34:56", "2025-03-01T12:34:56Z", "2024-12-31 23:59:60",
                           "0001-01-01 00:00:00"};
  const Param completed[] = {nullptr, "2025-03-02 01:02:03", "2025-03-02T01:02:03Z"};
  const size_t rows = std::size(kTexts) + 2;
  for (size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE(i);
    auto text = [&](size_t shift) -> Param {
      // Past the texts: a whole number in a text column, then a real one.
      const size_t at = (i + shift) % rows;
      if (at == std::size(kTexts)) return int64_t{1234567};
      if (at == std::size(kTexts) + 1) return 12.75;
      return kTexts[at];
    };
    auto number = [&](size_t shift) { return numbers[(i + shift) % std::size(numbers)]; };
    auto id = db_->Insert(
        "INSERT INTO downloads (gid, url, filename, source_kind, category, subdir, "
        "category_override, status, total_bytes, completed_bytes, download_speed, connections, "
        "dest_path, temp_path, error_message, import_manifest, romm_manifest, internal, "
        "created_at, completed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {text(0),
         text(1).value.index() == 0 ? Param("https://example.com/x") : text(1),
         text(2),
         text(3),
         text(4),
         text(5),
         text(6),
         text(7).value.index() == 0 ? Param("queued") : text(7),
         number(0),
         number(1),
         number(2),
         number(3),
         text(8),
         text(9),
         text(10),
         text(11),
         text(12),
         internal[i % std::size(internal)],
         created[i % std::size(created)],
         completed[i % std::size(completed)]});
    ASSERT_TRUE(id) << id.error().Text();
    if (i % 4 == 1) MustExec("UPDATE downloads SET dest_path = x'00ff41' WHERE id = ?", {*id});

    auto record = db_->GetDownload(*id);
    ASSERT_TRUE(record) << record.error().Text();
    std::string today;
    AppendDownloadJson(today, *record);
    ASSERT_EQ(today, DumpJson(Json(*record)));
    auto got = FromColumns(*id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, today);
  }
}

TEST_F(DownloadColumnsTextTest, AnUnreadableTimeFailsAsTheRowReaderDoes) {
  const char* cases[][2] = {{"created_at", "yesterday"},
                            {"created_at", "2025-02-30 00:00:00"},
                            {"completed_at", "2025-03-01 24:00:00"}};
  for (const auto& [column, value] : cases) {
    SCOPED_TRACE(value);
    auto id = db_->Insert("INSERT INTO downloads (url) VALUES ('https://example.com/t')");
    ASSERT_TRUE(id);
    MustExec(fmt::format("UPDATE downloads SET {} = ? WHERE id = ?", column), {value, *id});
    auto record = db_->GetDownload(*id);
    ASSERT_FALSE(record);
    auto got = FromColumns(*id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), record.error().Text());
  }
}

// Stored times as the lists meet them: the form the database writes, the RFC 3339 form, and a
// leap second, which the clock carries into the next minute.
const char* const kStoredTimes[] = {"2025-03-01 12:34:56", "2025-03-01T12:34:56Z",
                                    "2016-12-31 23:59:60", "0001-01-01 00:00:00"};

// Each row of a list written by `append` straight from the statement's columns, one text a row.
template <class Each, class Append>
std::vector<std::string> RowTexts(Each each, Append append) {
  std::vector<std::string> texts;
  auto done = each([&](const Columns& row) -> Status {
    std::string text;
    if (auto st = append(text, row); !st) return st;
    texts.push_back(std::move(text));
    return {};
  });
  EXPECT_TRUE(done) << done.error().Text();
  return texts;
}

// The direct writer of the wishlist's list against the library's dump of the record read from the
// same row: every key, both states of each nullable field, texts that need escaping or UTF-8
// repair, and every stored time form.
TEST_F(JsonFormsTest, WishlistRowEqualsTheDumpOfItsRecord) {
  // The rows name downloads that do not exist: any id must come out as stored.
  MustExec("PRAGMA foreign_keys=OFF");
  const std::optional<int64_t> ids[] = {std::nullopt, 0, 7, std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min()};
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const std::optional<std::string>& text = kTexts[i];
    const std::optional<std::string>& other = kTexts[(i + 5) % std::size(kTexts)];
    MustExec(
        "INSERT INTO wishlist (title, console, cronologia, download_id, status, normalized_title, "
        "added_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {text.value_or("Chrono Trigger"), other, text, ids[i % std::size(ids)],
         other.value_or("pending"), other, kStoredTimes[i % std::size(kStoredTimes)],
         i % 3 == 0 ? std::nullopt
                    : std::optional<std::string>(kStoredTimes[(i + 1) % std::size(kStoredTimes)])});
  }
  auto records = db_->ListWishlistItems("", 100, 0);
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), std::size(kTexts));
  const auto texts =
      RowTexts([&](const auto& each) { return db_->EachWishlistItem("", 100, 0, each); },
               AppendWishlistRowJson);
  ASSERT_EQ(texts.size(), records->size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], DumpJson(Json((*records)[i]))) << "row " << i;
  }
}

TEST_F(JsonFormsTest, StoreRowEqualsTheDumpOfItsRecord) {
  MustExec("PRAGMA foreign_keys=OFF");
  // Scores as the library writes them: shortest round trip, a ".0" on whole numbers, exponents
  // past its fixed range. (SQLite keeps no NaN; infinities it keeps.)
  const double scores[] = {0.0,
                           -0.0,
                           1.0,
                           0.5,
                           0.1 + 0.2,
                           0.87654321,
                           1e-7,
                           123456789012345678.0,
                           1e300,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::infinity()};
  const size_t rows = std::max(std::size(kTexts), std::size(scores));
  for (size_t i = 0; i < rows; ++i) {
    const std::optional<std::string>& text = kTexts[i % std::size(kTexts)];
    const std::optional<std::string>& other = kTexts[(i + 3) % std::size(kTexts)];
    auto wish = db_->Insert("INSERT INTO wishlist (title, status) VALUES (?, 'pending')",
                            {fmt::format("wanted {}", i)});
    ASSERT_TRUE(wish) << wish.error().Text();
    MustExec(
        "INSERT INTO store_catalog (wishlist_id, title, console, console_display, cronologia, "
        "source_name, source_url, source_title, match_score, file_size_bytes, filename_hint, "
        "boxart_url, boxart_local, scan_status, scan_error, selected, download_id, scanned_at, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {*wish, fmt::format("{:02} {}", i, text.value_or("Super Metroid")), text, other, text,
         other, text, other, scores[i % std::size(scores)],
         i % 2 == 0 ? std::numeric_limits<int64_t>::min() : int64_t{4'000'000'123}, other, text,
         other, text.value_or("found"), other, static_cast<int64_t>(i % 3),
         i % 3 != 0 ? std::optional<int64_t>(static_cast<int64_t>(i) * 100) : std::nullopt,
         i % 2 != 0 ? std::optional<std::string>(kStoredTimes[i % std::size(kStoredTimes)])
                    : std::nullopt,
         kStoredTimes[(i + 1) % std::size(kStoredTimes)]});
  }
  const StoreListQuery all{};
  auto records = db_->ListStoreItems(all);
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), rows);
  const auto texts =
      RowTexts([&](const auto& each) { return db_->EachStoreItem(all, each); }, AppendStoreRowJson);
  ASSERT_EQ(texts.size(), records->size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], DumpJson(Json((*records)[i]))) << "row " << i;
  }
}

// A row whose stored time cannot be read fails the direct writer with the error the list of
// records gives, the first unreadable column as the row reader meets it.
TEST_F(JsonFormsTest, UnreadableRowFailsAsTheRecordListDoes) {
  auto wish = db_->Insert(
      "INSERT INTO wishlist (title, status, added_at, completed_at) "
      "VALUES ('Zelda', 'pending', '2025-03-01 12:34:56', 'not a time')");
  ASSERT_TRUE(wish) << wish.error().Text();
  // The reader takes scanned_at before created_at; the reply writes created_at first.
  MustExec(
      "INSERT INTO store_catalog (wishlist_id, title, scan_status, scanned_at, created_at) "
      "VALUES (?, 'Zelda', 'found', '2025-13-01 00:00:00', 'yesterday')",
      {*wish});
  struct Case {
    std::string name;
    std::function<Status()> direct;
    std::function<Status()> records;
  };
  const StoreListQuery all{};
  const Case cases[] = {
      {"wishlist",
       [&] {
         std::string out;
         return db_->EachWishlistItem(
             "", 10, 0, [&](const Columns& row) { return AppendWishlistRowJson(out, row); });
       },
       [&]() -> Status {
         auto r = db_->ListWishlistItems("", 10, 0);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"store",
       [&] {
         std::string out;
         return db_->EachStoreItem(
             all, [&](const Columns& row) { return AppendStoreRowJson(out, row); });
       },
       [&]() -> Status {
         auto r = db_->ListStoreItems(all);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status direct = c.direct();
    const Status records = c.records();
    ASSERT_FALSE(direct);
    ASSERT_FALSE(records);
    EXPECT_EQ(direct.error().Text(), records.error().Text());
    EXPECT_NE(direct.error().Text().find(c.name == "store" ? "scanned_at" : "completed_at"),
              std::string::npos)
        << direct.error().Text();
  }
}

}  // namespace
}  // namespace moxel::db
