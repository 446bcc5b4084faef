// The wishlist kept in step with downloads: the item a download was started for completes with
// it or goes back to pending when it fails; a download no item was linked to completes the
// pending item whose title it matches.
#include <fmt/format.h>

#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "queue/manager.h"
#include "wishlist/title_key.h"

namespace moxel::queue {

bool Manager::CompleteLinkedWishlist(int64_t id) {
  auto item = db_.GetWishlistByDownloadID(id);
  if (!item) return false;
  if (item->Status != "downloading" && item->Status != "pending") return true;
  if (auto st = db_.MarkWishlistCompleted(item->ID, id); !st) {
    MOXEL_LOG("wishlist link: mark completed id={}: {}", item->ID, st.error().Text());
    return true;
  }
  MOXEL_LOG("wishlist link: download {} completed wishlist item {} {}", id, item->ID,
            QuoteText(item->Title));
  Emit(Event{.type = "wishlist_match",
             .download_id = id,
             .data = Json{{"wishlist_id", item->ID}, {"title", item->Title}, {"score", 1.0}}});
  return true;
}

void Manager::ReleaseLinkedWishlist(int64_t id) {
  auto item = db_.GetWishlistByDownloadID(id);
  if (!item || item->Status != "downloading") return;
  // No download id: the item stays linked, so a later completion of the same download finds it.
  if (auto st = db_.UpdateWishlistStatus(item->ID, "pending", std::nullopt); !st) {
    MOXEL_LOG("wishlist link: release id={}: {}", item->ID, st.error().Text());
    return;
  }
  Emit(Event{
      .type = "wishlist_update",
      .download_id = id,
      .data = Json{{"wishlist_id", item->ID}, {"title", item->Title}, {"status", "pending"}}});
}

void Manager::CheckWishlistMatch(int64_t id, const std::string& title) {
  if (title.empty()) return;
  const std::string key = wishlist::NormalizeTitle(title);
  if (key.empty()) return;
  auto items = db_.GetPendingWishlistItems();
  if (!items) {
    MOXEL_LOG("wishlist match: get pending items: {}", items.error().Text());
    return;
  }
  if (items->empty()) return;
  std::vector<wishlist::MatchCandidate> candidates;
  candidates.reserve(items->size());
  for (const db::WishlistItem& item : *items) {
    candidates.push_back({.id = item.ID, .norm = wishlist::NormalizeTitle(item.Title)});
  }
  const wishlist::MatchResult match = wishlist::FindMatch(key, candidates);
  if (!match.found) return;
  if (auto st = db_.MarkWishlistCompleted(match.id, id); !st) {
    MOXEL_LOG("wishlist match: mark completed id={}: {}", match.id, st.error().Text());
    return;
  }
  std::string item_title;
  for (const db::WishlistItem& item : *items) {
    if (item.ID == match.id) {
      item_title = item.Title;
      break;
    }
  }
  MOXEL_LOG("wishlist match: download {} matched wishlist item {} {} (score={:.2f})", id, match.id,
            QuoteText(item_title), match.score);
  Emit(Event{
      .type = "wishlist_match",
      .download_id = id,
      .data = Json{{"wishlist_id", match.id}, {"title", item_title}, {"score", match.score}}});
}

}  // namespace moxel::queue
