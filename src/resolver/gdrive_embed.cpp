/*
 * Two regular expressions, each compiled once on first use, pull the linked entries and the title
 * out of a page's HTML. Text is entity-decoded before it is trimmed. A page that matches nothing
 * gives an empty list or no title, not an error.
 */
#include "resolver/gdrive_embed.h"

#include <re2/re2.h>

#include "base/text.h"
#include "resolver/hosts.h"

namespace moxel::resolver {
namespace {

const RE2& EntryPattern() {
  // "." spans lines: the link and its title sit on different lines of the page.
  static const RE2 re(
      "(?s)<a href=\"https://" + RE2::QuoteMeta(kGDriveWebHost) +
      "/(file/d|drive/folders|drive/u/[0-9]+/folders)/([\\w-]{10,})[^\"]*\"[^>]*>.*?"
      "<div class=\"flip-entry-title\">([^<]*)</div>");
  return re;
}

const RE2& TitlePattern() {
  static const RE2 re("<title>([^<]*)</title>");
  return re;
}

}  // namespace

std::vector<gdriveEntry> parseGDriveFolder(std::string_view page) {
  std::vector<gdriveEntry> out;
  re2::StringPiece input(page.data(), page.size());
  std::string kind, id, title;
  // Each match consumes the input through its title's closing div, so the next search starts
  // behind it and page order is kept.
  while (RE2::FindAndConsume(&input, EntryPattern(), &kind, &id, &title)) {
    std::string name(TrimAscii(HtmlUnescape(title)));
    if (name.empty()) name = id;
    out.push_back({id, std::move(name), kind != "file/d", 0});
  }
  return out;
}

std::optional<std::string> gdriveTitle(std::string_view page) {
  std::string title;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), TitlePattern(), &title)) {
    return std::nullopt;
  }
  return std::string(TrimAscii(HtmlUnescape(title)));
}

}  // namespace moxel::resolver
