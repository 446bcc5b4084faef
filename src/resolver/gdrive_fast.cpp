/*
 * Builds the query text and address of a folder listing, decodes the JSON replies into plain
 * structs, and turns their items into entries. A request starts as a base query, may be narrowed
 * to a slice of creation times, and is then encoded into an address. On the way back, decoding
 * rejects wrong shapes, and classification drops items that cannot become entries. Nothing here
 * sends a request or keeps state between calls.
 */
#include "resolver/gdrive_fast.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/time.h"
#include "base/url.h"
#include "base/user_texts.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono;

// A string member; absent or null reads as "", another type fails.
Result<std::string> Text(const Json& obj, std::string_view name) {
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(fmt::format(texts::kJsonCampoNaoTexto, name));
  return v->get<std::string>();
}

Result<std::optional<gdriveShortcut>> Shortcut(const Json& obj) {
  const Json* v = Field(obj, "shortcutDetails");
  // The result has two layers: an error means a wrong shape, while an empty optional means the
  // item is simply not a shortcut.
  if (v == nullptr || v->is_null()) return std::optional<gdriveShortcut>();
  if (!v->is_object()) return Fail(std::string(texts::kJsonAtalhoNaoObjeto));
  auto target = Text(*v, "targetId");
  if (!target) return std::unexpected(target.error());
  auto mime = Text(*v, "targetMimeType");
  if (!mime) return std::unexpected(mime.error());
  return std::optional<gdriveShortcut>(gdriveShortcut{*target, *mime});
}

// A Drive query-language string literal.
std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Escaping both characters keeps the id from ending the literal early: a'b\c becomes
    // 'a\'b\\c'.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

// Text that is no whole number in range reads as 0, so an odd size does not cost the listing its
// item.
int64_t gdriveSize(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand. Refusing a
  // minus behind it keeps "+-1" from reading as -1.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow sets ec, and leftover characters leave end short of the text's end, so
  // 9223372036854775808 and 12a both give 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return value;
}

std::optional<gdriveEntry> classifyGDriveItem(std::string id, std::string name,
                                              std::string_view mime, std::string_view size_text) {
  // The folder type itself carries the Drive-made prefix, so it must be tested before the prefix
  // or folders would be dropped.
  if (mime == kGDriveFolderMime) return gdriveEntry{std::move(id), std::move(name), true, 0};
  if (mime.starts_with(kGDriveAppsPrefix)) return std::nullopt;
  return gdriveEntry{std::move(id), std::move(name), false, gdriveSize(size_text)};
}

std::optional<gdriveEntry> entry(const gdriveFastFile& file) {
  std::string id = file.ID;
  std::string_view mime = file.MimeType;
  // A shortcut without a target id keeps its own Drive-made type and is therefore left out by the
  // classification. Name and size come from the shortcut item in either case.
  if (file.ShortcutDetails && !file.ShortcutDetails->targetId.empty()) {
    id = file.ShortcutDetails->targetId;
    mime = file.ShortcutDetails->targetMimeType;
  }
  return classifyGDriveItem(std::move(id), file.Name, mime, file.Size);
}

