/*
 * Builds a torrent the way a real creator would: the files are written to a temporary folder,
 * libtorrent hashes them from there, and the result is bencoded. Paths on disk and paths in the
 * file storage must be the same, because hashing looks the files up by the stored path. Raw
 * entries are swapped in between generating and encoding, so they change the info dictionary but
 * not the piece hashes. The two readers parse finished bytes with libtorrent again.
 */
#include "testing/make_torrent.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <optional>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace moxel::testing {
namespace {

// "Game/a.bin" gives "Game"; a bare "a.bin" gives nullopt, which the caller keeps apart from any
// folder name.
std::optional<std::string> TopFolder(const std::string& path) {
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

// Replaces entries of the info dictionary after it was hashed.
Status ApplyRawEntries(lt::entry& torrent, const MakeTorrentOptions& options) {
  if (!options.raw_name && options.raw_paths.empty()) return {};
  if (options.hybrid) return Fail("MakeTorrent: raw entries need a v1 torrent");
  // A reference into the torrent, so the edits below end up in the encoded bytes. The info hash
  // covers this dictionary and therefore changes with them.
  lt::entry& info = torrent["info"];
  if (options.raw_name) info["name"] = *options.raw_name;
  if (options.raw_paths.empty()) return {};
  // Only a multi-file torrent has a "files" list; a single file is described directly in the info
  // dictionary.
  lt::entry* files = info.find_key("files");
  if (files == nullptr) return Fail("MakeTorrent: raw paths need a multi-file torrent");
  auto& list = files->list();
  for (const auto& [position, components] : options.raw_paths) {
    // Positions count from 0, so with two files 1 is the last valid one and 2 fails here instead
    // of indexing past the list.
    if (position >= list.size()) return Fail("MakeTorrent: raw path past the files");
    lt::entry::list_type path;
    for (const std::string& c : components) path.emplace_back(c);
    list[position]["path"] = std::move(path);
  }
  return {};
}

}  // namespace

Result<std::string> MakeTorrent(const std::vector<TorrentFileSpec>& files, std::string name) {
  return MakeTorrent(files, MakeTorrentOptions{.name = std::move(name)});
}

Result<std::string> MakeTorrent(const std::vector<TorrentFileSpec>& files,
                                const MakeTorrentOptions& options) {
  if (files.empty()) return Fail("MakeTorrent: no files");
  const std::optional<std::string> top = TopFolder(files.front().path);
  bool shared = top.has_value();
  // One path with another top folder, or with none, is enough to end the sharing: "Game/a" and
  // "Game/b" share "Game", but adding "c" means they don't.
  for (const TorrentFileSpec& f : files) shared = shared && TopFolder(f.path) == top;
  for (const auto& link : options.symlinks) shared = shared && TopFolder(link.first) == top;
  // A symlink beside one bare file already makes two entries, so that case gets a folder too.
  const bool single = files.size() == 1 && options.symlinks.empty() && !top;
  // With no name given, "a.bin" and "b.bin" become "files/a.bin" and "files/b.bin". Shared and
  // single lists keep their paths unchanged.
  const std::string prefix =
      shared || single ? "" : (options.name.empty() ? "files" : options.name) + "/";

  TempDir root;
  lt::file_storage storage;
  for (const TorrentFileSpec& f : files) {
    const std::string path = prefix + f.path;
    const std::filesystem::path on_disk = root / path;
    if (auto made = MakeDirs(on_disk.parent_path(), 0755); !made) {
      return std::unexpected(made.error());
    }
    if (auto written = WriteFileAtomic(on_disk, f.content); !written) {
      return std::unexpected(written.error());
    }
    storage.add_file(path, static_cast<std::int64_t>(f.content.size()));
  }
  for (const auto& [path, target] : options.symlinks) {
    // Symlinks are only declared, with size 0 and a target; nothing is created on disk for them.
    storage.add_file(prefix + path, 0, lt::file_storage::flag_symlink, 0, target);
  }
  try {
    // Without v1_only, libtorrent makes a torrent with both v1 and v2 hashes.
    lt::create_flags_t flags = options.hybrid ? lt::create_flags_t{} : lt::create_torrent::v1_only;
    if (!options.symlinks.empty()) flags |= lt::create_torrent::symlinks;
    lt::create_torrent t(storage, options.piece_size, flags);
    for (size_t i = 0; i < options.trackers.size(); ++i) {
      // The index is the tier, so each tracker gets its own and their order is kept.
      t.add_tracker(options.trackers[i], static_cast<int>(i));
    }
    for (const std::string& url : options.web_seeds) t.add_url_seed(url);
    lt::error_code ec;
    // Reads the files back from the temporary folder, so `root` has to live at least until here.
    lt::set_piece_hashes(t, root.path().string(), ec);
    if (ec) return Fail(fmt::format("MakeTorrent: hash pieces: {}", ec.message()));
    lt::entry torrent = t.generate();
    if (Status raw = ApplyRawEntries(torrent, options); !raw) return std::unexpected(raw.error());
    std::string bytes;
    lt::bencode(std::back_inserter(bytes), torrent);
    return bytes;
  } catch (const std::exception& e) {
    // libtorrent reports some bad input by throwing; callers see it as an ordinary failed Result.
    return Fail(fmt::format("MakeTorrent: {}", e.what()));
  }
}

Result<std::string> V1InfoHash(std::string_view bytes) {
  lt::error_code ec;
  const lt::torrent_info info(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                              ec, lt::from_span);
  if (ec) return Fail(fmt::format("V1InfoHash: {}", ec.message()));
  if (!info.info_hashes().has_v1()) return Fail("V1InfoHash: torrent has no v1 hash");
  const lt::sha1_hash h = info.info_hashes().v1;
  std::string hex;
  // The cast keeps bytes of 0x80 and above from being formatted as negative numbers where char is
  // signed.
  for (const char c : h)
    fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<unsigned char>(c));
  return hex;
}

Result<std::string> MagnetOf(std::string_view bytes) {
  lt::error_code ec;
  const lt::torrent_info info(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                              ec, lt::from_span);
  if (ec) return Fail(fmt::format("MagnetOf: {}", ec.message()));
  return lt::make_magnet_uri(info);
}

}  // namespace moxel::testing
