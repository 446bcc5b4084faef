/*
 * Brings a file or a PS3 game folder from the home folder into the library, and lists what a
 * folder there has to offer. Import and scan both resolve links first, compare the result with the
 * resolved home folder, and classify the entry by a routing name that may differ from its file
 * name. An import then runs in a fixed order: checks, copy or move, optional unpacking, database
 * row, event, follow-ups; a refused entry therefore adds no row. The scan changes nothing on disk
 * and hides names found in the library, taken from a timed cache that has its own mutex.
 */
#include "queue/local_import.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "assets/title.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "fileprofile/fileprofile.h"
#include "importer/copy.h"
#include "importer/manifest.h"
#include "importer/manifest_json.h"
#include "importer/paths.h"
#include "queue/manager.h"
#include "queue/zip_rom.h"
#include "router/router.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

// A folder is imported only when the override equals this text exactly; the scan falls back on it
// for a folder whose detection names no category.
constexpr std::string_view kPS3Category = "ROMs/PS3";
constexpr std::string_view kPS3Complete = texts::kEstruturaPs3Confirmada;
constexpr std::string_view kPS3Incomplete = texts::kDiretorioIncompletoPs3;
constexpr std::string_view kConfirmCategory =
    "confirmar categoria; PS3 e PS Vita aceitam este formato";
// Console packages, licences and Switch executables are offered by the scan although no category
// routes them by extension alone.
constexpr std::array<std::string_view, 5> kExtraScanExtensions = {".nca", ".nso", ".pkg", ".rap",
                                                                  ".rif"};

// Lexically cleaned and absolute, without a trailing separator.
fs::path CleanPath(std::string_view text) {
  // A relative path is taken from the working directory; if that cannot be determined, the text is
  // used as given.
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(text), ec);
  if (ec) path = fs::path(text);
  // "/home/u/a/../b/" becomes "/home/u/b/" and then, without the empty last component,
  // "/home/u/b". The root "/" has no relative part and is kept. Links are not looked at here, so
  // ".." is removed by text alone.
  path = path.lexically_normal();
  if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// The scan and the import name the folder they could not resolve as "open <folder>: <cause>".
Result<fs::path> OpenedRealPath(const fs::path& path) {
  return RealPath(path, fmt::format("open {}", path.string()));
}

// "path not allowed: …" or "directory not allowed: …", naming the path as the user gave it.
Error Refusal(std::string_view what, const fs::path& shown, const std::optional<fs::path>& home) {
  // Callers pass the home folder as HOME spells it, not the resolved one, so the message shows a
  // path the user recognises.
  if (!home)
    return Error(fmt::format("{} not allowed: {} (home folder unknown)", what, shown.string()));
  return Error(
      fmt::format("{} not allowed: {} (must be inside {})", what, shown.string(), home->string()));
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

OrderedJson ScanEntryJson(const ScanEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["size"] = entry.size;
  out["entry_type"] = entry.entry_type;
  out["category"] = entry.category;
  out["origin"] = entry.origin;
  out["reason"] = entry.reason;
  out["valid"] = entry.valid;
  // Set before the loop: a key created only inside it would be absent for an entry without
  // validations.
  out["pending_validations"] = OrderedJson::array();
  for (const std::string& text : entry.pending_validations) {
    out["pending_validations"].push_back(text);
  }
  return out;
}

std::optional<fs::path> HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return CleanPath(home);
}

std::string ExpandHome(std::string_view path, const fs::path& home) {
  // The result is not confined to `home`: "~/../x" lands beside it once cleaned, so callers check
  // containment afterwards.
  if (!path.starts_with("~/")) return std::string(path);
  return (home / std::string(path.substr(2))).string();
}

bool ValidImportForCategory(std::string_view override_category, std::string_view category,
                            std::string_view routing_name, int64_t size) {
  // With an override the routed category plays no part in the decision. The two rules can differ
  // for the same file: "Sonic.bin" passes with the override ROMs/Genesis but not when merely
  // routed there.
  if (!override_category.empty()) {
    return fileprofile::ValidImportExplicit(override_category, routing_name, false, size);
  }
  return fileprofile::ValidImport(category, routing_name, false, size);
}

