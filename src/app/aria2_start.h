// Starting aria2c as the download engine: its command line, the 0600 conf file that carries the
// RPC secret (never argv, which any local user can read), the check that the RPC port is not held
// by another user's program, and the start itself.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "config/config.h"

namespace moxel::app {

// aria2c's session (unfinished jobs and their options) and its RPC conf, both in the data folder.
inline constexpr char kAria2SessionFile[] = "aria2.session";
inline constexpr char kAria2ConfFile[] = "aria2-rpc.conf";

// "http://127.0.0.1:<port>/jsonrpc".
std::string Aria2RpcUrl(const config::Config& cfg);

// The 12 arguments (13 with "--input-file=<session>" when the session exists). The fourth names
// the conf file that holds the secret.
std::vector<std::string> Aria2Args(const config::Config& cfg, const std::string& session_path,
                                   bool session_exists);

// Writes "rpc-secret=<secret>\n" atomically with mode 0600 into kAria2ConfFile. A secret the
// conf line or the JSON token could not carry intact (white space at either end, CR, LF, NUL,
// invalid UTF-8) fails with "o segredo em aria2.secret tem espaço nas pontas, quebra de linha ou
// bytes inválidos; apague o arquivo para gerar outro" and writes nothing.
Status WriteAria2Conf(const config::Config& cfg);

// True when a program of another user listens on the RPC port at an address the client would
// reach (127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1): it must not be sent the secret.
bool PortListenerIsForeign(int port);

// Writes the conf file, makes an existing session 0600 and starts `program` with Aria2Args,
// without waiting. Errors: the conf file's, or "exec aria2c: …".
Result<SpawnedChild> StartAria2Process(const config::Config& cfg, const std::string& program);

}  // namespace moxel::app
