/*
 * Validates the bytes of a .torrent file, extracts its hash and file list, and stores the bytes
 * under that hash. SaveMeta runs ReadTorrent before it touches the disk, so refused bytes create
 * neither folder nor file, and it names the file through MetaPath from the hash found. Parse
 * failures share the user-facing prefix added by Invalid; folder and write errors pass through
 * without it.
 */
#include "torrent/metainfo.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/files.h"
#include "base/user_texts.h"

namespace moxel::torrent {
namespace {

// Bounds for untrusted metainfo: a real .torrent is a few levels deep and holds at most a few
// hundred thousand tokens even for huge file lists.
constexpr int kMaxDecodeDepth = 100;
constexpr int kMaxDecodeTokens = 3000000;
constexpr int kMaxPieces = 0x200000;

Error Invalid(std::string_view why) {
  return Error(fmt::format("{}: {}", texts::kTorrentArquivoInvalido, why));
}

// Each of the 20 digest bytes becomes two digits, so 10 is written "0a". An empty string means
// hashing failed, which ReadTorrent checks.
std::string Sha1Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace

Result<TorrentMeta> ReadTorrent(std::string_view bytes) {
  // Exactly the cap is still accepted. Checking first spares the decoder oversized input.
  if (bytes.size() > kMaxTorrentBytes) {
    return Fail(Invalid(fmt::format(texts::kArquivoMaiorQue, kMaxTorrentBytes)));
  }
  const lt::span<const char> buffer(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
  lt::error_code ec;
  int error_pos = 0;
  lt::bdecode_node root = lt::bdecode(buffer, ec, &error_pos, kMaxDecodeDepth, kMaxDecodeTokens);
  if (ec) return Fail(Invalid(ec.message()));
  if (root.type() != lt::bdecode_node::dict_t) return Fail(Invalid("not a dictionary"));

  lt::load_torrent_limits limits;
  limits.max_buffer_size = static_cast<int>(kMaxTorrentBytes);
  // The piece count can only be bounded here, as the decoding step above knows nothing of pieces.
  limits.max_pieces = kMaxPieces;
  limits.max_decode_depth = kMaxDecodeDepth;
  limits.max_decode_tokens = kMaxDecodeTokens;
  // This torrent_info constructor reports bad metainfo by throwing; the catch below turns that
  // into an ordinary error.
  try {
    const lt::torrent_info info(root, limits);
    const lt::span<const char> section = info.info_section();
    TorrentMeta meta;
    // Hashes the info section as it stands in the input, not a re-encoding, so keys this code
    // never reads still count.
    meta.info_hash = Sha1Hex(std::string_view(section.data(), static_cast<size_t>(section.size())));
    if (meta.info_hash.empty()) return Fail(Invalid("cannot hash the info dictionary"));
    meta.name = info.name();
    const lt::file_storage& files = info.files();
    meta.paths.reserve(static_cast<size_t>(files.num_files()));
    meta.sizes.reserve(static_cast<size_t>(files.num_files()));
    // Both vectors grow together, so position i describes one file in each; IsThisTorrent in
    // selection.cpp compares sizes by that position.
    for (const lt::file_index_t i : files.file_range()) {
      meta.paths.push_back(files.file_path(i));
      meta.sizes.push_back(files.file_size(i));
    }
    return meta;
  } catch (const std::exception& e) {
    return Fail(Invalid(e.what()));
  }
}

std::filesystem::path MetaPath(const std::filesystem::path& folder, std::string_view info_hash) {
  std::string name(info_hash);
  // Only the case is changed. The hash is not checked for separators, so a caller holding a name
  // from elsewhere must do that first, as FindTorrentFile does.
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folder / (name + ".torrent");
}

Result<std::string> SaveMeta(const std::filesystem::path& folder, std::string_view bytes) {
  auto meta = ReadTorrent(bytes);
  if (!meta) return std::unexpected(meta.error());
  if (auto made = MakeDirs(folder, 0755); !made) return std::unexpected(made.error());
  if (auto written = WriteFileAtomic(MetaPath(folder, meta->info_hash), bytes, {.mode = 0644});
      !written) {
    return std::unexpected(written.error());
  }
  return meta->info_hash;
}

}  // namespace moxel::torrent
