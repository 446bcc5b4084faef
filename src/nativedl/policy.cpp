/*
 * Builds the address check that refuses whatever the resolver's guard blocks, naming the unmapped
 * form of the address in the error.
 */
#include <fmt/format.h>

#include "base/user_texts.h"
#include "nativedl/engine.h"
#include "resolver/guard.h"

namespace moxel::nativedl {

AddressPolicy DefaultAddressPolicy() {
  return [guard = resolver::AddressGuard()](const http::IpAddress& address) -> Status {
    if (guard.isBlockedIP(address)) {
      return Fail(fmt::format(texts::kEnderecoInternoBloqueado, address.Unmap().ToString()));
    }
    return {};
  };
}

}  // namespace moxel::nativedl
