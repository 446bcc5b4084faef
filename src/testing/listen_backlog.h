// A deeper accept queue for a test server that listens with a small one.
#pragma once

#include "base/error.h"

namespace moxel::testing {

// cpp-httplib listens with a backlog of 5. A burst of connections from the program under test
// (a Drive listing's parallel slices, three crawl workers) overflows it; the kernel then drops
// the SYN, and the client waits a whole second before sending it again. Finds this process's
// socket listening on 127.0.0.1:port and listens on it again with the system's largest backlog,
// which Linux takes as a new queue length. Fails when no such socket exists.
Status WidenListenBacklog(int port);

}  // namespace moxel::testing
