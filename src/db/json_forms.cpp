#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "db/download_columns.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace moxel::db {

void to_json(Json& j, const Download& d) {
  j = Json{
      {"ID", d.ID},
      {"GID", NullString(d.GID)},
      {"URL", d.URL},
      {"Filename", NullString(d.Filename)},
      {"SourceKind", NullString(d.SourceKind)},
      {"Category", NullString(d.Category)},
      {"Subdir", NullString(d.Subdir)},
      {"CategoryOverride", NullString(d.CategoryOverride)},
      {"Status", d.Status},
      {"TotalBytes", d.TotalBytes},
      {"CompletedBytes", d.CompletedBytes},
      {"DownloadSpeed", d.DownloadSpeed},
      {"Connections", d.Connections},
      {"DestPath", NullString(d.DestPath)},
      {"TempPath", NullString(d.TempPath)},
      {"ErrorMessage", NullString(d.ErrorMessage)},
      {"ImportManifest", NullString(d.ImportManifest)},
      {"RomMManifest", NullString(d.RomMManifest)},
      {"Internal", d.Internal},
      {"CreatedAt", FormatRfc3339(d.CreatedAt)},
      {"CompletedAt", NullTime(d.CompletedAt)},
  };
}

namespace {

// Pieces of a document written as text; each value follows its key.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // The separator, the key and its colon in one piece: a list writes twenty keys a row.
  template <size_t N>
  void Key(const char (&key)[N]) {
    char piece[N + 3];
    piece[0] = first_ ? '{' : ',';
    piece[1] = '"';
    std::memcpy(piece + 2, key, N - 1);
    piece[N + 1] = '"';
    piece[N + 2] = ':';
    out_.append(piece, sizeof piece);
    first_ = false;
  }
  void Int(int64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    out_.append(digits, end);
  }
  void Bool(bool value) {
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  // The library's own shortest round-trip form ("0.5", "1.0", "1e+20"); not finite: null.
  void Double(double value) {
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    char digits[64];
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof(digits), value);
    out_.append(digits, static_cast<size_t>(end - digits));
  }
  void Text(std::string_view value) { AppendJsonString(out_, value); }
  // The nullable wrappers of NullString, NullInt64 and NullTime, keys in the same sorted order.
  void NullText(std::optional<std::string_view> value) {
    Wrapped(value, "{\"String\":\"\",\"Valid\":false}",
            "{\"String\":", [this](std::string_view text) { Text(text); });
  }
  void NullText(const std::optional<std::string>& value) {
    NullText(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  void NullInt(const std::optional<int64_t>& value) {
    Wrapped(value, "{\"Int64\":0,\"Valid\":false}",
            "{\"Int64\":", [this](int64_t number) { Int(number); });
  }
  // Times are digits and separators only: nothing in them needs escaping.
  void Instant(Time value) {
    out_ += '"';
    AppendRfc3339(out_, value);
    out_ += '"';
  }
  void NullTime(const std::optional<Time>& value) {
    Wrapped(value, "{\"Time\":\"0001-01-01T00:00:00Z\",\"Valid\":false}",
            "{\"Time\":", [this](Time time) { Instant(time); });
  }
  // Instant and a valid NullTime of a time as the database stores it; false, with nothing
  // written, when the text does not read as a time.
  bool StoredInstant(std::string_view stored) {
    const size_t mark = out_.size();
    out_ += '"';
    if (!AppendDbTimeAsRfc3339(out_, stored)) {
      out_.resize(mark);
      return false;
    }
    out_ += '"';
    return true;
  }
  bool StoredNullTime(std::string_view stored) {
    const size_t mark = out_.size();
    Raw("{\"Time\":");
    if (!StoredInstant(stored)) {
      out_.resize(mark);
      return false;
    }
    Raw(",\"Valid\":true}");
    return true;
  }
  // A record's field, in the form its type takes.
  void Value(int64_t value) { Int(value); }
  void Value(bool value) { Bool(value); }
  void Value(const std::string& value) { Text(value); }
  void Value(const std::optional<std::string>& value) { NullText(value); }
  void Value(Time value) { Instant(value); }
  void Value(const std::optional<Time>& value) { NullTime(value); }
  void End() { out_ += first_ ? "{}" : "}"; }

 private:
  template <size_t N>
  void Raw(const char (&text)[N]) {
    out_.append(text, N - 1);
  }
  // A present value as {"<key>":<value>,"Valid":true}; an absent one as its whole fixed form.
  template <class T, size_t A, size_t K, class Write>
  void Wrapped(const std::optional<T>& value, const char (&absent)[A], const char (&key)[K],
               Write write) {
    if (!value) {
      Raw(absent);
      return;
    }
    Raw(key);
    write(*value);
    Raw(",\"Valid\":true}");
  }

  std::string& out_;
  bool first_ = true;
};

// One field of the download form: where the record keeps it and where a download query's row
// holds it.
template <class T>
struct DownloadField {
  T Download::*member;
  int column;
  std::string_view column_name;
};

namespace col = download_column;
using NullableTextField = DownloadField<std::optional<std::string>>;
using IntField = DownloadField<int64_t>;
constexpr IntField kID{&Download::ID, col::kID, "id"};
constexpr NullableTextField kGID{&Download::GID, col::kGID, "gid"};
constexpr DownloadField<std::string> kURL{&Download::URL, col::kURL, "url"};
constexpr NullableTextField kFilename{&Download::Filename, col::kFilename, "filename"};
constexpr NullableTextField kSourceKind{&Download::SourceKind, col::kSourceKind, "source_kind"};
constexpr NullableTextField kCategory{&Download::Category, col::kCategory, "category"};
constexpr NullableTextField kSubdir{&Download::Subdir, col::kSubdir, "subdir"};
constexpr NullableTextField kCategoryOverride{&Download::CategoryOverride, col::kCategoryOverride,
                                              "category_override"};
constexpr DownloadField<std::string> kStatus{&Download::Status, col::kStatus, "status"};
constexpr IntField kTotalBytes{&Download::TotalBytes, col::kTotalBytes, "total_bytes"};
constexpr IntField kCompletedBytes{&Download::CompletedBytes, col::kCompletedBytes,
                                   "completed_bytes"};
constexpr IntField kDownloadSpeed{&Download::DownloadSpeed, col::kDownloadSpeed, "download_speed"};
constexpr IntField kConnections{&Download::Connections, col::kConnections, "connections"};
constexpr NullableTextField kDestPath{&Download::DestPath, col::kDestPath, "dest_path"};
constexpr NullableTextField kTempPath{&Download::TempPath, col::kTempPath, "temp_path"};
constexpr NullableTextField kErrorMessage{&Download::ErrorMessage, col::kErrorMessage,
                                          "error_message"};
constexpr NullableTextField kImportManifest{&Download::ImportManifest, col::kImportManifest,
                                            "import_manifest"};
constexpr NullableTextField kRomMManifest{&Download::RomMManifest, col::kRomMManifest,
                                          "romm_manifest"};
constexpr DownloadField<bool> kInternal{&Download::Internal, col::kInternal, "internal"};
constexpr DownloadField<Time> kCreatedAt{&Download::CreatedAt, col::kCreatedAt, "created_at"};
constexpr DownloadField<std::optional<Time>> kCompletedAt{&Download::CompletedAt, col::kCompletedAt,
                                                          "completed_at"};

// The download form, its keys in the order a Json object keeps them (sorted by bytes), as to_json
// above names them. `row` writes each field's value from wherever it holds it.
template <class Source>
void WriteDownloadForm(TextWriter& w, const Source& row) {
  w.Key("Category");
  row.Write(w, kCategory);
  w.Key("CategoryOverride");
  row.Write(w, kCategoryOverride);
  w.Key("CompletedAt");
  row.Write(w, kCompletedAt);
  w.Key("CompletedBytes");
  row.Write(w, kCompletedBytes);
  w.Key("Connections");
  row.Write(w, kConnections);
  w.Key("CreatedAt");
  row.Write(w, kCreatedAt);
  w.Key("DestPath");
  row.Write(w, kDestPath);
  w.Key("DownloadSpeed");
  row.Write(w, kDownloadSpeed);
  w.Key("ErrorMessage");
  row.Write(w, kErrorMessage);
  w.Key("Filename");
  row.Write(w, kFilename);
  w.Key("GID");
  row.Write(w, kGID);
  w.Key("ID");
  row.Write(w, kID);
  w.Key("ImportManifest");
  row.Write(w, kImportManifest);
  w.Key("Internal");
  row.Write(w, kInternal);
  w.Key("RomMManifest");
  row.Write(w, kRomMManifest);
  w.Key("SourceKind");
  row.Write(w, kSourceKind);
  w.Key("Status");
  row.Write(w, kStatus);
  w.Key("Subdir");
  row.Write(w, kSubdir);
  w.Key("TempPath");
  row.Write(w, kTempPath);
  w.Key("TotalBytes");
  row.Write(w, kTotalBytes);
  w.Key("URL");
  row.Write(w, kURL);
  w.End();
}

// The fields as a record holds them.
class RecordSource {
 public:
  explicit RecordSource(const Download& d) : d_(d) {}
  template <class T>
  void Write(TextWriter& w, DownloadField<T> field) const {
    w.Value(d_.*field.member);
  }

 private:
  const Download& d_;
};

// The fields as the current row of a download query holds them, read as ReadDownload reads them.
// A time that cannot be read is kept as the error; what was written for it does not matter.
class ColumnSource {
 public:
  explicit ColumnSource(const Columns& row) : row_(row) {}

  void Write(TextWriter& w, NullableTextField field) const {
    const ColumnView v = row_.View(field.column);
    std::optional<std::string_view> text;
    std::string number;  // a number stored in a text column reads as its text
    if (v.type == SQLITE_TEXT) {
      text = v.text;
    } else if (v.type != SQLITE_NULL) {
      number = row_.Text(field.column);
      text = number;
    }
    w.NullText(text);
  }
  void Write(TextWriter& w, DownloadField<std::string> field) const {
    const ColumnView v = row_.View(field.column);
    if (v.type == SQLITE_TEXT) {
      w.Text(v.text);
    } else {
      w.Text(row_.Text(field.column));
    }
  }
  void Write(TextWriter& w, IntField field) const { w.Int(row_.Int(field.column)); }
  void Write(TextWriter& w, DownloadField<bool> field) const {
    w.Bool(!row_.IsNull(field.column) && row_.Int(field.column) == 1);
  }
  void Write(TextWriter& w, DownloadField<Time> field) const {
    // Stored times are text, written from their digits; anything else goes through the reader.
    const ColumnView v = row_.View(field.column);
    if (v.type == SQLITE_TEXT && w.StoredInstant(v.text)) return;
    auto t = row_.TimeAt(field.column, field.column_name);
    if (!t) Keep(t.error());
    w.Instant(t.value_or(ZeroTime()));
  }
  void Write(TextWriter& w, DownloadField<std::optional<Time>> field) const {
    const ColumnView v = row_.View(field.column);
    if (v.type == SQLITE_TEXT && w.StoredNullTime(v.text)) return;
    auto t = row_.NullableTime(field.column, field.column_name);
    if (!t) Keep(t.error());
    w.NullTime(t.value_or(std::nullopt));
  }

  Status Outcome() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void Keep(const Error& error) const {
    if (!error_) error_ = error;
  }
  const Columns& row_;
  mutable std::optional<Error> error_;
};

}  // namespace

void AppendDownloadJson(std::string& out, const Download& d) {
  TextWriter w(out);
  WriteDownloadForm(w, RecordSource(d));
}

Status AppendDownloadJson(std::string& out, const Columns& row) {
  TextWriter w(out);
  const ColumnSource source(row);
  WriteDownloadForm(w, source);
  return source.Outcome();
}

void AppendWishlistJson(std::string& out, const WishlistItem& item) {
  TextWriter w(out);
  w.Key("AddedAt");
  w.Instant(item.AddedAt);
  w.Key("CompletedAt");
  w.NullTime(item.CompletedAt);
  w.Key("Console");
  w.NullText(item.Console);
  w.Key("Cronologia");
  w.NullText(item.Cronologia);
  w.Key("DownloadID");
  w.NullInt(item.DownloadID);
  w.Key("ID");
  w.Int(item.ID);
  w.Key("NormalizedTitle");
  w.NullText(item.NormalizedTitle);
  w.Key("Status");
  w.Text(item.Status);
  w.Key("Title");
  w.Text(item.Title);
  w.End();
}

void AppendStoreItemJson(std::string& out, const StoreItem& item) {
  TextWriter w(out);
  w.Key("boxart_local");
  w.NullText(item.BoxartLocal);
  w.Key("boxart_url");
  w.NullText(item.BoxartURL);
  w.Key("console");
  w.NullText(item.Console);
  w.Key("console_display");
  w.NullText(item.ConsoleDisplay);
  w.Key("created_at");
  w.Instant(item.CreatedAt);
  w.Key("cronologia");
  w.NullText(item.Cronologia);
  w.Key("download_id");
  w.NullInt(item.DownloadID);
  w.Key("file_size_bytes");
  w.Int(item.FileSizeBytes);
  w.Key("filename_hint");
  w.NullText(item.FilenameHint);
  w.Key("id");
  w.Int(item.ID);
  w.Key("match_score");
  w.Double(item.MatchScore);
  w.Key("scan_error");
  w.NullText(item.ScanError);
  w.Key("scan_status");
  w.Text(item.ScanStatus);
  w.Key("scanned_at");
  w.NullTime(item.ScannedAt);
  w.Key("selected");
  w.Bool(item.Selected);
  w.Key("source_name");
  w.NullText(item.SourceName);
  w.Key("source_title");
  w.NullText(item.SourceTitle);
  w.Key("source_url");
  w.NullText(item.SourceURL);
  w.Key("title");
  w.Text(item.Title);
  w.Key("wishlist_id");
  w.Int(item.WishlistID);
  w.End();
}

void to_json(Json& j, const TorrentFile& f) {
  j = Json{{"DownloadID", f.DownloadID},
           {"IndexN", f.IndexN},
           {"Path", f.Path},
           {"SizeBytes", f.SizeBytes},
           {"Selected", f.Selected}};
}

void to_json(Json& j, const WishlistItem& w) {
  j = Json{{"ID", w.ID},
           {"Title", w.Title},
           {"Console", NullString(w.Console)},
           {"Cronologia", NullString(w.Cronologia)},
           {"DownloadID", NullInt64(w.DownloadID)},
           {"Status", w.Status},
           {"NormalizedTitle", NullString(w.NormalizedTitle)},
           {"AddedAt", FormatRfc3339(w.AddedAt)},
           {"CompletedAt", NullTime(w.CompletedAt)}};
}

void to_json(Json& j, const StoreItem& s) {
  j = Json{{"id", s.ID},
           {"wishlist_id", s.WishlistID},
           {"title", s.Title},
           {"console", NullString(s.Console)},
           {"console_display", NullString(s.ConsoleDisplay)},
           {"cronologia", NullString(s.Cronologia)},
           {"source_name", NullString(s.SourceName)},
           {"source_url", NullString(s.SourceURL)},
           {"source_title", NullString(s.SourceTitle)},
           {"match_score", s.MatchScore},
           {"file_size_bytes", s.FileSizeBytes},
           {"filename_hint", NullString(s.FilenameHint)},
           {"boxart_url", NullString(s.BoxartURL)},
           {"boxart_local", NullString(s.BoxartLocal)},
           {"scan_status", s.ScanStatus},
           {"scan_error", NullString(s.ScanError)},
           {"selected", s.Selected},
           {"download_id", NullInt64(s.DownloadID)},
           {"scanned_at", NullTime(s.ScannedAt)},
           {"created_at", FormatRfc3339(s.CreatedAt)}};
}

void to_json(Json& j, const StoreStats& s) {
  j = Json{{"total", s.Total},       {"scanned", s.Scanned},
           {"found", s.Found},       {"not_found", s.NotFound},
           {"errors", s.Errors},     {"downloaded", s.Downloaded},
           {"selected", s.Selected}, {"selected_size", s.SelectedSize},
           {"pending", s.Pending}};
}

void to_json(Json& j, const ConsoleStoreStats& s) {
  j = Json{{"console", s.Console},   {"console_display", s.ConsoleDisplay},
           {"total", s.Total},       {"found", s.Found},
           {"selected", s.Selected}, {"downloaded", s.Downloaded},
           {"size", s.Size}};
}

void to_json(Json& j, const SourceConfig& s) {
  j = Json{{"Name", s.Name},
           {"DisplayName", s.DisplayName},
           {"Enabled", s.Enabled},
           {"Priority", s.Priority},
           {"Notes", s.Notes}};
}

}  // namespace moxel::db
