// GET /api/downloads: the download list the interface pages through.
#pragma once

#include <string>

#include "api/api.h"
#include "api/server.h"
#include "base/error.h"

namespace moxel::api {

// The page the interface asks for when it names none.
inline constexpr int64_t kDefaultListLimit = 50;

// Query "status" ("" or "all": every status; else that status exactly), "sort" ("completed_at":
// newest completion first; any other non-empty value, and none: newest first), "limit" (50 when
// absent, not an integer or not positive; no upper bound) and "offset" (0 when absent, not an
// integer or negative). Internal rows never appear. 200 with the rows ([] when none); a database
// failure is 500 with its text.
Handler ListDownloads(const Handlers& handlers);

}  // namespace moxel::api
