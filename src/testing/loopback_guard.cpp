/*
 * Builds the shipped guard type with its loopback switch turned on.
 */
#include "testing/loopback_guard.h"

#include <utility>

namespace moxel::testing {

resolver::AddressGuard LoopbackGuard(resolver::NameLookup lookup) {
  return resolver::AddressGuard(std::move(lookup), /*allow_loopback=*/true);
}

}  // namespace moxel::testing
