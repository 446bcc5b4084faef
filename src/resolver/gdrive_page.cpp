/*
 * Reads entries out of the script data that Drive's folder page assigns to _DRIVE_ivd. The string
 * is cut from the page, freed of its JavaScript escapes, parsed as JSON, and its rows are
 * classified by the same rules as API items. A page without a usable list fails with the no-list
 * error, while a broken escape reports its own. The page title is read separately and does not
 * depend on the list.
 */
#include "resolver/gdrive_page.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "resolver/gdrive_embed.h"
#include "resolver/gdrive_fast.h"

namespace moxel::resolver {
namespace {

// The lazy group stops at the first quote followed by a semicolon, and (?s) lets the string run
// over line breaks.
const RE2& IvdPattern() {
  static const RE2 re("(?s)window\\['_DRIVE_ivd'\\]\\s*=\\s*'(.*?)';");
  return re;
}

Result<uint32_t> Hex(std::string_view digits) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Stopping early counts as failure, so "4G" is refused instead of reading as 4.
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return Fail(fmt::format(texts::kHexadecimalInvalido, digits));
  }
  return value;
}

// The code of a "\uHHHH" escape at text[pos], when it is one.
std::optional<uint32_t> UnitAt(std::string_view text, size_t pos) {
  // This only looks ahead, so a malformed escape gives nullopt here and is reported when the main
  // loop reaches it.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  auto v = Hex(text.substr(pos + 2, 4));
  if (!v) return std::nullopt;
  return *v;
}

std::string StringAt(const Json& row, size_t i) {
  // The index must lie inside the row; parseGDriveIVD checks for four cells before calling.
  return row[i].is_string() ? row[i].get<std::string>() : std::string();
}

}  // namespace

Result<std::string> unescapeJSString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return Fail(std::string(texts::kEscapeNoFim));
    char e = text[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x': {
        // i stands on the letter x, so two more characters must follow it.
        if (text.size() - i - 1 < 2) return Fail(std::string(texts::kEscapeXCurto));
        auto v = Hex(text.substr(i + 1, 2));
        if (!v) return std::unexpected(v.error());
        AppendUtf8(out, *v);
        i += 2;
        break;
      }
      case 'u': {
        if (text.size() - i - 1 < 4) return Fail(std::string(texts::kEscapeUCurto));
        auto v = Hex(text.substr(i + 1, 4));
        if (!v) return std::unexpected(v.error());
        // i now stands on the last digit, so a second escape would begin at i + 1.
        i += 4;
        uint32_t cp = *v;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          auto low = UnitAt(text, i + 1);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = (cp - 0xD800) * 0x400 + (*low - 0xDC00) + 0x10000;
            i += 6;
          }
        }
        AppendUtf8(out, cp);  // a surrogate left alone becomes U+FFFD
        break;
      }
      default:
        // An escaped quote, backslash or slash stands for itself, and so does any letter not
        // handled above.
        out.push_back(e);
    }
  }
  return out;
}

Result<std::vector<gdriveEntry>> parseGDriveIVD(std::string_view page) {
  std::string escaped;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), IvdPattern(), &escaped)) {
    return Fail(GDrivePageNoListError());
  }
  // The JavaScript layer has to come off first; escapes that belong to the JSON text are left for
  // ParseJson.
  auto text = unescapeJSString(escaped);
  if (!text) return std::unexpected(text.error());
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_array() || doc->empty()) return Fail(GDrivePageNoListError());
  const Json& first = (*doc)[0];
  // A null list means a level without entries, unlike a missing one, which is an error.
  if (first.is_null()) return std::vector<gdriveEntry>{};
  if (!first.is_array()) return Fail(GDrivePageNoListError());
  // All rows are checked before any is used, so one wrong row rejects the list instead of yielding
  // part of it.
  for (const Json& row : first) {
    if (!row.is_array()) return Fail(GDrivePageNoListError());
  }
  std::vector<gdriveEntry> out;
  for (const Json& row : first) {
    // Cells 0, 2 and 3 are read below, so a shorter row is skipped.
    if (row.size() < 4) continue;
    std::string id = StringAt(row, 0);
    if (id.empty()) continue;
    std::string mime = StringAt(row, 3);
    // The size starts at 0 and is filled in from cell 13, for files only, when the row reaches
    // that far.
    auto e = classifyGDriveItem(std::move(id), StringAt(row, 2), mime, "");
    if (!e) continue;
    if (!e->folder && row.size() >= 14) {
      const Json& size = row[13];
      // A size written as a digit string reads as that number too.
      if (size.is_number()) {
        e->size = gdriveSize(size.dump());
      } else if (size.is_string()) {
        e->size = gdriveSize(size.get<std::string>());
      }
    }
    out.push_back(std::move(*e));
  }
  return out;
}

std::string gdrivePageTitle(std::string_view page) {
  std::string name = gdriveTitle(page).value_or("");
  constexpr std::string_view kSuffix = "- Google Drive";
  if (name.ends_with(kSuffix)) {
    // "SNES - Google Drive" is cut to "SNES " and then trimmed to "SNES".
    name.resize(name.size() - kSuffix.size());
    name = std::string(TrimAscii(name));
  }
  return name;
}

}  // namespace moxel::resolver