bool ScannedExtension(std::string_view lower_extension) {
  // Built once, on the first call. The profile's extensions are lowered here but the argument is
  // not, so ".SFC" is not found; callers lower it first.
  static const std::set<std::string, std::less<>> kAll = [] {
    std::set<std::string, std::less<>> all;
    for (const std::string& ext : fileprofile::AllExtensions()) {
      std::string lower = ext;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      all.insert(std::move(lower));
    }
    for (std::string_view ext : kExtraScanExtensions) all.emplace(ext);
    return all;
  }();
  return kAll.contains(lower_extension);
}

namespace {

// Types are read without following links, so a link to a folder is recorded by its name and not
// entered. An error ends the walk of this folder only and keeps the names gathered so far.
void AddNamesBelow(const fs::path& dir, std::set<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      AddNamesBelow(it->path(), names);
    } else {
      names.insert(it->path().filename().string());
    }
  }
}

}  // namespace

// Bare names go into one set, so equal names in different folders or roots count once and their
// location is lost.
std::set<std::string> NamesUnder(const std::vector<std::string>& roots) {
  std::set<std::string> names;
  for (const std::string& root : roots) AddNamesBelow(root, names);
  return names;
}

Result<db::Download> Manager::ImportLocal(const Context&, const std::string& source,
                                          const std::string& category_override,
                                          const std::string& operation) {
  const std::optional<fs::path> home = HomeFolder();
  // Cleaned even when there is no home folder, because the refusal below names the path. From here
  // on `path` is the user's spelling, for messages and the URL, while `real` is what gets checked
  // and copied.
  const fs::path path = CleanPath(ExpandHome(source, home.value_or(fs::path())));
  if (!home) return Fail(Refusal("path", path, home));
  // The home folder may itself be a link. Comparing a resolved entry with an unresolved home would
  // then refuse everything inside it.
  auto home_real = OpenedRealPath(*home);
  if (!home_real) return Fail(Refusal("path", path, home));
  // The entry's folder is resolved, the entry itself is not: "~/link/x" is judged where the link
  // leads, and a link as the entry is refused below.
  const bool named = path.has_relative_path();
  // The root folder has no entry name to split off, so it is resolved whole.
  auto parent_real = OpenedRealPath(named ? path.parent_path() : path);
  if (!parent_real) {
    // The parent could not be resolved, so only the spelling can be compared: inside the home
    // folder the entry is reported as missing, elsewhere as not allowed.
    if (importer::AllowedPath(*home, path)) {
      return Fail(fmt::format("entry not found: {}", path.string()));
    }
    return Fail(Refusal("path", path, home));
  }
  const fs::path real = named ? *parent_real / path.filename() : *parent_real;
  if (!importer::AllowedPath(*home_real, real)) return Fail(Refusal("path", path, home));

  struct stat st {};
  // lstat describes a link itself rather than its target; with stat the link check below would
  // never match.
  if (::lstat(real.c_str(), &st) != 0) {
    return Fail(fmt::format("entry not found: {}", path.string()));
  }
  if (S_ISLNK(st.st_mode)) return Fail("symlink imports are not allowed");
  const bool folder = S_ISDIR(st.st_mode);
  const std::string base = real.filename().string();
  // `base` names the file in the library, `routing` only decides category and validity. For a file
  // the two can differ, as when a zip is judged by what it holds.
  const std::string routing = folder ? base : ZipRoutingName(real);

  // The override becomes a folder below the library: checked before anything is created.
  if (!category_override.empty() && !ValidCategoryPath(category_override)) {
    return Fail(fmt::format("invalid category override: {}", category_override));
  }
  const std::string url = "local://" + path.string();
  std::string category = router::Route(routing, url, category_override).category;

  if (folder) {
    // The override is compared, not the routed category, so a folder given with no override or
    // with ROMs/PS2 is refused even if it is a complete dump.
    if (category_override != kPS3Category) {
      return Fail("PS3 game directories require category_override ROMs/PS3");
    }
    if (!importer::IsPS3GameDirectory(real)) {
      return Fail("incomplete PS3 directory: expected PS3_GAME/PARAM.SFO and PS3_GAME/USRDIR");
    }
    category = kPS3Category;
  } else {
    // Taken from the routing name, so a zip that routes as a disc image needs the same
    // confirmation as the image itself.
    const std::string ext = LowerExtension(routing);
    if ((ext == ".iso" || ext == ".pkg") && category_override.empty()) {
      return Fail(fmt::format("entry rejected: {} is ambiguous; confirm category_override",
                              UpperAscii(ext)));
    }
    if (!ValidImportForCategory(category_override, category, routing, st.st_size)) {
      return Fail(fmt::format("entry rejected: {}", fileprofile::Detect(routing, false).Reason));
    }
  }

  // The category's folder is created only after the entry has passed its checks, so a rejected
  // entry leaves no empty folder behind.
  auto dir = destinations_.DestDir(category);
  if (!dir) return Fail(dir.error());
  if (auto made = MakeDirs(*dir, 0755); !made) {
    return FailWrap(made.error(), "create dir");
  }
  fs::path target = fs::path(*dir) / base;

  // Empty means copy. The comparison is case-sensitive, so "Copy" is refused.
  const std::string op = operation.empty() ? std::string("copy") : operation;
  // A placeholder: either branch below replaces it, or the function returns.
  Result<importer::Manifest> manifest = Fail("");
  if (op == "copy") {
    manifest = importer::CopyAtomic(real, target, deps_.file_ops);
  } else if (op == "move") {
    manifest = importer::MoveAfterCopy(real, target, deps_.file_ops);
  } else {
    return Fail(fmt::format("invalid import operation {}: use copy or move", QuoteText(operation)));
  }
  if (!manifest) return FailWrap(manifest.error(), fmt::format("{} entry", op));

  std::string title_base = base;
  if (!folder && LowerExtension(target.filename().string()) == ".zip" &&
      UnzipsInLibrary(category)) {
    // Unpacking is optional: if it fails, the zip stays in the library as the imported entry, with
    // the manifest made by the copy. On success target, title and manifest all switch to the
    // extracted file.
    auto extracted = ExtractZipROM(target, deps_.file_ops);
    if (extracted) {
      // ExtractZipROM synced the file and its folder before naming it.
      if (auto removed = deps_.file_ops.remove(target); !removed) {
        MOXEL_LOG("import: remove zip {}: {}", target.string(), removed.error().Text());
      }
      target = *extracted;
      title_base = target.filename().string();
      // The manifest from the copy describes the zip, so a new one is built for the file that
      // stays. A failure here is only logged further down.
      manifest = importer::BuildManifest(target);
    } else {
      MOXEL_LOG("import: extract zip {}: {}", target.string(), extracted.error().Text());
    }
  }
  // Cleaning can leave nothing; the uncleaned name then serves as the title.
  std::string title = assets::CleanTitle(title_base);
  if (title.empty()) title = title_base;

  // The override is passed as the user gave it, empty included; the category actually used goes in
  // with the metadata below.
  auto row = db_.CreateDownload(url, "local", category_override);
  if (!row) return Fail(row.error());
  const int64_t id = row->ID;
  // The file is in the library already: these writes are best effort, the row read back below
  // says what stuck.
  (void)db_.UpdateDownloadMeta(id, title, category, category, "");
  (void)db_.CompleteDownload(id, target.string());
  if (manifest) {
    (void)db_.SetImportManifest(id, importer::ManifestJSON(*manifest));
  } else {
    MOXEL_LOG("import: manifest of download {}: {}", id, manifest.error().Text());
  }

  (void)Followup([this, id, title] { followups_->CheckWishlistMatch(id, title); });
  // Sent after the row has been written, so a listener that looks up the id finds the stored path
  // and title.
  Emit(Event{
      .type = "completed",
      .download_id = id,
      .data = Json{{"dest_path", target.string()}, {"category", category}, {"filename", title}}});
  // Judged by `title_base`, which is the inner file's name after unpacking. A PS3 folder is not a
  // regular file and so goes to RomM directly, even with box art on.
  const bool enrich =
      config_.FetchBoxartOn() && category.starts_with("ROMs/") &&
      fileprofile::Detect(title_base, folder).Type == fileprofile::EntryType::RegularFile;
  // The lambdas hold copies, since the locals may be gone when a follow-up runs. Their results are
  // dropped: the import has already succeeded.
  if (enrich) {
    (void)Followup(
        [this, id, target, category, title] { followups_->Enrich(id, target, category, title); });
  } else {
    (void)Followup([this, id, target, category] { romm_->Deliver(id, target, category); });
  }
  return db_.GetDownload(id);
}

