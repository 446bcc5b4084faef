/*
 * Turns database records into their JSON forms. The to_json overloads build a Json object and are
 * found by the JSON library through the record's type. Downloads have a second route that appends
 * text directly to a string, from a record or from the current row of a query: both use one key
 * list, and a source object supplies the values. The two routes must give the same document, so a
 * field added to one needs adding to the other. The row route can fail on an unreadable time, and
 * its caller must then discard what was appended.
 */
#include "db/download_columns.h"
#include "db/json_text.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace moxel::db {

// Every key is present whether or not its value is. The order of the entries here has no effect on
// the output, unlike the order in WriteDownloadForm, which has to match the sorted one by hand.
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

// One field of the download form: where the record keeps it and where a download query's row
// holds it.
template <class T>
struct DownloadField {
  // Used by RecordSource; the column index below serves ColumnSource. One constant feeds both, so
  // the two cannot disagree about which field a key means.
  T Download::*member;
  int column;
  // Read for the time fields alone, where it lets the error name the column.
  std::string_view column_name;
};

namespace col = download_column;
using NullableTextField = DownloadField<std::optional<std::string>>;
using IntField = DownloadField<int64_t>;
// The type of each constant picks the Write overload in ColumnSource. The member pointer has to
// match that type or the line does not compile, but a wrong column index would compile and write
// another column's value.
constexpr IntField kID{&Download::ID, col::kID, "id"};
constexpr NullableTextField kGID{&Download::GID, col::kGID, "gid"};
constexpr DownloadField<std::string> kURL{&Download::URL, col::kURL, "url"};
constexpr NullableTextField kFilename{&Download::Filename, col::kFilename, "filename"};
constexpr NullableTextField kSourceKind{&Download::SourceKind, col::kSourceKind, "source_kind"};
constexpr NullableTextField kCategory{&Download::Category, col::kCategory, "category"};
constexpr NullableTextField kSubdir{&Download::Subdir, col::kSubdir, "subdir"};
constexpr NullableTextField kCategoryOverride{&Download::CategoryOverride, col::kCategoryOverride,
                                              "category_override"};
// A plain string, like the URL, so it goes through Text and not NullText.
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
  // Each key is followed by its one value. A new key has to go in at its byte-sorted place:
  // CompletedAt, CompletedBytes, Connections, CreatedAt, for example, since m sorts before n and o
  // before r. Out of place, the text would still parse but no longer equal the dump of the Json
  // object.
  w.Key<"Category">();
  row.Write(w, kCategory);
  w.Key<"CategoryOverride">();
  row.Write(w, kCategoryOverride);
  w.Key<"CompletedAt">();
  row.Write(w, kCompletedAt);
  w.Key<"CompletedBytes">();
  row.Write(w, kCompletedBytes);
  w.Key<"Connections">();
  row.Write(w, kConnections);
  w.Key<"CreatedAt">();
  row.Write(w, kCreatedAt);
  w.Key<"DestPath">();
  row.Write(w, kDestPath);
  w.Key<"DownloadSpeed">();
  row.Write(w, kDownloadSpeed);
  w.Key<"ErrorMessage">();
  row.Write(w, kErrorMessage);
  w.Key<"Filename">();
  row.Write(w, kFilename);
  w.Key<"GID">();
  row.Write(w, kGID);
  w.Key<"ID">();
  row.Write(w, kID);
  w.Key<"ImportManifest">();
  row.Write(w, kImportManifest);
  w.Key<"Internal">();
  row.Write(w, kInternal);
  w.Key<"RomMManifest">();
  row.Write(w, kRomMManifest);
  w.Key<"SourceKind">();
  row.Write(w, kSourceKind);
  w.Key<"Status">();
  row.Write(w, kStatus);
  w.Key<"Subdir">();
  row.Write(w, kSubdir);
  w.Key<"TempPath">();
  row.Write(w, kTempPath);
  w.Key<"TotalBytes">();
  row.Write(w, kTotalBytes);
  w.Key<"URL">();
  row.Write(w, kURL);
  w.End();
}

// The fields as a record holds them.
class RecordSource {
 public:
  explicit RecordSource(const Download& d) : d_(d) {}
  // One template serves all the fields, because the member's own type selects how the writer puts
  // the value. Nothing is converted from a column here, so this source has no failure to report.
  template <class T>
  void Write(TextWriter& w, DownloadField<T> field) const {
    w.Value(d_.*field.member);
  }

 private:
  // Held by reference, so the record has to outlive the source.
  const Download& d_;
};

// The fields as the current row of a download query holds them, read as ReadDownload reads them.
// A time that cannot be read is kept as the error; what was written for it does not matter.
class ColumnSource {
 public:
  explicit ColumnSource(const Columns& row) : row_(row) {}

  void Write(TextWriter& w, NullableTextField field) const { w.NullText(row_, field.column); }
  void Write(TextWriter& w, DownloadField<std::string> field) const { w.Text(row_, field.column); }
  void Write(TextWriter& w, IntField field) const { w.Int(row_.Int(field.column)); }
  // True only for a stored 1: NULL, 0 and 2 all give false. The NULL test comes first, so a NULL
  // is never read as a number.
  void Write(TextWriter& w, DownloadField<bool> field) const {
    w.Bool(!row_.IsNull(field.column) && row_.Int(field.column) == 1);
  }
  void Write(TextWriter& w, DownloadField<Time> field) const {
    // Writing goes on after a failure, since the form has no way to stop midway; the error waits
    // for Outcome.
    if (Status st = w.Instant(row_, field.column, field.column_name); !st) Keep(st.error());
  }
  // Unlike the creation time, a completion time may be NULL without being an error.
  void Write(TextWriter& w, DownloadField<std::optional<Time>> field) const {
    if (Status st = w.NullTime(row_, field.column, field.column_name); !st) Keep(st.error());
  }

  // Meaningful only after the whole form is written; asked earlier, it would report success for
  // times not yet read.
  Status Outcome() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  // The first error wins. CompletedAt is written before CreatedAt, so when both are unreadable the
  // one reported names completed_at.
  void Keep(const Error& error) const {
    if (!error_) error_ = error;
  }
  const Columns& row_;
  // Mutable because the form takes its source by const reference and the Write methods are const,
  // yet a failure has to be remembered.
  mutable std::optional<Error> error_;
};

}  // namespace

// Appends to out and leaves what it already holds, so a caller can build a list around several
// forms.
void AppendDownloadJson(std::string& out, const Download& d) {
  TextWriter w(out);
  WriteDownloadForm(w, RecordSource(d));
}

// On failure out already contains the text of the bad row, so the caller must drop it and not send
// a partial page.
Status AppendDownloadJson(std::string& out, const Columns& row) {
  TextWriter w(out);
  // Named, not a temporary as in the record overload, because its outcome is read after the form
  // is written.
  const ColumnSource source(row);
  WriteDownloadForm(w, source);
  return source.Outcome();
}

void to_json(Json& j, const TorrentFile& f) {
  j = Json{{"DownloadID", f.DownloadID},
           {"IndexN", f.IndexN},
           {"Path", f.Path},
           {"SizeBytes", f.SizeBytes},
           {"Selected", f.Selected}};
}

// The download link is optional, since an item can be waiting without one and loses it when its
// download is deleted.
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

// The keys are lower case with underscores, unlike those of downloads and wishlist items. Readers
// of the JSON match keys by exact spelling, so the two styles must not be mixed when a field is
// added.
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

// Plain counters with no nullable value, so each key carries a number even for an empty catalogue.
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
