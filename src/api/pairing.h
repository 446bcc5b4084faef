// Pairing: a peer that is not this machine must show the token kept in the configuration folder.
// The token never appears in a log line or an error text.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/error.h"
#include "base/http/ip.h"

namespace moxel::api {

inline constexpr std::string_view kPairingCookie = "moxel_token";
inline constexpr std::string_view kPairingFileName = "pairing.secret";

class Pairing {
 public:
  // Reads <config_dir>/pairing.secret, or writes a new token there (atomically, mode 0600) when
  // the file is missing or does not hold 64 lower-case hexadecimal digits.
  static Result<Pairing> LoadOrCreate(const std::filesystem::path& config_dir);
  // A fixed token, for tests.
  static Pairing ForTest(std::string token) { return Pairing(std::move(token)); }

  // Compared in constant time.
  bool Matches(std::string_view candidate) const;
  // For the pairing links only.
  const std::string& Token() const { return token_; }

 private:
  explicit Pairing(std::string token) : token_(std::move(token)) {}
  std::string token_;
};

// Loopback peers pass. Others pass with the token as the cookie moxel_token, as
// "Authorization: Bearer <token>", or as ?token= on a WebSocket upgrade. A GET with a valid
// ?token= gets the cookie and 303 to the same address without the token. Else 401
// {"error":"pareamento necessário"}.
Handler PairingGuard(Pairing pairing, Handler next);

// Whether binding here leaves the server reachable from other machines.
bool PairingRequired(std::string_view bind_host);
// The addresses a phone can open: http://<addr>:<port>/?token=<t> for the bind address; for a
// wildcard bind, one per private or 100.64.0.0/10 address among `interfaces` (IPv4 ones only
// for "0.0.0.0").
std::vector<std::string> PairingLinks(std::string_view token, std::string_view bind_host, int port,
                                      const std::vector<http::IpAddress>& interfaces);
// The addresses of this machine's network interfaces.
std::vector<http::IpAddress> InterfaceAddresses();

// GET /api/pareamento: {"links": [...], "required": flag} to loopback peers, 403 to others.
// `port` gives the port the server really listens on.
Handler PareamentoHandler(Pairing pairing, std::string bind_host, std::function<int()> port);

}  // namespace moxel::api
