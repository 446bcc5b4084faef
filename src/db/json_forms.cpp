#include "db/json_text.h"
#include "db/records.h"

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

void AppendDownloadJson(std::string& out, const Download& d) {
  // The keys in the order a Json object keeps them (sorted by bytes), as to_json above names them.
  TextWriter w(out);
  w.Key<"Category">();
  w.NullText(d.Category);
  w.Key<"CategoryOverride">();
  w.NullText(d.CategoryOverride);
  w.Key<"CompletedAt">();
  w.NullTime(d.CompletedAt);
  w.Key<"CompletedBytes">();
  w.Int(d.CompletedBytes);
  w.Key<"Connections">();
  w.Int(d.Connections);
  w.Key<"CreatedAt">();
  w.Instant(d.CreatedAt);
  w.Key<"DestPath">();
  w.NullText(d.DestPath);
  w.Key<"DownloadSpeed">();
  w.Int(d.DownloadSpeed);
  w.Key<"ErrorMessage">();
  w.NullText(d.ErrorMessage);
  w.Key<"Filename">();
  w.NullText(d.Filename);
  w.Key<"GID">();
  w.NullText(d.GID);
  w.Key<"ID">();
  w.Int(d.ID);
  w.Key<"ImportManifest">();
  w.NullText(d.ImportManifest);
  w.Key<"Internal">();
  w.Bool(d.Internal);
  w.Key<"RomMManifest">();
  w.NullText(d.RomMManifest);
  w.Key<"SourceKind">();
  w.NullText(d.SourceKind);
  w.Key<"Status">();
  w.Text(d.Status);
  w.Key<"Subdir">();
  w.NullText(d.Subdir);
  w.Key<"TempPath">();
  w.NullText(d.TempPath);
  w.Key<"TotalBytes">();
  w.Int(d.TotalBytes);
  w.Key<"URL">();
  w.Text(d.URL);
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
