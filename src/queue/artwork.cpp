/*
 * Adapts the concrete artwork fetcher to the Artwork interface by pure forwarding. FetcherArtwork
 * wraps the fetcher, and callers then hold only the interface, with results and errors passing
 * through unchanged.
 */
#include "queue/artwork.h"

#include <utility>

namespace moxel::queue {
namespace {

class FromFetcher final : public Artwork {
 public:
  // The pointer is not checked here or in the calls, so it must not be null.
  explicit FromFetcher(std::shared_ptr<assets::Fetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  assets::BoxartMatch FetchBoxartAndMatch(const Context& ctx, int64_t id,
                                          const std::filesystem::path& file,
                                          std::string_view category, db::DB& db,
                                          std::string_view title, EventChannel* events) override {
    return fetcher_->FetchBoxartAndMatch(ctx, id, file, category, db, title, events);
  }
  assets::MetadataOutcome FetchAndSaveMetadata(const Context& ctx, int64_t id,
                                               const std::filesystem::path& file,
                                               std::string_view category, db::DB& db, double score,
                                               std::string_view download_title,
                                               std::string_view matched_title) override {
    return fetcher_->FetchAndSaveMetadata(ctx, id, file, category, db, score, download_title,
                                          matched_title);
  }

 private:
  // Shared ownership keeps the fetcher alive for as long as the adapter exists.
  std::shared_ptr<assets::Fetcher> fetcher_;
};

}  // namespace

// The adapter class stays private to this source, so this function is the way to obtain one.
std::shared_ptr<Artwork> FetcherArtwork(std::shared_ptr<assets::Fetcher> fetcher) {
  return std::make_shared<FromFetcher>(std::move(fetcher));
}

}  // namespace moxel::queue
