/*
 * Takes a torrent job from known metadata to downloading the files the user picked.
 * HandleMetadataReady stores one row per file and marks the job as awaiting a selection.
 * ApplySelection checks the choice against those rows, locates the .torrent on disk with
 * FindTorrentFile, replaces the engine's job with a new one and records its GID. Engine and
 * database do not change together, so the order of steps matters: the torrent's bytes are in
 * memory before the old job goes, and the status changes last.
 */
#include "torrent/selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <system_error>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "torrent/metainfo.h"

namespace moxel::torrent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAwaitingSelection = "awaiting_selection";
constexpr std::string_view kActive = "active";

// Lexically cleaned, without a trailing separator, so that "/tmp/x/" and "/tmp/x" compare equal.
fs::path Clean(const fs::path& p) {
  fs::path clean = p.lexically_normal();
  // A path ending in a separator has an empty filename, so its parent is the same folder without
  // the separator. The root also has no filename and is kept as it is.
  if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) {
    clean = clean.parent_path();
  }
  return clean;
}

// Text before the first "/", or nullopt when there is none.
std::optional<std::string_view> TopFolder(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A name that stays one entry inside the folder it is joined to.
bool IsPlainName(std::string_view name) {
  // The explicit length 2 keeps the NUL character in the set; without it the literal would end
  // after the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether the lone .torrent file of the folder is provably the job's torrent. The folder is shared
// by every job, so a file that merely happens to be alone there may belong to another download, and
// starting it would fetch the wrong content.
bool IsThisTorrent(db::DB& db, int64_t download_id, const std::string& info_hash,
                   const fs::path& candidate) {
  // A file that cannot be read or parsed proves nothing and counts as another torrent.
  auto bytes = ReadFile(candidate);
  if (!bytes) return false;
  auto meta = ReadTorrent(*bytes);
  if (!meta) return false;
  // A known hash decides alone. ReadTorrent returns lower case, so the engine's hash is brought to
  // the same form.
  if (!info_hash.empty()) return meta->info_hash == Lower(info_hash);
  auto stored = db.GetTorrentFiles(download_id);
  // Without a hash the stored sizes are the evidence, compared in order: stored 700, 12 does not
  // match a file with 12, 700. No stored rows means no proof, so the answer is no.
  if (!stored || stored->empty() || stored->size() != meta->sizes.size()) return false;
  for (size_t i = 0; i < stored->size(); ++i) {
    if ((*stored)[i].SizeBytes != meta->sizes[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> DisplayPaths(const std::vector<std::string>& paths,
                                      const fs::path& temp_dir) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  const fs::path base = temp_dir.empty() ? fs::path() : Clean(temp_dir);
  for (const std::string& p : paths) {
    if (!base.empty() && p.starts_with('/')) {
      // With base "/tmp/t", "/tmp/t/Game/a.bin" becomes "Game/a.bin". "/tmp/tx/a" becomes
      // "../tx/a", which the next test rejects, so that path is shown whole; a plain text prefix
      // test would have confused the two folders.
      const std::string rel = Clean(p).lexically_relative(base).generic_string();
      if (!rel.empty() && rel != ".." && !rel.starts_with("../")) {
        out.push_back(rel);
        continue;
      }
    }
    out.push_back(p);
  }

  // A single file keeps its folder; the common folder is dropped only from a list of two or more.
  if (out.size() < 2) return out;
  const std::optional<std::string_view> top = TopFolder(out.front());
  if (!top) return out;
  // An own copy, because `top` points into the first path, which the erase loop below modifies.
  // "Game/a.bin" and "Game/sub/b.cue" end as "a.bin" and "sub/b.cue"; whole names are compared, so
  // "Game" and "Game2" are not shared.
  const std::string prefix = std::string(*top) + "/";
  const bool shared = std::ranges::all_of(
      out, [&](const std::string& p) { return TopFolder(p) == std::optional(*top); });
  if (!shared) return out;
  for (std::string& p : out) p.erase(0, prefix.size());
  return out;
}

// Indices 1 and 3 give "1,3". Order and duplicates are kept, and an empty list gives an empty
// string.
std::string BuildSelectFile(const std::vector<int64_t>& indices) {
  return fmt::format("{}", fmt::join(indices, ","));
}

SelectionManager::SelectionManager(db::DB& db, aria2::Engine& engine, fs::path temp_dir)
    : db_(db), engine_(engine), temp_dir_(std::move(temp_dir)) {}

Status SelectionManager::HandleMetadataReady(const Context&, int64_t download_id,
                                             const std::string&,
                                             const std::vector<aria2::FileInfo>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const aria2::FileInfo& f : files) paths.push_back(f.Path);
  const std::vector<std::string> shown = DisplayPaths(paths, temp_dir_);

  std::vector<db::TorrentFile> rows;
  rows.reserve(files.size());
  // DisplayPaths returns one entry per input in the same order, so shown[i] belongs to files[i].
  // The engine's own index is stored, as ApplySelection later checks the user's choice against it.
  for (size_t i = 0; i < files.size(); ++i) {
    rows.push_back(db::TorrentFile{.DownloadID = download_id,
                                   .IndexN = files[i].Index,
                                   .Path = shown[i],
                                   .SizeBytes = files[i].Length,
                                   .Selected = false});
  }
  if (auto set = db_.SetTorrentFiles(download_id, rows); !set) {
    return FailWrap(set, "set torrent files");
  }
  // Set after the rows, so a job seen awaiting a selection already has its file list.
  return db_.UpdateDownloadStatus(download_id, kAwaitingSelection);
}

Result<std::string> SelectionManager::ApplySelection(const Context& ctx, int64_t download_id,
                                                     const std::vector<int64_t>& indices) {
  auto row = db_.GetDownload(download_id);
  if (!row) return FailWrap(row, "get download");
  const std::string gid = row->GID.value_or("");
  if (gid.empty()) return Fail(fmt::format("download {} has no GID", download_id));
  if (indices.empty()) return Fail("indices must not be empty");

  // Every check comes before the old job is removed: a refused choice must leave the paused job
  // (and the user's chance to choose again) in place.
  auto stored = db_.GetTorrentFiles(download_id);
  if (!stored) return std::unexpected(stored.error());
  // If no rows were stored this set stays empty and every index is refused.
  std::set<int64_t> known;
  for (const db::TorrentFile& f : *stored) known.insert(f.IndexN);
  for (const int64_t index : indices) {
    if (!known.contains(index)) return Fail(fmt::format("invalid file index {}", index));
  }

  const fs::path folder =
      row->TempPath && !row->TempPath->empty() ? fs::path(*row->TempPath) : temp_dir_;
  std::string info_hash;
  // A failed query is tolerated, since the job may already be gone from the engine. The hash then
  // stays empty and the search falls back to the GID's file name or the stored sizes.
  if (auto status = engine_.TellStatus(ctx, gid); status) info_hash = status->InfoHash;

  auto found = FindTorrentFile(download_id, gid, info_hash, folder);
  if (!found) return FailWrap(found, "find torrent file");
  auto bytes = ReadFile(*found);
  if (!bytes) return FailWrap(bytes, "read torrent file");

  const aria2::OptionMap options{{std::string(aria2::kOptPause), "false"},
                                 {std::string(aria2::kOptSelectFile), BuildSelectFile(indices)},
                                 {std::string(aria2::kOptDir), folder.string()}};
  // The old job may already be gone (a previous attempt removed it); that is not a failure.
  (void)engine_.ForceRemove(ctx, gid);
  // If this fails, the row still holds the old GID, so another attempt can take the same path
  // again.
  auto new_gid = engine_.AddTorrent(ctx, EncodeBase64(*bytes), options);
  if (!new_gid) return FailWrap(new_gid, "add torrent");

  auto files = db_.GetTorrentFiles(download_id);
  if (!files) return std::unexpected(files.error());
  const std::set<int64_t> chosen(indices.begin(), indices.end());
  // Every row is rewritten, so files left out of this choice lose a mark from an earlier one.
  for (db::TorrentFile& f : *files) f.Selected = chosen.contains(f.IndexN);
  if (auto set = db_.SetTorrentFiles(download_id, *files); !set) {
    return std::unexpected(set.error());
  }
  // Comes before the status, so a job marked active already points at the new engine job.
  if (auto set = db_.UpdateDownloadGID(download_id, *new_gid); !set) {
    return std::unexpected(set.error());
  }
  if (auto set = db_.UpdateDownloadStatus(download_id, kActive); !set) {
    return std::unexpected(set.error());
  }
  return *new_gid;
}

// Tries the strongest evidence first: a file named after the hash, then one named after the GID,
// then a lone .torrent file whose content IsThisTorrent confirms.
Result<fs::path> SelectionManager::FindTorrentFile(int64_t download_id, const std::string& gid,
                                                   const std::string& info_hash,
                                                   const fs::path& folder) {
  if (folder.empty())
    return Fail(fmt::format("torrent file not found for gid {} (sem pasta)", gid));
  // Both names come from the engine; only a plain name may be joined to the folder.
  if (IsPlainName(info_hash)) {
    if (fs::path p = MetaPath(folder, info_hash); IsRegularFile(p)) return p;
  }
  if (IsPlainName(gid)) {
    if (fs::path p = folder / (gid + ".torrent"); IsRegularFile(p)) return p;
  }

  std::vector<fs::path> candidates;
  std::error_code ec;
  // With the error code the iterator does not throw: a missing folder yields no candidates and
  // ends in the not-found error below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().string().ends_with(".torrent") && IsRegularFile(p)) candidates.push_back(p);
  }
  // Two or more candidates are not examined at all, even if one of them would match.
  if (candidates.size() == 1) {
    if (IsThisTorrent(db_, download_id, info_hash, candidates.front())) return candidates.front();
    MOXEL_LOG("torrent file {} is not the torrent of download {}; not using it",
              candidates.front().string(), download_id);
  }
  return Fail(fmt::format("torrent file not found for gid {}", gid));
}

}  // namespace moxel::torrent