Result<gdriveAPIFile> decodeGDriveAPIFile(const Json& doc) {
  if (!doc.is_object()) return Fail(std::string(texts::kJsonRespostaNaoObjeto));
  gdriveAPIFile out;
  // The pairs point into the result, so the loop fills its fields in place, and the first member
  // of a wrong type ends the decoding.
  for (auto [field, name] : {std::pair{&out.id, "id"}, std::pair{&out.name, "name"},
                             std::pair{&out.mimeType, "mimeType"}}) {
    auto v = Text(doc, name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto shortcut = Shortcut(doc);
  if (!shortcut) return std::unexpected(shortcut.error());
  out.shortcutDetails = std::move(*shortcut);
  return out;
}

Result<gdriveFastPageResp> decodeGDriveFastPage(const Json& doc) {
  if (!doc.is_object()) return Fail(std::string(texts::kJsonRespostaNaoObjeto));
  gdriveFastPageResp page;
  auto token = Text(doc, "nextPageToken");
  if (!token) return std::unexpected(token.error());
  page.NextPageToken = std::move(*token);
  const Json* files = Field(doc, "files");
  // A reply without a file list is an empty page, not an error, and it still carries the token
  // read above.
  if (files == nullptr || files->is_null()) return page;
  if (!files->is_array()) return Fail(std::string(texts::kJsonFilesNaoLista));
  for (const Json& f : *files) {
    if (!f.is_object()) return Fail(std::string(texts::kJsonItemFilesNaoObjeto));
    gdriveFastFile file;
    for (auto [field, name] :
         {std::pair{&file.ID, "id"}, std::pair{&file.Name, "name"},
          std::pair{&file.MimeType, "mimeType"}, std::pair{&file.CreatedTime, "createdTime"}}) {
      auto v = Text(f, name);
      if (!v) return std::unexpected(v.error());
      *field = std::move(*v);
    }
    // The API writes int64 values as text; a number is read the same way.
    if (const Json* size = Field(f, "size"); size != nullptr && size->is_number_integer()) {
      file.Size = size->dump();
    } else {
      // A number with a fraction, such as 1.5, also lands here, and Text then fails the whole
      // page.
      auto v = Text(f, "size");
      if (!v) return std::unexpected(v.error());
      file.Size = std::move(*v);
    }
    auto shortcut = Shortcut(f);
    if (!shortcut) return std::unexpected(shortcut.error());
    file.ShortcutDetails = std::move(*shortcut);
    page.Files.push_back(std::move(file));
  }
  return page;
}

std::string gdriveBaseQuery(std::string_view folder_id) {
  return QuoteLiteral(folder_id) + " in parents and trashed = false";
}

std::string gdriveSliceQuery(std::string_view base, const gdriveSlice& slice) {
  // The start is included and the end excluded, so neighbouring slices that share a bound neither
  // overlap nor leave a gap.
  return fmt::format("{} and createdTime >= '{}' and createdTime < '{}'", base,
                     FormatRfc3339Millis(slice.from), FormatRfc3339Millis(slice.to));
}

std::string gdriveFastQueryURL(std::string_view api_base, std::string_view key, std::string_view q,
                               std::string_view order, int page_size, std::string_view token) {
  // The order of the pairs does not matter here, because FormEncode sorts them by name.
  std::vector<std::pair<std::string, std::string>> params = {
      {"key", std::string(key)},
      {"q", std::string(q)},
      {"fields", std::string(kGDriveFastFields)},
      {"pageSize", std::to_string(page_size)},
      {"supportsAllDrives", "true"},
      {"includeItemsFromAllDrives", "true"},
  };
  if (!order.empty()) params.emplace_back("orderBy", std::string(order));
  if (!token.empty()) params.emplace_back("pageToken", std::string(token));
  return std::string(api_base) + "/files?" + FormEncode(std::move(params));
}

std::optional<GDriveTime> gdriveCreated(const std::vector<gdriveFastFile>& files, bool last) {
  if (files.empty()) return std::nullopt;
  // Only the chosen end of the list is parsed. It is the earliest or latest time only when the
  // files came ordered by creation time.
  auto t = ParseRfc3339(last ? files.back().CreatedTime : files.front().CreatedTime);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<gdriveSlice> splitSlice(GDriveTime from, GDriveTime to, int parts) {
  // This also keeps the division below from dividing by zero.
  if (parts <= 0) parts = 1;
  nanoseconds step = (to - from) / parts;
  // Query bounds are written in whole milliseconds, so narrower slices could get equal bounds and
  // match nothing. An empty or reversed range has a step below 1 ms too and comes back as one
  // slice.
  if (step < 1ms) return {gdriveSlice{from, to}};
  std::vector<gdriveSlice> out;
  out.reserve(static_cast<size_t>(parts));
  for (int i = 0; i < parts; ++i) {
    // The division drops a remainder, which the last slice takes up. For 10 s + 7 ns in 3 parts
    // the step is 3333333335 ns, and the last slice is 2 ns wider.
    out.push_back({from + i * step, i + 1 == parts ? to : from + (i + 1) * step});
  }
  return out;
}

}  // namespace moxel::resolver
