#include <fmt/format.h>

#include "nativedl/engine.h"
#include "resolver/guard.h"

namespace moxel::nativedl {

AddressPolicy DefaultAddressPolicy() {
  return [guard = resolver::AddressGuard()](const http::IpAddress& address) -> Status {
    if (guard.isBlockedIP(address)) {
      return Fail(fmt::format("endereço interno bloqueado: {}", address.Unmap().ToString()));
    }
    return {};
  };
}

}  // namespace moxel::nativedl