// The lock is held during the walk, so scans arriving together wait for one walk instead of each
// starting their own. The shared pointer keeps a caller's set alive when a later call replaces it.
std::shared_ptr<const std::set<std::string>> Manager::ImportedNames() {
  std::lock_guard lock(imported_mu_);
  // Read before the walk, so the age counts from its start. With a 30 s limit, a set 29 s old is
  // reused and one 31 s old is rebuilt.
  const auto now = deps_.clock();
  if (imported_ && now - imported_at_ < deps_.timing.import_cache) return imported_;
  imported_ =
      std::make_shared<const std::set<std::string>>(NamesUnder(destinations_.RaizesBiblioteca()));
  imported_at_ = now;
  return imported_;
}

Result<std::vector<ScanEntry>> Manager::ScanDir(const std::string& dir) {
  const std::optional<fs::path> home = HomeFolder();
  const fs::path folder = CleanPath(ExpandHome(dir, home.value_or(fs::path())));
  if (!home) return Fail(Refusal("directory", folder, home));
  auto home_real = OpenedRealPath(*home);
  if (!home_real) return Fail(Refusal("directory", folder, home));
  // Unlike an import, the scan resolves the last component too: a link to a folder is accepted if
  // it leads inside the home folder.
  auto real = OpenedRealPath(folder);
  if (!real) {
    if (importer::AllowedPath(*home, folder)) return Fail(real.error());
    return Fail(Refusal("directory", folder, home));
  }
  if (!importer::AllowedPath(*home_real, *real)) return Fail(Refusal("directory", folder, home));

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(*real, ec);
  if (ec) return Fail(ErrnoError(fmt::format("open {}", folder.string()), ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(ErrnoError(fmt::format("read {}", folder.string()), ec.value()));
    names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the listing repeatable, with upper-case names
  // before lower-case ones.
  std::sort(names.begin(), names.end());

  const auto imported = ImportedNames();
  std::vector<ScanEntry> entries;
  for (const std::string& name : names) {
    const fs::path entry_real = *real / name;
    struct stat st {};
    // An entry that cannot be read is not dropped: it counts as a file of size 0 and is listed if
    // its extension is known.
    const bool stated = ::lstat(entry_real.c_str(), &st) == 0;
    const bool is_folder = stated && S_ISDIR(st.st_mode);
    const std::string ext = LowerExtension(name);
    // The extension filter applies to files only. A folder passes whatever its name, and its
    // validity is decided further down.
    if (!is_folder && !ScannedExtension(ext)) continue;
    if (imported->contains(name)) continue;

    const std::string routing = is_folder ? name : ZipRoutingName(entry_real);
    const fileprofile::Detection detected = fileprofile::Detect(routing, is_folder);
    const std::string shown = (folder / name).string();
    const std::string routed = router::Route(routing, "local://" + shown, "").category;
    // Detection's category wins; the router's is used only when detection names none.
    ScanEntry entry{
        .name = name,
        .path = shown,
        .size = stated ? static_cast<int64_t>(st.st_size) : 0,
        .entry_type = std::string(fileprofile::Text(detected.Type)),
        .category = detected.Category.empty() ? routed : detected.Category,
        .origin = detected.Label,
        .reason = detected.Reason,
        .valid = detected.Importable,
        .pending_validations = {},
    };
    // For a folder the PS3 structure found on disk replaces detection's verdict and reason.
    if (is_folder) {
      entry.valid = importer::IsPS3GameDirectory(entry_real);
      entry.reason = entry.valid ? kPS3Complete : kPS3Incomplete;
      if (detected.Category.empty()) entry.category = kPS3Category;
    }
    // Tests the listed name, not the routing name, so a zip holding a disc image carries no
    // pending validation.
    if (ext == ".iso" || ext == ".pkg") entry.pending_validations.emplace_back(kConfirmCategory);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace moxel::queue
