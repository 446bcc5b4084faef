// The --smbd part of moxel-web-test-server: the process's loopback smbd (SmbdServer::ForProcess)
// and the test-only route that gives the pages' tests its share links. Kept apart from the
// server's main file, which must not see gtest (system_tools.h brings it).
#pragma once

#include <vector>

#include "api/router.h"
#include "base/error.h"

namespace moxel::testing {

struct WebTestSmbd {
  // GET /api/test/smbd: {"jogos", "privado": share links, "user", "password"}.
  std::vector<api::Route> routes;
};

// Starts the process's smbd. A failure that only means "this machine cannot run it" (no root,
// and MOXEL_REQUIRE_SMBD unset) sets `unavailable`.
Result<WebTestSmbd> StartWebTestSmbd(bool& unavailable);

}  // namespace moxel::testing
