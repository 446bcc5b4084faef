/*
 * Takes a job the engine reports complete from its temporary files to a row that is completed,
 * failed or handed to torrent selection. HandleComplete first lets HandleIntermediate claim jobs
 * that produced only torrent metadata, then sends real files to CompleteSingle or
 * CompleteTorrentFiles. Both check files before moving them, clean up torrent leftovers only after
 * the moves, and on success end in FinishCompleted, which writes the row before starting follow-up
 * work.
 */
#include "queue/completion.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "assets/title.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "fileprofile/fileprofile.h"
#include "queue/followups.h"
#include "queue/zip_rom.h"
#include "router/router.h"
#include "torrent/metainfo.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kHtmlMaxSize = 512 * 1024;
constexpr size_t kHtmlPeekBytes = 8192;

constexpr std::string_view kMsgDriveQuota = texts::kDriveQuota;
constexpr std::string_view kMsgWebPage = texts::kPaginaNoLugarDoArquivo;
constexpr std::string_view kMsgNoFileList = "o torrent terminou sem a lista de arquivos";
constexpr std::string_view kMsgNoFile = "downloaded file unavailable: the engine reported no file";

std::string BaseName(std::string_view path) { return fs::path(path).filename().string(); }

struct Looked {
  bool regular = false;
  int64_t size = 0;
};

// stat follows symbolic links, so a link to a file counts as regular. A directory comes back with
// regular false, and CompleteSingle then skips its content checks.
Result<Looked> LookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError(fmt::format("stat {}", path)));
  return Looked{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size)};
}

