// A .torrent file from an upload or a link, read both ways the program reads one: the intake's
// ReadTorrent (hash, name, file list, shown paths) and the built-in engine's (paths placed under
// the job's folder, padding files, selection and its summed length).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "nativedl/bt.h"
#include "testing/fuzz_check.h"
#include "torrent/metainfo.h"
#include "torrent/selection.h"

namespace {

namespace fs = std::filesystem;

bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool Inside(const std::string& folder, const std::string& path) {
  const std::string rel = fs::path(path).lexically_normal().lexically_relative(folder).string();
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = moxel::testing::FuzzText(data, size);

  if (auto meta = moxel::torrent::ReadTorrent(bytes)) {
    MOXEL_FUZZ_REQUIRE(meta->info_hash.size() == 40 && IsLowerHex(meta->info_hash));
    MOXEL_FUZZ_REQUIRE(meta->paths.size() == meta->sizes.size());
    const auto shown = moxel::torrent::DisplayPaths(meta->paths, "/tmp/moxel-temp");
    MOXEL_FUZZ_REQUIRE(shown.size() == meta->paths.size());
    std::vector<int64_t> indices;
    for (size_t i = 0; i < meta->paths.size() && i < 64; ++i) {
      indices.push_back(static_cast<int64_t>(i) + 1);
    }
    const auto chosen = moxel::nativedl::ParseSelectFile(moxel::torrent::BuildSelectFile(indices));
    MOXEL_FUZZ_REQUIRE(chosen.size() == indices.size());
  }

  const std::string folder = "/srv/moxel/pasta";
  if (auto facts = moxel::nativedl::ReadTorrent(bytes, folder)) {
    MOXEL_FUZZ_REQUIRE(facts->info_hash.size() == 40 && IsLowerHex(facts->info_hash));
    for (const auto& file : facts->files) {
      MOXEL_FUZZ_REQUIRE(file.Length >= 0);
      if (!file.Path.empty()) MOXEL_FUZZ_REQUIRE(Inside(folder, file.Path));
    }
    moxel::nativedl::BtPart part;
    moxel::nativedl::SetInfo(part, std::move(*facts));
    MOXEL_FUZZ_REQUIRE(part.SelectedLength() >= 0);
  }
  return 0;
}
