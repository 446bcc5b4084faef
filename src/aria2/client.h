// The aria2c daemon as an Engine: every operation is one JSON-RPC call over loopback HTTP, and the
// daemon's replies become the shared records of engine.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"

namespace moxel::aria2 {

struct ClientOptions {
  // "http://127.0.0.1:<port>/jsonrpc", built from the configured port.
  std::string rpc_url;
  // Sent as "token:<secret>" first in every call; may be empty.
  std::string secret;
  // Covers connection, request and the whole reply of one call.
  std::chrono::milliseconds timeout{30'000};
  // When set, the file is made 0600 after every successful SaveSession: it holds each unfinished
  // job's options, request headers with cookies among them, and aria2c writes it with its umask.
  std::string session_file;
};

class Client final : public Engine {
 public:
  explicit Client(ClientOptions options);

  Result<std::string> AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                 const OptionMap& options) override;
  Result<std::string> AddURI(const Context& ctx, const std::string& uri,
                             const OptionMap& options) override;
  Status ChangeOption(const Context& ctx, const std::string& gid,
                      const OptionMap& options) override;
  Status ForceRemove(const Context& ctx, const std::string& gid) override;
  Result<GlobalStat> GetGlobalStat(const Context& ctx) override;
  Status Pause(const Context& ctx, const std::string& gid) override;
  // aria2.getVersion: succeeds exactly when a daemon answers with this secret.
  Status Ping(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& gid) override;
  Status SaveSession(const Context& ctx) override;
  Result<std::vector<DownloadStatus>> TellActive(const Context& ctx) override;
  Result<DownloadStatus> TellStatus(const Context& ctx, const std::string& gid) override;
  Result<std::vector<DownloadStatus>> TellStopped(const Context& ctx, int offset,
                                                  int count) override;
  Result<std::vector<DownloadStatus>> TellWaiting(const Context& ctx, int offset,
                                                  int count) override;
  Status Unpause(const Context& ctx, const std::string& gid) override;

  // aria2.shutdown: the daemon answers at once and ends a few seconds later.
  Status Shutdown(const Context& ctx) const;

  const std::string& RpcUrl() const { return options_.rpc_url; }

 private:
  // One call. With `want_result`, a reply without a (non-null) "result" fails; without it, such
  // a reply counts as success. Errors: "aria2 rpc: …", "decode aria2 response: …",
  // "aria2 error <code>: <message>".
  Result<Json> Call(const Context& ctx, const std::string& method, nlohmann::ordered_json params,
                    bool want_result) const;
  // A call whose answer is only success or failure.
  Status Notify(const Context& ctx, const std::string& method, nlohmann::ordered_json params) const;
  Result<std::string> Gid(const Context& ctx, const std::string& method,
                          nlohmann::ordered_json params);
  Result<std::vector<DownloadStatus>> List(const Context& ctx, const std::string& method,
                                           nlohmann::ordered_json params);

  ClientOptions options_;
  http::Client http_;
};

// A client with the default timeout and no session file.
std::unique_ptr<Client> NewClient(std::string rpc_url, std::string secret);

// One status object of a reply. Numbers arrive as JSON texts; see the implementation for how odd
// values read.
DownloadStatus ParseStatus(const Json& obj);

// One reply body: its "result" (null when absent and `want_result` is false), or the daemon's
// error ("aria2 error <code>: <message>"), or "decode aria2 response: …".
Result<Json> DecodeReply(std::string_view body, bool want_result);

// The text of a member: "" when missing or null, the text itself, or the JSON form of any other
// value (5, true).
std::string StrVal(const Json* value);

}  // namespace moxel::aria2