// Writes two lower-case digits per byte, so 10 gives "0a" and the result has 40 characters. It is
// "" when OpenSSL reports failure, and the caller then has no file name to remove.
std::string Sha1Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha1(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string TempRoot(const db::Download& row, const config::Config& config) {
  // A stored but empty TempPath counts as unset.
  if (row.TempPath && !row.TempPath->empty()) return *row.TempPath;
  return config.TempDir;
}

bool PlausibleForCategory(std::string_view category, std::string_view name, int64_t size,
                          bool explicit_category) {
  return explicit_category ? fileprofile::ValidExplicit(category, name, size)
                           : fileprofile::Valid(category, name, size);
}

std::string HtmlInsteadOfFile(const fs::path& path, int64_t size) {
  if (size > kHtmlMaxSize) return "";
  const std::string ext = LowerExtension(path.filename().string());
  // A file named as a web page is expected to be one, so its content is not held against it.
  if (ext == ".htm" || ext == ".html" || ext == ".xhtml") return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string head(kHtmlPeekBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A short file fills only part of the buffer; cutting to gcount keeps the zero padding out of
  // the text.
  head.resize(static_cast<size_t>(in.gcount()));
  // Trimming and lower-casing let "\n<!DOCTYPE HTML>" match the lower-case prefixes below.
  const std::string text = LowerAscii(TrimAscii(head));
  if (!text.starts_with("<!doctype html") && !text.starts_with("<html")) return "";
  // Searched only once the text is known to be HTML, so another file that mentions these phrases
  // is not flagged.
  if (text.find("quota exceeded") != std::string::npos ||
      text.find("too many users") != std::string::npos) {
    return std::string(kMsgDriveQuota);
  }
  return std::string(kMsgWebPage);
}

std::string TorrentRoot(const aria2::DownloadStatus& st, std::string_view temp_root) {
  if (!st.BittorrentInfo || st.BittorrentInfo->Name.empty() || st.Files.empty()) return "";
  if (temp_root.empty()) return "";
  // Normalising resolves dots in the torrent's name: under "/tmp/dl" the name ".." gives "/tmp/",
  // which is not inside, so the result is "". This matters because CleanTorrentTemp deletes the
  // returned folder with everything in it.
  const fs::path root = (fs::path(temp_root) / st.BittorrentInfo->Name).lexically_normal();
  if (!IsInside(temp_root, root)) return "";
  for (const aria2::FileInfo& f : st.Files) {
    // One file outside the folder rejects the whole root, and callers then treat the files one by
    // one. Entries without a path are ignored.
    if (!f.Path.empty() && !IsInside(root, f.Path)) return "";
  }
  return root.string();
}

bool IsCrossDevice(const Error& err) {
  const ErrnoCode* code = As<ErrnoCode>(err);
  return code != nullptr && code->value == EXDEV;
}

Result<fs::path> MoveFile(const fs::path& src, const fs::path& dir, std::string_view name,
                          const FileOps& ops) {
  auto moved = MoveNoReplace(src, dir, name, ops);
  // Only a move across file systems is retried as a copy; other errors go back to the caller
  // unchanged.
  if (!moved && IsCrossDevice(moved.error())) return MoveByCopy(src, dir, name, ops);
  return moved;
}

std::string DisplayTitle(std::string_view torrent_name, std::string_view row_filename,
                         std::string_view main_base_name) {
  std::string title;
  if (!torrent_name.empty()) title = assets::CleanTitle(torrent_name);
  // The ".torrent" test ignores case. With no torrent name and a row named "abc.TORRENT", the
  // title comes from the main file instead.
  if (title.empty() && !row_filename.empty() && !LowerAscii(row_filename).ends_with(".torrent")) {
    title = assets::CleanTitle(row_filename);
    if (title.empty()) title = std::string(row_filename);
  }
  if (title.empty()) title = assets::CleanTitle(main_base_name);
  if (title.empty()) title = std::string(main_base_name);
  return title;
}

Completion::Completion(db::DB& db, const config::Config& config, Destinations& destinations,
                       Followups& followups, Emit emit, FileOps file_ops, Spawn spawn,
                       TorrentHandoffs torrent)
    : db_(db),
      config_(config),
      destinations_(destinations),
      followups_(followups),
      emit_(std::move(emit)),
      file_ops_(std::move(file_ops)),
      spawn_(std::move(spawn)),
      torrent_(std::move(torrent)) {
  // Filling empty hand-offs here lets HandleIntermediate call them without a check. The moxel::
  // qualifier is needed because the member Fail hides the free function.
  if (!torrent_.metadata_ready) {
    torrent_.metadata_ready = [](const db::Download&, const aria2::DownloadStatus&) -> Status {
      return moxel::Fail("torrent file selection is not available");
    };
  }
  if (!torrent_.torrent_fetched) {
    torrent_.torrent_fetched = [](const db::Download&, const fs::path&) -> Status {
      return moxel::Fail("torrent file selection is not available");
    };
  }
}

// Without a spawner the task finishes before Run returns. With one it may outlast the calling
// method, so tasks capture their values by copy, and this object must outlive them.
void Completion::Run(std::function<void()> task) {
  if (spawn_) {
    spawn_(std::move(task));
  } else {
    task();
  }
}

void Completion::FailDownload(const db::Download& row, std::string_view gid,
                              std::string_view message) {
  // A failed write is only logged, so the wishlist item is still released and the event still
  // sent.
  if (auto st = db_.UpdateDownloadError(row.ID, message); !st) {
    MOXEL_LOG("fail download {}: {}", row.ID, st.error().Text());
  }
  followups_.ReleaseLinkedWishlist(row.ID);
  if (emit_) {
    emit_(Event{.type = "error",
                .download_id = row.ID,
                .gid = std::string(gid),
                .data = Json{{"error", std::string(message)}}});
  }
}

Status Completion::Fail(const db::Download& row, std::string_view gid, std::string message) {
  // Must come before the return below, which moves the message away.
  FailDownload(row, gid, message);
  return moxel::Fail(std::move(message));
}

Status Completion::HandleComplete(const db::Download& row, const aria2::DownloadStatus& st) {
  bool handled = false;
  Status intermediate = HandleIntermediate(row, st, handled);
  // An OK status alone is ambiguous: handled tells a finished hand-off from a job whose files
  // still have to be placed.
  if (handled) return intermediate;

  std::vector<aria2::FileInfo> files;
  for (const aria2::FileInfo& f : st.Files) {
    if (!f.Path.empty()) files.push_back(f);
  }
  // Unselected files are dropped only when at least one is selected. If no entry carries the flag,
  // all stay, so the job is not mistaken for one without files.
  if (std::any_of(files.begin(), files.end(), [](const auto& f) { return f.Selected; })) {
    std::erase_if(files, [](const auto& f) { return !f.Selected; });
  }
  // Without a path there is nothing to place; "completed" here would point at no file.
  if (files.empty()) return Fail(row, st.GID, std::string(kMsgNoFile));
  // A torrent left with one file takes the single-file path, with its content checks and
  // unpacking. A job that is not a torrent uses just its first entry.
  if (files.size() > 1 && st.IsTorrent) return CompleteTorrentFiles(row, st, files);
  return CompleteSingle(row, st, files.front());
}

Status Completion::HandleIntermediate(const db::Download& row, const aria2::DownloadStatus& st,
                                      bool& handled) {
  const std::string first = st.Files.empty() ? "" : st.Files.front().Path;
  const bool metadata_path = first.starts_with(aria2::kMetadataPathPrefix);
  // A row waiting for metadata qualifies by its status. A torrent whose first path has the
  // metadata prefix qualifies whatever the status, so that entry is not placed in the library as a
  // file.
  if (row.Status != "fetching_metadata" && !(st.IsTorrent && metadata_path)) return {};
  const std::string temp_root = TempRoot(row, config_);

  // Comes before the file-list branch, which could otherwise take this metadata entry for the
  // torrent's content. The saved .torrent is located by info hash, so a job without one fails.
  if (metadata_path) {
    handled = true;
    if (st.InfoHash.empty()) return Fail(row, st.GID, std::string(kMsgNoFileList));
    if (auto r = torrent_.torrent_fetched(row, torrent::MetaPath(temp_root, st.InfoHash)); !r) {
      return Fail(row, st.GID, r.error().Text());
    }
    return {};
  }
  if (st.BittorrentInfo && !st.Files.empty()) {
    // Set before the hand-off, so that a failure also stops HandleComplete from placing the files.
    handled = true;
    if (auto r = torrent_.metadata_ready(row, st); !r) {
      MOXEL_LOG("metadata ready error: {}", r.error().Text());
      return Fail(row, st.GID, r.error().Text());
    }
    // Sent only after metadata_ready succeeded, so listeners do not hear of a list that was
    // refused.
    if (emit_) {
      emit_(Event{.type = "files_ready",
                  .download_id = row.ID,
                  .gid = st.GID,
                  .data = Json{{"file_count", st.Files.size()}}});
    }
    return {};
  }
  if (LowerAscii(first).ends_with(".torrent")) {
    handled = true;
    if (auto r = torrent_.torrent_fetched(row, first); !r) {
      return Fail(row, st.GID, r.error().Text());
    }
    return {};
  }
  // Leaves handled false: a row in this status with neither a file list nor a .torrent file is
  // completed as an ordinary download.
  return {};
}

Status Completion::CompleteSingle(const db::Download& row, const aria2::DownloadStatus& st,
                                  const aria2::FileInfo& file) {
  const std::string& path = file.Path;
  const std::string base = BaseName(path);
  const std::string override_category = row.CategoryOverride.value_or("");
  const router::Routing routed = router::Route(ZipRoutingName(path), row.URL, override_category);
  const std::string& category = routed.category;
  const std::string& subdir = routed.folder_key;
  const bool explicit_category = !override_category.empty();

  auto looked = LookUp(path);
  if (!looked) {
    return Fail(row, st.GID, fmt::format("downloaded file unavailable: {}", looked.error().Text()));
  }
  if (looked->regular) {
    if (looked->size == 0) return Fail(row, st.GID, "downloaded file is empty");
    // Runs before the plausibility check, so the user reads about the web page rather than about
    // an unexpected size.
    if (std::string page = HtmlInsteadOfFile(path, looked->size); !page.empty()) {
      (void)file_ops_.remove(path);
      return Fail(row, st.GID, std::move(page));
    }
    if (!PlausibleForCategory(category, base, looked->size, explicit_category)) {
      return Fail(row, st.GID,
                  fmt::format("downloaded file is not plausible for {}: {} ({} bytes)", category,
                              base, looked->size));
    }
  }

  auto dest = destinations_.DestDir(subdir);
  if (!dest) return Fail(row, st.GID, dest.error().Text());
  // Created only after the checks above, so a rejected download does not reach this step.
  if (auto made = MakeDirs(*dest, 0755); !made) {
    MOXEL_LOG("create dest dir {}: {}", *dest, made.error().Text());
    return Fail(row, st.GID, fmt::format("create dir: {}", made.error().Text()));
  }

  auto moved = MoveFile(path, *dest, base, file_ops_);
  if (!moved) {
    MOXEL_LOG("move file {} → {}: {}", path, (fs::path(*dest) / base).string(),
              moved.error().Text());
    // The text already reads "move failed: …". Kept without an event: the row says why.
    if (auto stored = db_.UpdateDownloadError(row.ID, moved.error().Text()); !stored) {
      MOXEL_LOG("fail download {}: {}", row.ID, stored.error().Text());
    }
    followups_.ReleaseLinkedWishlist(row.ID);
    return moxel::Fail(moved.error());
  }
  // The name may now differ from base, for example "Game (2).zip" when "Game.zip" was already
  // there, so later steps use this path.
  fs::path main = *moved;

  if (LowerExtension(main.filename().string()) == ".zip" && UnzipsInLibrary(category)) {
    // Failed extraction is not fatal: main keeps pointing at the zip, which is already in the
    // library, and the download completes with it.
    auto extracted = ExtractZipROM(main, file_ops_);
    if (extracted) {
      // ExtractZipROM synced the file and its folder, so the zip is no longer the only copy.
      if (auto rm = file_ops_.remove(main); !rm) {
        MOXEL_LOG("remove zip {}: {}", main.string(), rm.error().Text());
      }
      main = *extracted;
    } else {
      MOXEL_LOG("extract zip {}: {}", main.string(), extracted.error().Text());
    }
  }

  const std::string main_base = main.filename().string();
  // Checks the name again because unpacking may have changed it. The file is already placed, so a
  // mismatch only logs and sends a warning while the row still completes.
  if (!PlausibleForCategory(category, main_base, 0, explicit_category)) {
    MOXEL_LOG("WARNING: downloaded file \"{}\" has unexpected extension for category {}", main_base,
              category);
    if (emit_) {
      emit_(Event{.type = "error",
                  .download_id = row.ID,
                  .data = Json{{"warning", fmt::format(texts::kExtensaoInesperada, category,
                                                       main.extension().string())}}});
    }
  }

  std::string torrent_name;
  // Cleanup follows the move because it may delete the folder the file came from. Passing the
  // file's own name as the torrent name makes DisplayTitle prefer it to the row's file name.
  if (st.IsTorrent) {
    CleanTorrentTemp(row, st);
    torrent_name = main_base;
  }
  FinishCompleted(row, st, {main.string()}, category, subdir, main_base, torrent_name);
  return {};
}

Status Completion::CompleteTorrentFiles(const db::Download& row, const aria2::DownloadStatus& st,
                                        const std::vector<aria2::FileInfo>& files) {
  // The largest file decides the routing and becomes the main file. The strict comparison keeps
  // the first on a tie: lengths 5, 9, 9 pick index 1.
  size_t largest = 0;
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].Length > files[largest].Length) largest = i;
  }
  const router::Routing routed = router::Route(ZipRoutingName(files[largest].Path), row.URL,
                                               row.CategoryOverride.value_or(""));

  // Every file is looked up before the first move, so a missing one fails the job with nothing
  // moved. Only the main file has to be non-empty.
  for (size_t i = 0; i < files.size(); ++i) {
    auto looked = LookUp(files[i].Path);
    if (!looked) {
      return Fail(row, st.GID,
                  fmt::format("downloaded file unavailable: {}", looked.error().Text()));
    }
    if (i == largest && looked->size == 0) return Fail(row, st.GID, "downloaded file is empty");
  }

  const std::string root = TorrentRoot(st, TempRoot(row, config_));
  auto dest = destinations_.DestDir(routed.folder_key);
  if (!dest) return Fail(row, st.GID, dest.error().Text());

  std::vector<std::string> targets;
  for (const aria2::FileInfo& f : files) {
    // Keeps the layout below the torrent's folder but not the folder itself: with root
    // "/tmp/Show", "/tmp/Show/S1/a.mkv" becomes "S1/a.mkv". Without a root, files land side by
    // side under their base names.
    fs::path rel = fs::path(BaseName(f.Path));
    if (!root.empty() && IsInside(root, f.Path)) {
      rel = fs::path(f.Path).lexically_normal().lexically_relative(root);
    }
    const fs::path target = fs::path(*dest) / rel;
    // Tested before MakeDirs and the move, so a rejected target creates no folder and leaves its
    // file where it was.
    if (!IsInside(*dest, target) || target.filename().empty()) {
      return Fail(row, st.GID, fmt::format("move failed: {} would leave {}", f.Path, *dest));
    }
    if (auto made = MakeDirs(target.parent_path(), 0755); !made) {
      return Fail(row, st.GID, fmt::format("create dir: {}", made.error().Text()));
    }
    auto moved = MoveFile(f.Path, target.parent_path(), target.filename().string(), file_ops_);
    if (!moved) {
      MOXEL_LOG("move file {} → {}: {}", f.Path, target.string(), moved.error().Text());
      return Fail(row, st.GID, moved.error().Text());
    }
    // Stores the path the move returned, since a name already taken gives a different one. One
    // entry per file keeps the indexes in step with files, which largest relies on.
    targets.push_back(moved->string());
  }

  CleanTorrentTemp(row, st);

  // FinishCompleted expects the main file first: targets a, b, c with largest 1 become b, a, c.
  std::vector<std::string> paths;
  paths.push_back(targets[largest]);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i != largest) paths.push_back(targets[i]);
  }
  const std::string torrent_name = st.BittorrentInfo ? st.BittorrentInfo->Name : "";
  FinishCompleted(row, st, paths, routed.category, routed.folder_key, BaseName(targets[largest]),
                  torrent_name);
  return {};
}

