// Unsets the proxy variables libcurl reads, for a test's scope: requests to loopback fakes must
// never be sent to a proxy named by the machine's environment.
#pragma once

#include <optional>

#include "testing/scoped_env.h"

namespace moxel::testing {

class NoProxyEnv {
 private:
  ScopedEnv http_{"http_proxy", std::nullopt};
  ScopedEnv https_{"https_proxy", std::nullopt};
  ScopedEnv https_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all_upper_{"ALL_PROXY", std::nullopt};
  ScopedEnv all_{"all_proxy", std::nullopt};
};

}  // namespace moxel::testing
