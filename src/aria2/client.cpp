/*
 * Talks JSON-RPC over HTTP to an aria2 daemon and turns the replies into structs and errors. The
 * request methods build their parameters and go through Call, which puts the secret token in
 * front, posts the body and gives the reply to DecodeReply. Notify, Gid and List sit between them
 * and Call, for replies where only success, a job's id or a list of jobs matters. A reply of the
 * wrong overall shape is an error, while a missing or unreadable field inside a job's status
 * becomes empty text or 0.
 */
#include "aria2/client.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

namespace moxel::aria2 {
namespace {

using OJson = nlohmann::ordered_json;

// Ids only pair a reply with its request for the daemon's sake; the program never compares them,
// so an ordinary generator is enough.
std::string NextId() {
  // One generator for each thread, seeded on first use, so concurrent calls need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Dropping one bit keeps the id within the range of a signed 64-bit integer.
  return std::to_string(gen() >> 1);
}

// A signed decimal integer filling the whole text; out of range saturates towards its sign, and
// anything else gives 0.
int64_t ParseInt64(std::string_view text) {
  // from_chars accepts no plus sign, so one is taken off first. It stays when a minus follows, or
  // "+-5" would be read as -5; as it is, "+5" gives 5 and both "+-5" and "++5" give 0.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars stops after the digits it read, so a valid but huge number ends at `end`.
    if (ptr != end) return 0;
    // Twenty nines give the largest int64_t, and the same digits after a minus the smallest.
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  }
  // An empty text is an error to from_chars, and "12x" or "1.5" stops before the end; each gives
  // 0.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// A count: negative or unreadable gives 0, beyond int saturates.
int ParseCount(std::string_view text) {
  const int64_t v = ParseInt64(text);
  if (v < 0) return 0;
  // "5000000000" becomes INT_MAX here, so the cast below cannot lose anything.
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

std::string TypeName(const Json& v) { return v.type_name(); }

// A single entry that is not an object fails the whole list, so a caller never takes a partial
// list for the full one. An empty array is a valid, empty list.
Result<std::vector<DownloadStatus>> ParseStatusList(const Json& result) {
  if (!result.is_array()) return Fail(fmt::format("result is {}, not a list", TypeName(result)));
  std::vector<DownloadStatus> out;
  out.reserve(result.size());
  for (const Json& entry : result) {
    if (!entry.is_object()) {
      return Fail(fmt::format("result entry is {}, not an object", TypeName(entry)));
    }
    out.push_back(ParseStatus(entry));
  }
  return out;
}

// Keeps cookies in the session out of other users' reach; best effort, the save itself succeeded.
void RestrictSessionFile(const std::string& path) {
  if (!path.empty()) ::chmod(path.c_str(), 0600);
}

// No proxy: libcurl would otherwise send every body, the secret included, to whatever http_proxy
// names. Redirects are not followed: the daemon never sends one, and a reply is read as it comes.
// No connect check: the endpoint comes from the configured port, never from outside input.
http::ClientOptions HttpOptions(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.proxy = http::Proxy::kNone;
  o.redirect_policy = [](const std::string&,
                         const std::vector<std::string>&) -> Result<http::RedirectAction> {
    // A redirect comes back as the reply itself and goes to DecodeReply like any other body.
    return http::RedirectAction::kUseLastResponse;
  };
  return o;
}

}  // namespace

// Missing and null both give an empty text, and a string comes without its quotes. Anything else
// is given as JSON text, so the number 42 and the string "42" read the same to the parsers.
std::string StrVal(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return DumpJson(*value);
}

// Never fails: what is absent stays empty or 0. The callers here check first that `obj` is an
// object.
DownloadStatus ParseStatus(const Json& obj) {
  auto text = [&](std::string_view name) { return StrVal(Field(obj, name)); };
  DownloadStatus st;
  st.GID = text("gid");
  st.Status = text("status");
  st.ErrorMessage = text("errorMessage");
  st.InfoHash = text("infoHash");
  st.TotalLength = ParseInt64(text("totalLength"));
  st.CompletedLength = ParseInt64(text("completedLength"));
  st.DownloadSpeed = ParseInt64(text("downloadSpeed"));
  st.UploadSpeed = ParseInt64(text("uploadSpeed"));
  st.UploadLength = ParseInt64(text("uploadLength"));
  st.Connections = ParseCount(text("connections"));
  st.NumSeeders = ParseCount(text("numSeeders"));
  if (const Json* files = Field(obj, "files"); files != nullptr && files->is_array()) {
    for (const Json& f : *files) {
      if (!f.is_object()) continue;
      FileInfo info;
      info.Index = ParseCount(StrVal(Field(f, "index")));
      info.Path = StrVal(Field(f, "path"));
      info.Length = ParseInt64(StrVal(Field(f, "length")));
      // Only "false" deselects a file, so one without this field counts as selected.
      info.Selected = StrVal(Field(f, "selected")) != "false";
      st.Files.push_back(std::move(info));
    }
  }
  // The object alone marks a torrent. Its "info" can be absent, as with a magnet link whose
  // metadata has not arrived yet; BittorrentInfo is then left unset.
  if (const Json* bt = Field(obj, "bittorrent"); bt != nullptr && bt->is_object()) {
    st.IsTorrent = true;
    if (const Json* info = Field(*bt, "info"); info != nullptr && info->is_object()) {
      st.BittorrentInfo = aria2::BittorrentInfo{.Name = StrVal(Field(*info, "name"))};
    }
  }
  return st;
}

// The error member is looked at before the result, so a reply that carries both counts as failed.
// `want_result` decides whether a missing or null result is an error or an empty value.
Result<Json> DecodeReply(std::string_view body, bool want_result) {
  auto reply = ParseJson(body);
  if (!reply) return FailWrap(reply, "decode aria2 response");
  if (!reply->is_object()) {
    return Fail(fmt::format("decode aria2 response: reply is {}, not an object", TypeName(*reply)));
  }
  if (const Json* err = Field(*reply, "error"); err != nullptr && !err->is_null()) {
    if (!err->is_object()) {
      return Fail(fmt::format("decode aria2 response: error is {}, not an object", TypeName(*err)));
    }
    const Json* code = Field(*err, "code");
    const Json* message = Field(*err, "message");
    // Either member may be absent, but a null is accepted only for the message. Code 1 with
    // "Unauthorized" reads "aria2 error 1: Unauthorized"; without a code the number is 0.
    if ((code != nullptr && !code->is_number_integer()) ||
        (message != nullptr && !message->is_null() && !message->is_string())) {
      return Fail("decode aria2 response: error has no integer code and text message");
    }
    return Fail(
        fmt::format("aria2 error {}: {}", code ? code->get<int64_t>() : 0, StrVal(message)));
  }
  const Json* result = Field(*reply, "result");
  if (result == nullptr || result->is_null()) {
    // A caller that needs the answer must not take its absence for an empty one.
    if (want_result) return Fail("decode aria2 response: reply has no result");
    return Json();
  }
  return *result;
}

// The timeout is read from options_, as the parameter has been moved from by then. Members are set
// up in the order of their declaration, so options_ has to stay declared before http_.
Client::Client(ClientOptions options)
    : options_(std::move(options)), http_(HttpOptions(options_.timeout)) {}

std::unique_ptr<Client> NewClient(std::string rpc_url, std::string secret) {
  ClientOptions options;
  options.rpc_url = std::move(rpc_url);
  options.secret = std::move(secret);
  return std::make_unique<Client>(std::move(options));
}

Result<Json> Client::Call(const Context& ctx, const std::string& method, OJson params,
                          bool want_result) const {
  // The token has to be the first parameter, ahead of the method's own: an AddURI without options
  // sends the token and then a list with the one address.
  OJson full = OJson::array();
  full.push_back("token:" + options_.secret);
  for (auto& p : params) full.push_back(std::move(p));
  OJson body = OJson::object();
  body["jsonrpc"] = "2.0";
  body["id"] = NextId();
  body["method"] = method;
  body["params"] = std::move(full);

  http::Request req;
  req.method = "POST";
  req.url = options_.rpc_url;
  req.headers.Set("Content-Type", "application/json");
  // Text that is not valid UTF-8, as a file name on Linux can be, would make dump() throw by
  // default; here the bad bytes are replaced instead.
  req.body = body.dump(-1, ' ', false, OJson::error_handler_t::replace);
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return FailWrap(resp, "aria2 rpc");

  // The status is not looked at: aria2c answers a refused call with 400 and a JSON-RPC error.
  return DecodeReply(resp->body, want_result);
}

// Despite the name this waits for the reply and reports the daemon's error; only the result is
// dropped.
Status Client::Notify(const Context& ctx, const std::string& method, OJson params) const {
  auto r = Call(ctx, method, std::move(params), false);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Client::Gid(const Context& ctx, const std::string& method, OJson params) {
  auto result = Call(ctx, method, std::move(params), true);
  if (!result) return std::unexpected(result.error());
  if (!result->is_string()) return Fail(fmt::format("result is {}, not a GID", TypeName(*result)));
  std::string gid = result->get<std::string>();
  // An empty id would name no job in later calls, so it is refused here.
  if (gid.empty()) return Fail("decode aria2 response: reply has no GID");
  return gid;
}

Result<std::vector<DownloadStatus>> Client::List(const Context& ctx, const std::string& method,
                                                 OJson params) {
  auto result = Call(ctx, method, std::move(params), true);
  if (!result) return std::unexpected(result.error());
  return ParseStatusList(*result);
}

Result<std::string> Client::AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                       const OptionMap& options) {
  // Parameters go by position: the empty list fills the place of the web seed addresses, so that
  // the options come third.
  OJson params = OJson::array({torrent_base64, OJson::array()});
  if (!options.empty()) params.push_back(options);
  return Gid(ctx, "aria2.addTorrent", std::move(params));
}

Result<std::string> Client::AddURI(const Context& ctx, const std::string& uri,
                                   const OptionMap& options) {
  OJson params = OJson::array();
  // The address goes in a list of its own, because the daemon takes several sources for one file
  // there.
  params.push_back(OJson::array({uri}));
  if (!options.empty()) params.push_back(options);
  return Gid(ctx, "aria2.addUri", std::move(params));
}

Status Client::ChangeOption(const Context& ctx, const std::string& gid, const OptionMap& options) {
  // Sent even when empty, unlike the options of the add calls, which are left out.
  OJson opts = OJson::object();
  for (const auto& [k, v] : options) opts[k] = v;
  return Notify(ctx, "aria2.changeOption", OJson::array({gid, std::move(opts)}));
}

Status Client::ForceRemove(const Context& ctx, const std::string& gid) {
  return Notify(ctx, "aria2.forceRemove", OJson::array({gid}));
}

Result<GlobalStat> Client::GetGlobalStat(const Context& ctx) {
  auto result = Call(ctx, "aria2.getGlobalStat", OJson::array(), true);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) {
    return Fail(fmt::format("result is {}, not an object", TypeName(*result)));
  }
  // Checks every member, not only those read below, and is stricter than ParseStatus: a bare
  // number fails the call here. A missing or null member passes and counts as 0.
  for (auto it = result->begin(); it != result->end(); ++it) {
    if (!it->is_string() && !it->is_null()) {
      return Fail(fmt::format("result member {} is {}, not a text", it.key(), TypeName(*it)));
    }
  }
  auto text = [&](std::string_view name) { return StrVal(Field(*result, name)); };
  GlobalStat st;
  st.DownloadSpeed = ParseInt64(text("downloadSpeed"));
  st.UploadSpeed = ParseInt64(text("uploadSpeed"));
  st.NumActive = ParseCount(text("numActive"));
  st.NumWaiting = ParseCount(text("numWaiting"));
  st.NumStopped = ParseCount(text("numStopped"));
  return st;
}

Status Client::Pause(const Context& ctx, const std::string& gid) {
  return Notify(ctx, "aria2.pause", OJson::array({gid}));
}

// The daemon checks the token for this method too, so success means both that it answers and that
// it accepts the secret. The version itself is dropped.
Status Client::Ping(const Context& ctx) { return Notify(ctx, "aria2.getVersion", OJson::array()); }

Status Client::Remove(const Context& ctx, const std::string& gid) {
  return Notify(ctx, "aria2.remove", OJson::array({gid}));
}

Status Client::SaveSession(const Context& ctx) {
  auto saved = Notify(ctx, "aria2.saveSession", OJson::array());
  // Done only after a successful save. The chmod result is not passed on, so `saved` tells about
  // the save alone.
  if (saved) RestrictSessionFile(options_.session_file);
  return saved;
}

Result<std::vector<DownloadStatus>> Client::TellActive(const Context& ctx) {
  return List(ctx, "aria2.tellActive", OJson::array());
}

Result<DownloadStatus> Client::TellStatus(const Context& ctx, const std::string& gid) {
  auto result = Call(ctx, "aria2.tellStatus", OJson::array({gid}), true);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) {
    return Fail(fmt::format("result is {}, not an object", TypeName(*result)));
  }
  return ParseStatus(*result);
}

Result<std::vector<DownloadStatus>> Client::TellStopped(const Context& ctx, int offset, int count) {
  return List(ctx, "aria2.tellStopped", OJson::array({offset, count}));
}

Result<std::vector<DownloadStatus>> Client::TellWaiting(const Context& ctx, int offset, int count) {
  return List(ctx, "aria2.tellWaiting", OJson::array({offset, count}));
}

Status Client::Unpause(const Context& ctx, const std::string& gid) {
  return Notify(ctx, "aria2.unpause", OJson::array({gid}));
}

// Success means that the daemon accepted the request, not that its process has already ended.
Status Client::Shutdown(const Context& ctx) const {
  return Notify(ctx, "aria2.shutdown", OJson::array());
}

}  // namespace moxel::aria2
