#include "testing/make_torrent.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <optional>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace moxel::testing {
namespace {

std::optional<std::string> TopFolder(const std::string& path) {
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> MakeTorrent(const std::vector<TorrentFileSpec>& files, std::string name) {
  if (files.empty()) return Fail("MakeTorrent: no files");
  const std::optional<std::string> top = TopFolder(files.front().path);
  bool shared = top.has_value();
  for (const TorrentFileSpec& f : files) shared = shared && TopFolder(f.path) == top;
  const bool single = files.size() == 1 && !top;
  const std::string prefix = shared || single ? "" : (name.empty() ? "files" : name) + "/";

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
  try {
    lt::create_torrent t(storage, 16 * 1024, lt::create_torrent::v1_only);
    lt::error_code ec;
    lt::set_piece_hashes(t, root.path().string(), ec);
    if (ec) return Fail(fmt::format("MakeTorrent: hash pieces: {}", ec.message()));
    std::string bytes;
    lt::bencode(std::back_inserter(bytes), t.generate());
    return bytes;
  } catch (const std::exception& e) {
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
  for (const char c : h)
    fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<unsigned char>(c));
  return hex;
}

}  // namespace moxel::testing
