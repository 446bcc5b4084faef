// A stand-in for the catalogue behind the enrichment seam that does on disk what the real box-art
// lookup and metadata step promise, from a script: box art as ".media/Boxart/<stem>.png" with its
// asset row and one "asset_ready", the file renamed to the matched title (else the download
// title) with its box art and row following, and the "<stem>.json" sidecar. It records what it
// was given and can fail either call, fail the rename, or hold the lookup until its context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/artwork.h"

namespace moxel::testing {

class FakeArtwork final : public queue::Artwork {
 public:
  struct MetadataCall {
    int64_t id = 0;
    std::string file;
    double score = 0;
    std::string download_title;
    std::string matched_title;
  };

  // The lookup's matched title and score; unset, the title it was given (else the file's stem)
  // with 0.95.
  void SetMatch(std::string title, double score);
  // The lookup finds nothing: no file, row or event; an empty title, score 0 and this error.
  void FailBoxart(std::string message);
  // The sidecar cannot be written: the rename still happens, the error is "write metadata: ...".
  void FailMetadata(std::string message);
  // The rename fails: the file keeps its name and its row its path.
  void FailRename();
  // The lookup waits until its context ends and then fails with the context's error.
  void BlockBoxart();

  // The titles the lookup was given, in call order.
  std::vector<std::string> BoxartTitles() const;
  std::vector<MetadataCall> MetadataCalls() const;
  // Lookups waiting in BlockBoxart right now.
  int Blocked() const;
  // Waits until `count` lookups are waiting; false when `limit` passed first (a broken test).
  bool WaitForBlocked(int count, std::chrono::milliseconds limit) const;

  assets::BoxartMatch FetchBoxartAndMatch(const Context& ctx, int64_t id,
                                          const std::filesystem::path& file,
                                          std::string_view category, db::DB& db,
                                          std::string_view title, EventChannel* events) override;
  assets::MetadataOutcome FetchAndSaveMetadata(const Context& ctx, int64_t id,
                                               const std::filesystem::path& file,
                                               std::string_view category, db::DB& db, double score,
                                               std::string_view download_title,
                                               std::string_view matched_title) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::pair<std::string, double>> match_;  // guarded by mu_
  std::optional<std::string> boxart_error_;              // guarded by mu_
  std::optional<std::string> metadata_error_;            // guarded by mu_
  bool fail_rename_ = false;                             // guarded by mu_
  bool block_ = false;                                   // guarded by mu_
  int blocked_ = 0;                                      // guarded by mu_
  std::vector<std::string> boxart_titles_;               // guarded by mu_
  std::vector<MetadataCall> metadata_calls_;             // guarded by mu_
};

}  // namespace moxel::testing