void Completion::FinishCompleted(const db::Download& row, const aria2::DownloadStatus& st,
                                 const std::vector<std::string>& paths, std::string_view category,
                                 std::string_view subdir, std::string_view base_name,
                                 std::string_view torrent_name) {
  const int64_t id = row.ID;
  const std::string title = DisplayTitle(torrent_name, row.Filename.value_or(""), base_name);
  if (auto r = db_.UpdateDownloadMeta(id, title, category, subdir, ""); !r) {
    MOXEL_LOG("update download meta {}: {}", id, r.error().Text());
  }
  // A job that reports no length leaves the stored progress alone.
  if (st.TotalLength > 0) {
    if (auto r = db_.UpdateDownloadProgress(id, st.TotalLength, st.TotalLength, 0, 0); !r) {
      MOXEL_LOG("update download progress {}: {}", id, r.error().Text());
    }
  }
  // Database failures in this method are logged and do not stop it, because the files are already
  // in the library.
  if (auto r = db_.CompleteDownload(id, paths.front()); !r) {
    MOXEL_LOG("complete download {}: {}", id, r.error().Text());
  }

  // Title matching is needed only when no wishlist item was linked to this download.
  if (!followups_.CompleteLinkedWishlist(id)) {
    Run([this, id, title] { followups_.CheckWishlistMatch(id, title); });
  }

  // Sent after the row writes, so a listener that reads the row in response finds those that
  // succeeded.
  if (emit_) {
    emit_(Event{.type = "completed",
                .download_id = id,
                .gid = st.GID,
                .data = Json{{"dest_path", paths.front()},
                             {"category", std::string(category)},
                             {"filename", title},
                             {"total_bytes", st.TotalLength}}});
  }

  // Needs a system below ROMs: "ROMs/SNES" qualifies, plain "ROMs" does not.
  const bool enrich =
      config_.FetchBoxartOn() && category.size() > 4 && category.starts_with("ROMs/");
  // Scheduled before Enrich starts, since without a spawner Run would finish the whole enrichment
  // first. The flag tells the share step whether enrichment follows.
  followups_.ScheduleShare(id, std::vector<fs::path>(paths.begin(), paths.end()),
                           std::string(subdir), enrich);
  if (enrich) {
    Run([this, id, main = paths.front(), cat = std::string(category), title] {
      followups_.Enrich(id, main, cat, title);
    });
  }
}

