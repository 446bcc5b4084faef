// The address guard for tests that fetch from the loopback fakes. Only src/testing can build it,
// and src/testing links into test binaries alone, so the shipped program never lets loopback
// addresses through.
#pragma once

#include "resolver/guard.h"

namespace moxel::testing {

// The shipped guard plus 127.0.0.0/8 and ::1, nothing else: 0.0.0.0, link-local, multicast and
// the special ranges stay blocked, and "localhost" names stay refused without a lookup. An empty
// lookup means the system's.
resolver::AddressGuard LoopbackGuard(resolver::NameLookup lookup = {});

}  // namespace moxel::testing
