/*
 * Builds the JSON for scan progress, box-art status and the two scan events from plain values, so
 * callers can copy the figures under their lock and convert them afterwards.
 */
#include "store/progress.h"

#include "db/records.h"

namespace moxel::store {

void to_json(Json& j, const ScanProgress& p) {
  j = Json{{"total", p.Total},        {"done", p.Done},           {"found", p.Found},
           {"not_found", p.NotFound}, {"errors", p.Errors},       {"current", p.Current},
           {"running", p.Running},    {"total_size", p.TotalSize}};
}

void to_json(Json& j, const BoxartStatus& b) {
  j = Json{{"running", b.Running}, {"done", b.Done}, {"total", b.Total}};
}

// Status is fixed to "found", so call this just for a row with an accepted candidate; identity
// comes from the row and file details from the candidate.
Json ScanItemData(const db::StoreItem& row, const sources::Candidate& found) {
  return Json{{"id", row.ID},        {"wishlist_id", row.WishlistID}, {"title", row.Title},
              {"status", "found"},   {"source", found.Source},        {"size", found.SizeBytes},
              {"score", found.Score}};
}

Json ScanCompleteData(const ScanProgress& p) {
  return Json{{"total", p.Total},
              {"found", p.Found},
              {"not_found", p.NotFound},
              {"errors", p.Errors},
              {"total_size", p.TotalSize}};
}

}  // namespace moxel::store
