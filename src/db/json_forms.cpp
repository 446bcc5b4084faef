#include <charconv>
#include <cmath>
#include <string_view>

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

namespace {

// Pieces of a document written as text; each value follows its key.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void Key(std::string_view key) {
    out_.append(first_ ? "{\"" : ",\"", 2);
    first_ = false;
    out_ += key;
    out_.append("\":", 2);
  }
  void Int(int64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    out_.append(digits, end);
  }
  void Bool(bool value) { out_ += value ? "true" : "false"; }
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
  void NullText(const std::optional<std::string>& value) {
    out_ += "{\"String\":";
    Text(value ? std::string_view(*value) : std::string_view());
    out_ += ",\"Valid\":";
    Bool(value.has_value());
    out_ += '}';
  }
  void NullInt(const std::optional<int64_t>& value) {
    out_ += "{\"Int64\":";
    Int(value.value_or(0));
    out_ += ",\"Valid\":";
    Bool(value.has_value());
    out_ += '}';
  }
  // Times are digits and separators only: nothing in them needs escaping.
  void Instant(Time value) {
    out_ += '"';
    out_ += FormatRfc3339(value);
    out_ += '"';
  }
  void NullTime(const std::optional<Time>& value) {
    out_ += "{\"Time\":";
    Instant(value ? *value : ZeroTime());
    out_ += ",\"Valid\":";
    Bool(value.has_value());
    out_ += '}';
  }
  void End() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void AppendDownloadJson(std::string& out, const Download& d) {
  // The keys in the order a Json object keeps them (sorted by bytes), as to_json above names them.
  TextWriter w(out);
  w.Key("Category");
  w.NullText(d.Category);
  w.Key("CategoryOverride");
  w.NullText(d.CategoryOverride);
  w.Key("CompletedAt");
  w.NullTime(d.CompletedAt);
  w.Key("CompletedBytes");
  w.Int(d.CompletedBytes);
  w.Key("Connections");
  w.Int(d.Connections);
  w.Key("CreatedAt");
  w.Instant(d.CreatedAt);
  w.Key("DestPath");
  w.NullText(d.DestPath);
  w.Key("DownloadSpeed");
  w.Int(d.DownloadSpeed);
  w.Key("ErrorMessage");
  w.NullText(d.ErrorMessage);
  w.Key("Filename");
  w.NullText(d.Filename);
  w.Key("GID");
  w.NullText(d.GID);
  w.Key("ID");
  w.Int(d.ID);
  w.Key("ImportManifest");
  w.NullText(d.ImportManifest);
  w.Key("Internal");
  w.Bool(d.Internal);
  w.Key("RomMManifest");
  w.NullText(d.RomMManifest);
  w.Key("SourceKind");
  w.NullText(d.SourceKind);
  w.Key("Status");
  w.Text(d.Status);
  w.Key("Subdir");
  w.NullText(d.Subdir);
  w.Key("TempPath");
  w.NullText(d.TempPath);
  w.Key("TotalBytes");
  w.Int(d.TotalBytes);
  w.Key("URL");
  w.Text(d.URL);
  w.End();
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