void Completion::CleanTorrentTemp(const db::Download& row, const aria2::DownloadStatus& st) {
  const std::string temp_root = TempRoot(row, config_);
  // Without a root nothing can be shown to lie inside it, so nothing is deleted.
  if (temp_root.empty()) return;
  const std::string root = TorrentRoot(st, temp_root);
  if (!root.empty()) {
    std::error_code ec;
    // Also removes files that were not selected and so never moved.
    fs::remove_all(root, ec);
    RemoveQuietly(root + ".aria2");
  } else {
    // With no folder of its own, the torrent may share the root with other jobs, so only its
    // listed files and their companions go. Paths outside the root are skipped.
    for (const aria2::FileInfo& f : st.Files) {
      if (f.Path.empty() || !IsInside(temp_root, f.Path)) continue;
      RemoveQuietly(f.Path);
      RemoveQuietly(f.Path + ".aria2");
      RemoveQuietly(f.Path + ".part");
    }
  }
  if (st.InfoHash.empty()) return;
  const fs::path meta = torrent::MetaPath(temp_root, st.InfoHash);
  // The engine may also have saved the metadata under the SHA-1 of its bytes.
  if (auto bytes = ReadFile(meta); bytes) {
    if (std::string hash = Sha1Hex(*bytes); !hash.empty()) {
      RemoveQuietly(fs::path(temp_root) / (hash + ".torrent"));
    }
  }
  RemoveQuietly(meta);
}

}  // namespace moxel::queue
