// The catalogue's part in the enrichment of a finished game: its box art (with the title it
// matched) and its metadata sidecar, with the clean new name. The queue reaches it only through
// this seam, so tests put a fake of the same on-disk promises in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "assets/fetcher.h"
#include "base/context.h"
#include "base/event.h"
#include "db/db.h"

namespace moxel::queue {

// Both calls may be made from several threads at once, for different downloads.
class Artwork {
 public:
  virtual ~Artwork() = default;

  // Saves the box art beside the file (".media/Boxart/<stem>.png"), records it as the download's
  // asset and offers "asset_ready" on `events` without waiting. The matched title and score
  // come back with the error, when there is one.
  virtual assets::BoxartMatch FetchBoxartAndMatch(const Context& ctx, int64_t id,
                                                  const std::filesystem::path& file,
                                                  std::string_view category, db::DB& db,
                                                  std::string_view title, EventChannel* events) = 0;
  // Renames the file to its clean title (the box art and the row follow) and writes the sidecar.
  // `final_path` is the file's path afterwards, on error too.
  virtual assets::MetadataOutcome FetchAndSaveMetadata(const Context& ctx, int64_t id,
                                                       const std::filesystem::path& file,
                                                       std::string_view category, db::DB& db,
                                                       double score,
                                                       std::string_view download_title,
                                                       std::string_view matched_title) = 0;
};

// The artwork fetcher behind the seam.
std::shared_ptr<Artwork> FetcherArtwork(std::shared_ptr<assets::Fetcher> fetcher);

}  // namespace moxel::queue
