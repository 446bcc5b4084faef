/*
 * Plays out a scripted lookup and metadata step against the real disk and database. The setters
 * store the script under mu_. Each fetch call records its arguments and copies the script in one
 * locked step, then works on the copies, so file and database work runs without the lock. The
 * lookup writes the art beside the file under its current name; the metadata step, run afterwards
 * with that match, renames the file and moves the art and its row along. Errors come back in the
 * outcome's status.
 */
#include "testing/fake_queue_artwork.h"

#include <utility>

#include "assets/boxart_path.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "testing/fake_artwork.h"

namespace moxel::testing {

namespace fs = std::filesystem;

void FakeArtwork::SetMatch(std::string title, double score) {
  // emplace replaces an earlier match, so the latest call wins for lookups that start after it.
  std::lock_guard lock(mu_);
  match_.emplace(std::move(title), score);
}

void FakeArtwork::FailBoxart(std::string message) {
  std::lock_guard lock(mu_);
  boxart_error_ = std::move(message);
}

void FakeArtwork::FailMetadata(std::string message) {
  std::lock_guard lock(mu_);
  metadata_error_ = std::move(message);
}

void FakeArtwork::FailRename() {
  std::lock_guard lock(mu_);
  fail_rename_ = true;
}

void FakeArtwork::BlockBoxart() {
  // Nothing clears the flag: every later lookup blocks too, until its own context ends.
  std::lock_guard lock(mu_);
  block_ = true;
}

std::vector<std::string> FakeArtwork::BoxartTitles() const {
  std::lock_guard lock(mu_);
  return boxart_titles_;
}

std::vector<FakeArtwork::MetadataCall> FakeArtwork::MetadataCalls() const {
  std::lock_guard lock(mu_);
  return metadata_calls_;
}

int FakeArtwork::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

bool FakeArtwork::WaitForBlocked(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping, so lookups that were already waiting count. blocked_
  // falls again when a lookup leaves, so this sees the present number, not a running total.
  return cv_.wait_for(lock, limit, [&] { return blocked_ >= count; });
}

assets::BoxartMatch FakeArtwork::FetchBoxartAndMatch(const Context& ctx, int64_t id,
                                                     const fs::path& file, std::string_view,
                                                     db::DB& db, std::string_view title,
                                                     EventChannel* events) {
  std::optional<std::pair<std::string, double>> match;
  std::optional<std::string> error;
  bool block = false;
  {
    // The title is recorded and blocked_ raised under one lock, so a test that has seen the lookup
    // blocked also finds its title in BoxartTitles().
    std::lock_guard lock(mu_);
    boxart_titles_.emplace_back(title);
    match = match_;
    error = boxart_error_;
    block = block_;
    if (block) ++blocked_;
  }
  // Tested before the scripted error: with both set, a lookup waits and then reports the context's
  // error, not the message given to FailBoxart.
  if (block) {
    cv_.notify_all();
    (void)ctx.WaitFor(std::chrono::hours(24));
    {
      std::lock_guard lock(mu_);
      --blocked_;
    }
    cv_.notify_all();
    return assets::BoxartMatch{.status = std::unexpected(ctx.Err().error())};
  }
  if (error) return assets::BoxartMatch{.status = Fail(*error)};

  // For "/roms/Chrono.sfc" with no scripted match and an empty title this gives "Chrono" with
  // 0.95.
  if (!match) match.emplace(title.empty() ? file.stem().string() : std::string(title), 0.95);
  const fs::path art = assets::BoxartFileFor(file);
  if (auto st = MakeDirs(art.parent_path(), 0755); !st) {
    // From here on a failure still carries the matched title and score, so the caller can tell a
    // match without art from no match.
    return {.title = match->first,
            .score = match->second,
            .status = std::unexpected(Wrap(st.error(), "create media dir"))};
  }
  if (auto st = WriteFileAtomic(art, TinyPng()); !st) {
    return {.title = match->first,
            .score = match->second,
            .status = std::unexpected(Wrap(st.error(), "download boxart"))};
  }
  // The row is added only after the image is in place, so it doesn't name a file that failed to be
  // written.
  if (auto st = db.AddRomAsset(db::RomAsset{.DownloadID = id,
                                            .AssetType = "boxart",
                                            .Source = "fake-artwork:" + match->first,
                                            .Path = art.string(),
                                            .MatchScore = match->second});
      !st) {
    return {.title = match->first,
            .score = match->second,
            .status = std::unexpected(Wrap(st.error(), "save asset"))};
  }
  // The event goes last, when both file and row exist for whoever reacts to it. A null channel
  // skips it, and a refused push doesn't change the result.
  if (events != nullptr) {
    (void)events->TryPush(Event{
        .type = "asset_ready",
        .download_id = id,
        .data = Json{{"asset_type", "boxart"}, {"path", art.string()}, {"score", match->second}}});
  }
  return {.title = match->first, .score = match->second};
}

assets::MetadataOutcome FakeArtwork::FetchAndSaveMetadata(
    const Context&, int64_t id, const fs::path& file, std::string_view category, db::DB& db,
    double score, std::string_view download_title, std::string_view matched_title) {
  std::optional<std::string> error;
  bool fail_rename = false;
  {
    std::lock_guard lock(mu_);
    metadata_calls_.push_back(MetadataCall{.id = id,
                                           .file = file.string(),
                                           .score = score,
                                           .download_title = std::string(download_title),
                                           .matched_title = std::string(matched_title)});
    error = metadata_error_;
    fail_rename = fail_rename_;
  }
  std::string title(matched_title.empty() ? download_title : matched_title);
  if (title.empty()) title = file.stem().string();

  fs::path final_path = file;
  const fs::path renamed = file.parent_path() / (title + file.extension().string());
  // With title "Super Game", "/roms/a.sfc" becomes "/roms/Super Game.sfc". If the names already
  // agree or the rename fails, final_path stays the original and the art and rows are left alone.
  if (renamed != file && !fail_rename && RenameNoReplace(file, renamed)) {
    final_path = renamed;
    (void)db.CompleteDownload(id, final_path.string());
    // Art is located from the media file's path, so both places must be worked out from the old
    // and new names. The row is updated only if the image really moved, and matching on the old
    // path leaves the download's other assets untouched.
    const fs::path old_art = assets::BoxartFileFor(file);
    const fs::path new_art = assets::BoxartFileFor(final_path);
    if (fs::exists(old_art) && RenameNoReplace(old_art, new_art)) {
      (void)db.Exec("UPDATE rom_assets SET path = ? WHERE download_id = ? AND path = ?",
                    {new_art.string(), id, old_art.string()});
    }
  }
  // Checked after the rename so that the outcome reports where the file now is, even though no
  // sidecar was written.
  if (error) {
    return {.final_path = final_path, .status = Fail("write metadata: " + *error)};
  }
  const Json sidecar = {{"titulo", title},
                        {"categoria", std::string(category)},
                        {"arquivo", final_path.filename().string()},
                        {"score_match", score}};
  // Named from the final path, so "Super Game.sfc" gets "Super Game.json" beside it.
  const fs::path json = final_path.parent_path() / (final_path.stem().string() + ".json");
  if (auto st = WriteFileAtomic(json, sidecar.dump(2)); !st) {
    return {.final_path = final_path,
            .status = std::unexpected(Wrap(st.error(), "write metadata"))};
  }
  return {.final_path = final_path};
}

}  // namespace moxel::testing
