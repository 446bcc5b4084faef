// Keeps connections to addresses that came from outside (pasted links, listings, redirects) away
// from this machine, link-local and multicast addresses and a few special-purpose ranges. Private
// LAN ranges pass on purpose: web directories and SMB shares on the user's network live there.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/ip.h"

namespace moxel::resolver {

class AddressGuard;

// Every address a name resolves to, in the order the resolver gave them. It takes no Context:
// a lookup lasts as long as the system resolver takes.
using NameLookup = std::function<Result<std::vector<http::IpAddress>>(const std::string& host)>;

// getaddrinfo with AF_UNSPEC, every address in the order returned, duplicates removed.
NameLookup SystemLookup();

// An address range in CIDR form.
struct IpRange {
  http::IpAddress base;
  int prefix_bits = 0;

  // Only addresses of the same family are inside; callers unmap IPv4-mapped addresses first.
  bool Contains(const http::IpAddress& address) const;
};

// Parses "a.b.c.d/n" and "x::y/n" texts. A malformed text aborts the process: the texts are
// fixed in the program, so one that does not parse is a build mistake that must not ship.
std::vector<IpRange> mustParseCIDRs(std::span<const std::string_view> texts);

}  // namespace moxel::resolver

namespace moxel::testing {
// Test-only: the guard that also lets loopback addresses through. Defined in src/testing, which
// links only into test binaries.
resolver::AddressGuard LoopbackGuard(resolver::NameLookup lookup);
}  // namespace moxel::testing

namespace moxel::resolver {

// Immutable value: copies share nothing that changes, and every member is safe from any number
// of threads at once. No setting, environment variable or flag widens it.
class AddressGuard {
 public:
  // The shipped policy with the system lookup.
  AddressGuard();
  // The shipped policy with another lookup; an empty one means the system lookup.
  explicit AddressGuard(NameLookup lookup);

  // Whether a connection to the address is refused, after reducing ::ffff:a.b.c.d to a.b.c.d.
  bool isBlockedIP(const http::IpAddress& address) const;

  // A host, "host:port", "[v6]:port" or a bare address. Errors:
  //   "SSRF blocked: cannot connect to %s (internal/private IP)"
  //   "SSRF blocked: cannot connect to localhost" (no lookup made)
  //   "SSRF blocked: cannot resolve %s"
  //   "SSRF blocked: %s resolves to internal IP %s"
  Status CheckHost(std::string_view host) const;

  // Links of other schemes than http(s) (magnet, smb) pass as they are, unparsed and without a
  // lookup. An http(s) link that does not parse gives "invalid URL: <cause>"; one that does
  // gets CheckHost on its host and port.
  Status ValidateURL(std::string_view url) const;

  // A new client, shared with nobody: no proxy whatever the environment says, a 10 s connect
  // limit, every connection (redirect targets included) refused with "endereço interno
  // bloqueado: %s" when its real address is blocked, at most 10 requests per chain
  // ("redirecionamentos demais") and http(s) redirects only ("redirecionamento para esquema não
  // suportado"). `timeout` covers the whole chain and the body; zero means none.
  http::Client SafeHTTPClient(std::chrono::milliseconds timeout) const;
  // The same client with the caller's redirect policy in place of the one above. The client
  // itself still refuses schemes other than http(s), runs the connect check on every hop and
  // stops at http::kMaxRequestsPerChain, whatever the policy answers.
  http::Client SafeHTTPClient(std::chrono::milliseconds timeout, http::RedirectPolicy policy) const;

 private:
  friend AddressGuard moxel::testing::LoopbackGuard(::moxel::resolver::NameLookup lookup);
  AddressGuard(NameLookup lookup, bool allow_loopback);

  NameLookup lookup_;
  bool allow_loopback_ = false;
};

}  // namespace moxel::resolver
