/*
 * Turns one edit request into checked values, then a file move, then a row update. The three
 * fields are checked before anything is touched, and the row's stored values fill in what the
 * request leaves out. Only a completed row with a path reaches the disk: the main file goes first,
 * then its recorded path, then the box art and sidecar that follow it by name. A refused or failed
 * main move returns early, so the final metadata write never describes a move that did not happen.
 * Trouble with the art or sidecar is not reported to the client.
 */
#include "api/edit_endpoint.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/category_input.h"
#include "api/reply.h"
#include "api/settings_endpoints.h"
#include "api/settings_policy.h"
#include "assets/boxart_path.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"

namespace moxel::api {

namespace fs = std::filesystem;

namespace {

// Shared by three refusals: a name that is not plain, a folder DestDir will not give, and a path
// outside the library.
constexpr std::string_view kOutside = "new path must stay within VevedEruvu directory";

// A plain file name: no separator, NUL or control character, and not "." or "..".
bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned, or the bytes of accented UTF-8 letters could be negative and fail the 0x20
  // test.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The new name with the current file's extension unless it already ends with it.
std::string WithExtensionOf(const std::string& name, const fs::path& current) {
  const std::string ext = current.filename().extension().string();
  // For a current file "Game.sfc", "Beta" becomes "Beta.sfc" and "Beta.zip" becomes
  // "Beta.zip.sfc". Case is ignored, so "Beta.SFC" stays as typed.
  if (ext.empty() || LowerExtension(name) == LowerAscii(ext)) return name;
  return name + ext;
}

// Gives 0 for an error that carries no errno, which then matches neither EXDEV nor EEXIST.
int ErrnoIn(const Error& err) {
  const ErrnoCode* code = As<ErrnoCode>(err);
  return code == nullptr ? 0 : code->value;
}

// Moves one file to exactly `to`, across disks too.
Status MoveExactly(const fs::path& from, const fs::path& to, const FileOps& ops) {
  Status st = RenameNoReplace(from, to, ops);
  // Only EXDEV leads to the copy. Other errors, EEXIST included, go back unchanged so the caller
  // can pick the reply.
  if (st || ErrnoIn(st.error()) != EXDEV) return st;
  return RenameNoReplaceByCopy(from, to, ops);
}

// Made for one request; it borrows the handlers and owns nothing.
struct Editor {
  const Handlers& h;

  std::vector<fs::path> Roots() const {
    std::vector<fs::path> roots;
    for (const std::string& root : h.mgr.Dests().RaizesBiblioteca()) {
      if (!root.empty()) roots.emplace_back(root);
    }
    // The configured root is a fallback, used only when the manager lists no usable root.
    if (roots.empty()) roots.push_back(LibraryRoot(h.cfg));
    return roots;
  }

  // Strictly inside a root by its text, and its folder, links followed, inside that root's real
  // place: a linked folder inside the library that points out does not count.
  bool InsideLibrary(const fs::path& path) const {
    std::error_code ec;
    // The folder may not exist yet, because this check runs before MakeDirs; weakly_canonical
    // resolves the part that does exist. An error counts as outside.
    const fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return false;
    for (const fs::path& root : Roots()) {
      const std::string clean_root = CleanPath(root.string());
      const std::string text = CleanPath(path.string());
      // The added slash keeps "/lib2/x" from passing as part of "/lib".
      if (!text.starts_with(clean_root + "/") || !IsInside(clean_root, text)) continue;
      // The root may itself be a link, so it is resolved too before being compared with the
      // resolved folder. A root that fails here is skipped and the next one is tried.
      const fs::path real_root = fs::weakly_canonical(clean_root, ec);
      if (ec) continue;
      if (folder == real_root || IsInside(real_root, folder)) return true;
    }
    return false;
  }

