// Asks a RomM server to rescan its library: a password token request, then a Socket.IO "scan"
// event sent over Engine.IO long-polling.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace moxel::romm {

// The client of the scan requests: 20 s per request, no cookies, replies up to 1 MiB, no address
// guard (the server is the user's own, on loopback or the LAN). A redirect is followed only to the
// same host and never from https to http, so the password form reaches no other server.
std::unique_ptr<http::Client> NewScanClient();

// Token, handshake, CONNECT carrying the token, one poll for the server's answer, then the scan
// event. Errors read "token: …", "socket handshake: …", "socket connect: …" (a CONNECT the
// server refuses: "socket connect: refused: <its message>") or "scan emit: …"; none holds the
// password or the token. An empty type is "quick".
Status TriggerScan(const Context& ctx, const http::Client& client, std::string_view base,
                   std::string_view user, std::string_view password, std::string_view type);

}  // namespace moxel::romm
