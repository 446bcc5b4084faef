/*
 * Turns a requested path into the real path of an .xlsx file inside one folder, or into an error
 * that says why not. The request is first checked as text, then again after links are resolved,
 * because either form alone can lead out of the folder. Both passes share RelInside.
 */
#include "wishlist/spreadsheet_path.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "base/unicode.h"
#include "wishlist/import.h"

namespace moxel::wishlist {
namespace {

namespace fs = std::filesystem;

// Lexical cleaning: "." and ".." elements and repeated or trailing slashes resolved, "." for
// nothing.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising keeps a trailing slash, so "a/b/" needs the loop; the size test spares the root
  // "/".
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Error Outside() { return Error(kOutsideFolder, std::string(kOutsideFolderText)); }

Error NotFound(std::string_view what) {
  return WrapText(Error(kSpreadsheetNotFound, std::string(kSpreadsheetNotFoundText)),
                  std::string(kSpreadsheetNotFoundText) + ": " + std::string(what));
}

bool IsXlsx(std::string_view path) { return LowerExtension(path) == ".xlsx"; }

}  // namespace

std::string SpreadsheetDir(std::string_view configured) {
  const std::string_view p = TrimSpace(configured);
  if (p.empty()) return "";
  const size_t slash = p.rfind('/');
  // The slash stays in the substring so that "/l.xlsx" gives "/" and not the "." of an empty path.
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

namespace detail {

Result<std::string> RelInside(const std::string& base, const std::string& target) {
  // The comparison goes by path elements: from /a/b, the target /a/bc becomes ../bc and is
  // refused, where a plain prefix test would let it through.
  const fs::path rel = fs::path(target).lexically_relative(base);
  const std::string r = rel.string();
  if (r.empty() || r == "." || rel.is_absolute()) return Fail(Outside());
  const auto first = *rel.begin();
  if (first == "..") return Fail(Outside());
  return r;
}

}  // namespace detail

Result<std::string> ResolveSpreadsheet(std::string_view allowed, std::string_view requested) {
  if (TrimSpace(allowed).empty()) return Fail(kImportDisabled, std::string(kImportDisabledText));
  const std::string req(TrimSpace(requested));
  if (!IsXlsx(req)) return Fail(Outside());

  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(allowed), ec);
  if (ec) return Fail(Outside());
  const std::string base = Clean(abs.string());
  const std::string target = Clean(req.starts_with("/") ? req : base + "/" + req);
  // This runs before the target is looked up on disk, so a path that is textually outside gets the
  // same error whether or not it exists.
  auto rel = detail::RelInside(base, target);
  if (!rel) return Fail(rel.error());

  // The base is resolved too; otherwise a folder reached through a link would never contain its
  // own files.
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) return Fail(NotFound(*rel));
  const fs::path real_target = fs::canonical(fs::path(base) / *rel, ec);
  if (ec) return Fail(NotFound(*rel));
  auto rel2 = detail::RelInside(real_base.string(), real_target.string());
  if (!rel2) return Fail(rel2.error());
  // A link inside the folder may lead to another kind of file.
  if (!IsXlsx(*rel2)) return Fail(Outside());

  const fs::path result = real_base / *rel2;
  if (!fs::is_regular_file(result, ec)) return Fail(NotFound(*rel));
  return result.string();
}

}  // namespace moxel::wishlist
