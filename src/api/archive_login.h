// Signing in to the user's Internet Archive account: the sign-in cookies are kept as a setting,
// and later downloads of the archive's links send them.
#pragma once

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

// POST /api/settings/archiveorg-login {"email","password"}: 200 {"cookies","email","ok"}. The
// password goes only to the archive's own host (redirects elsewhere end the sign-in as failed)
// and never into a log line or an error text.
Handler ArchiveOrgLogin(const Handlers& handlers, const Context& app_ctx);

}  // namespace moxel::api
