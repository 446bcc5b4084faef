// Renaming or re-filing a download: the row always, and for a finished library file the file
// itself, its box art and its metadata sidecar, never over anything already there.
#pragma once

#include "api/api.h"
#include "api/server.h"

namespace moxel::api {

// PATCH /api/downloads/{id} {"filename","category","subdir"}: 200 {"ok":true}.
Handler PatchDownload(const Handlers& handlers);

}  // namespace moxel::api