  // Best effort for a companion file: the main file has already moved, so nothing here can fail
  // the request. The value of `what` goes into the log and also decides whether rom_assets is
  // updated.
  void MoveBeside(int64_t id, const fs::path& from, const fs::path& to, std::string_view what) {
    if (from == to) return;
    std::error_code ec;
    // A missing companion is normal and ends quietly. The status is that of the link itself, so a
    // dangling link still counts as present.
    if (!fs::exists(fs::symlink_status(from, ec))) return;
    if (!MakeDirs(to.parent_path(), 0755)) return;
    if (auto st = MoveExactly(from, to, h.file_ops); !st) {
      MOXEL_LOG("patch-download: move {} id={}: {}", what, id, st.error().Text());
      return;
    }
    if (what != "boxart") return;
    // Matching on the old path leaves alone an asset recorded somewhere else, such as a cover in
    // the cache.
    auto updated = h.db.Exec("UPDATE rom_assets SET path = ? WHERE download_id = ? AND path = ?",
                             {to.string(), id, from.string()});
    if (!updated) {
      MOXEL_LOG("patch-download: update boxart path id={}: {}", id, updated.error().Text());
    }
  }
};

}  // namespace

// The handler keeps a reference to `handlers`, which must outlive it.
Handler PatchDownload(const Handlers& handlers) {
  return [&handlers](Request& r, ResponseWriter& w) {
    Editor editor{.h = handlers};
    const auto id = ParseIDOrReply(r, w);
    if (!id) return;
    auto row = handlers.db.GetDownload(*id);
    if (!row) return WriteError(w, 404, "download not found");
    auto body = r.Body();
    if (!body) return WriteError(w, 400, "invalid JSON: " + body.error().Text());
    auto doc = ParseJson(*body);
    if (!doc) return WriteError(w, 400, "invalid JSON: " + doc.error().Text());
    if (!doc->is_object()) return WriteError(w, 400, "invalid JSON: not an object");
    // A missing field reads as empty, and empty means keep the stored value, so this request
    // cannot clear a field.
    auto filename = GetStringOr(*doc, "filename", "");
    auto category = GetStringOr(*doc, "category", "");
    auto subdir = GetStringOr(*doc, "subdir", "");
    if (!filename) return WriteError(w, 400, "invalid JSON: " + filename.error().Text());
    if (!category) return WriteError(w, 400, "invalid JSON: " + category.error().Text());
    if (!subdir) return WriteError(w, 400, "invalid JSON: " + subdir.error().Text());
    const std::string new_filename(TrimAscii(*filename));
    // Both become folders under the library when the download completes.
    if (!CheckCategoryInput(*category) || !CheckCategoryInput(*subdir)) {
      return WriteError(w, 400, kInvalidCategory);
    }
    if (!new_filename.empty() && !PlainFileName(new_filename)) return WriteError(w, 400, kOutside);

    const std::string old_name = row->Filename.value_or("");
    const std::string old_category = row->Category.value_or("");
    const std::string old_subdir = row->Subdir.value_or("");
    const bool name_changed = !new_filename.empty() && new_filename != old_name;
    const bool category_changed = !category->empty() && *category != old_category;
    const bool subdir_changed = !subdir->empty() && *subdir != old_subdir;
    const std::string name = name_changed ? new_filename : old_name;
    const std::string cat = category_changed ? *category : old_category;
    // With only a category sent, the subdir follows it: "ROMs/PSX" replaces both values of a row
    // filed under "ROMs/SNES". A changed subdir wins over the category.
    const std::string sub = subdir_changed ? *subdir : category_changed ? *category : old_subdir;

    const std::string dest = row->DestPath.value_or("");
    if (row->Status == "completed" && !dest.empty() &&
        (name_changed || category_changed || subdir_changed)) {
      const fs::path old_path(dest);
      // A request that only changes the folder keeps the name on disk, even where the row's name
      // differs from it.
      const std::string file_name =
          name_changed ? WithExtensionOf(name, old_path) : old_path.filename().string();
      fs::path folder = old_path.parent_path();
      if (category_changed || subdir_changed) {
        auto dir = handlers.mgr.Dests().DestDir(sub);
        if (!dir) return WriteError(w, 400, kOutside);
        folder = *dir;
      }
      const fs::path new_path = folder / file_name;
      // The row can change while the path does not: "Game.sfc" sent for a row named "Game" gives
      // the same file, so only the metadata is written.
      if (new_path != old_path) {
        // Checked before MakeDirs, so a refusal creates no folder. The name is tested again
        // because it may now come from the disk or carry an added extension.
        if (!PlainFileName(file_name) || !editor.InsideLibrary(new_path)) {
          return WriteError(w, 400, kOutside);
        }
        if (auto st = MakeDirs(folder, 0755); !st) {
          return WriteError(w, 500, "mkdir: " + st.error().Text());
        }
        // Never a check before the move: the move itself refuses a taken name.
        if (auto st = MoveExactly(old_path, new_path, handlers.file_ops); !st) {
          if (ErrnoIn(st.error()) == EEXIST) {
            return WriteError(w, 409, "a file with that name already exists");
          }
          return WriteError(w, 500, "rename: " + st.error().Text());
        }
        if (auto st = handlers.db.SetDestPath(*id, new_path.string()); !st) {
          MOXEL_LOG("patch-download: update dest_path id={}: {}", *id, st.error().Text());
        }
        editor.MoveBeside(*id, assets::BoxartFileFor(old_path), assets::BoxartFileFor(new_path),
                          "boxart");
        const auto sidecar = [](const fs::path& p) {
          return p.parent_path() / (p.stem().string() + ".json");
        };
        editor.MoveBeside(*id, sidecar(old_path), sidecar(new_path), "sidecar");
      }
    }
    // Runs for each accepted request, moved or not. Unchanged fields are written back with their
    // old values, and TempPath is passed through as it was.
    if (auto st = handlers.db.UpdateDownloadMeta(*id, name, cat, sub, row->TempPath.value_or(""));
        !st) {
      return WriteError(w, 500, st.error().Text());
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

}  // namespace moxel::api
