// The figures of a store scan and of a box-art pass, and the event payloads built from them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "sources/source.h"

namespace moxel::db {
struct StoreItem;
}

namespace moxel::store {

// JSON keys: "total", "done", "found", "not_found", "errors", "current", "running", "total_size".
struct ScanProgress {
  int Total = 0;
  int Done = 0;
  int Found = 0;
  int NotFound = 0;
  int Errors = 0;
  std::string Current;  // the title of the row most recently started
  bool Running = false;
  int64_t TotalSize = 0;  // bytes of the files found
};
void to_json(Json& j, const ScanProgress& p);

// JSON keys: "running", "done", "total".
struct BoxartStatus {
  bool Running = false;
  int Done = 0;
  int Total = 0;
};
void to_json(Json& j, const BoxartStatus& b);

// "store_scan_item": what was found for one row.
Json ScanItemData(const db::StoreItem& row, const sources::Candidate& found);
// "store_scan_complete": the counters of the finished scan.
Json ScanCompleteData(const ScanProgress& p);

}  // namespace moxel::store
