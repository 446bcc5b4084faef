/*
 * Downloads one file over HTTP or HTTPS in a single libcurl multi loop. The first request asks for
 * the whole file; its answer selects either one plain stream or a plan of segments, in which it
 * carries on as segment 0 while the loop starts ranged requests for the rest. Callbacks run inside
 * curl_multi_perform and never touch the handles: they leave their verdict in Conn::action, fatal_
 * or restart_, and the loop acts on it. Segment progress is in control_, saved beside the data so
 * a later run can skip the first request and resume.
 */
#include "nativedl/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/curl_init.h"
#include "base/text.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "nativedl/block_writer.h"
#include "nativedl/control.h"
#include "nativedl/data_file.h"
#include "nativedl/headers.h"
#include "nativedl/naming.h"
#include "nativedl/reply.h"

namespace moxel::nativedl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kBufferSize = 256 * 1024;
constexpr int kMaxAttempts = 9;
constexpr int kMaxRedirects = 10;
constexpr auto kCheckpointEvery = std::chrono::seconds(2);
constexpr long kMaxConnects = 16;

bool IsInternal(const http::IpAddress& raw) {
  const http::IpAddress ip = raw.Unmap();
  const auto b = ip.Bytes();
  if (ip.Is4()) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 0;
  }
  static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(b.begin(), b.end(), kLoop)) return true;
  // fc00::/7 (0xFD & 0xFE is 0xFC) and fe80::/10, whose second byte runs from 0x80 to 0xBF.
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Statuses that may pass with time. 509 is left out of the 5xx range, so it ends the job at once
// with its own message.
bool IsRetriedStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status != 509);
}

// Shared with the cancel callback, which may run on another thread and may outlast the Transfer.
// The destructor clears `multi` under the lock before freeing the handle, so a late cancel finds
// null and does not wake a freed one.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

class Transfer;

enum class Role { kFirst, kSegment };
// What OnDone has to do once the request ends. kNone means no complete head was judged, so the
// connection itself failed; kStop means the verdict is already in fatal_ or restart_; kAbandon
// gives up the request without a retry.
enum class Action { kNone, kRedirect, kStatus, kBody, kStop, kAbandon };

// One request chain (with its redirect hops) of the transfer.
struct Conn {
  Transfer* owner = nullptr;
  Role role = Role::kFirst;
  int seg = -1;
  CURL* easy = nullptr;
  // libcurl does not copy this list, so it is freed only after the handle.
  curl_slist* header_list = nullptr;
  Hop hop;
  int redirects = 0;
  bool downgraded = false;  // an https → http hop happened: credentials stay behind
  // Set by the first socket opened for the chain and then kept, so later hops are measured against
  // where the link itself led.
  std::optional<bool> origin_internal;
  // Both ends are inclusive, as in the Range header; -1 asks for the whole file.
  int64_t range_first = -1;
  int64_t range_last = -1;

  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool head_done = false;
  Action action = Action::kNone;
  std::string location;
  bool counted = false;  // counted in the job's conns
  // Bytes accepted from this request alone; OnDone uses it to tell progress from a fruitless
  // attempt.
  int64_t copied = 0;
  bool full = false;
  std::optional<Error> refusal;
  std::optional<std::string> abort_reason;  // set when the loop itself aborts the request
  Clock::time_point started{};
  Clock::time_point last_activity{};
  std::vector<uint8_t> buffer;  // MEGA: libcurl's buffer is not ours to decrypt in
  char errbuf[CURL_ERROR_SIZE] = {};

  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (LowerAscii(key) == LowerAscii(name)) return value;
    }
    return std::nullopt;
  }
};

struct Retry {
  Role role = Role::kFirst;
  int seg = -1;
  Clock::time_point due{};
};

class Transfer {
 public:
  Transfer(const TransferEnv& env, const Context& ctx, std::string folder, std::string path)
      : env_(env),
        opts_(*env.opts),
        hooks_(env.opts->FileHooks.get()),
        ctx_(ctx),
        folder_(std::move(folder)),
        path_(std::move(path)),
        waker_(std::make_shared<Waker>()) {}

  // The checkpoint thread uses file_ and path_, so it is joined first. Easy handles must leave the
  // multi handle before that is cleaned up, and the resolve list goes last because the handles
  // refer to it.
  ~Transfer() {
    AwaitCheckpoint();
    for (auto& conn : conns_) Release(*conn);
    conns_.clear();
    {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (resolve_ != nullptr) curl_slist_free_all(resolve_);
  }

  Status Run();

  // libcurl callbacks.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnWrite(char* data, size_t size, size_t count, void* user);
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address);

 private:
  bool OnHead(Conn& conn);
  bool OnFirstAnswer(Conn& conn);
  size_t OnBody(Conn& conn, const char* data, size_t size);
  void OnDone(Conn& conn, CURLcode code);
  void Launch(Conn& conn);
  void StartFirst();
  void StartSegment(int seg);
  void Release(Conn& conn);
  void Abort(Conn& conn, std::string reason);
  void ScheduleRetry(Role role, int seg, int count);
  void SetFatal(Error err) {
    // The first error wins: later ones are often only its consequences.
    if (!fatal_) fatal_ = std::move(err);
  }
  void Restart();
  void StartWriter();
  Status Settle();
  // Flushes the data and then writes the control file with what was on disk before the flush;
  // `background`: past the loop, which goes on receiving meanwhile (skipped while the last one
  // still runs).
  void Checkpoint(bool background = false);
  void AwaitCheckpoint() {
    if (checkpointer_.joinable()) checkpointer_.join();
  }
  Status Finish();
  // Bytes of segment `i` received so far: written, or on their way to the disk.
  int64_t Received(size_t i) const {
    // `done` covers bytes already written and Pending those still with the writer. Offsets of new
    // data must count both, or two pieces would land in the same place.
    return control_.segments[i].done + (writer_ ? writer_->Pending(i) : 0);
  }
  int64_t Left(size_t i) const {
    const Segment& s = control_.segments[i];
    // `end` is exclusive: a segment from 1000 to 5000 with 1500 written and 500 pending has 2000
    // left.
    return s.end - s.start - Received(i);
  }
  bool AllSegmentsFull() const {
    // Looks at written bytes only, so Settle must run first or bytes still with the writer would
    // count as absent.
    return std::all_of(control_.segments.begin(), control_.segments.end(),
                       [](const Segment& s) { return s.Remaining() == 0; });
  }
  std::string FailureText(const Conn& conn, CURLcode code) const {
    // The loop's own reason comes first, since libcurl knows only that the request stopped; then
    // libcurl's detailed text, then the generic one for the code.
    if (conn.abort_reason) return *conn.abort_reason;
    if (conn.errbuf[0] != '\0') return std::string(TrimAscii(conn.errbuf));
    return curl_easy_strerror(code);
  }

  const TransferEnv& env_;
  const Options& opts_;
  const FileHooks* hooks_;
  const Context& ctx_;
  std::string folder_;
  std::string path_;
  std::string link_;       // the job's link without surrounding blanks
  std::string link_host_;  // credentials go only here and to its subdomains

  CURLM* multi_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::shared_ptr<Waker> waker_;
  Context::Registration registration_;

  DataFile file_;
  std::unique_ptr<BlockWriter> writer_;  // ranged jobs on a disk; ends before file_ closes
  std::thread checkpointer_;             // joined before file_ closes or the control file goes
  // Cleared by the checkpoint thread and read by the loop, hence atomic.
  std::atomic<bool> checkpointing_{false};
  Control control_;
  bool ranged_ = false;
  bool stream_ = false;
  bool stream_done_ = false;
  int64_t stream_written_ = 0;
  int64_t stream_length_ = -1;

  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<int> launch_;  // segments whose first request waits for the loop
  std::vector<Retry> retries_;
  // Failures in a row for each segment; a request that brought data starts the series again.
  std::vector<int> seg_failures_;
  int first_attempts_ = 0;
  // How often the remote file differed from the plan; the second time ends the job.
  int mismatches_ = 0;
  bool restart_ = false;
  std::optional<Error> fatal_;
  Clock::time_point next_checkpoint_{};
  Clock::time_point next_watch_{};
};

// libcurl delivers one header line per call. Lines collect in `fields` until the empty line that
// closes the head, and then OnHead judges the answer. Returning anything but `total` makes libcurl
// end the request, which is how an unwanted body is refused.
size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* conn = static_cast<Conn*>(user);
  const size_t total = size * count;
  conn->last_activity = Clock::now();
  if (conn->head_done) return total;  // trailers
  const std::string_view line(data, total);
  // One request may bring several heads, such as a 100 before the final answer, so each status
  // line discards the fields before it. In "HTTP/1.1 206 Partial Content" the three characters
  // after the first space give 206.
  if (line.starts_with("HTTP/")) {
    conn->fields.clear();
    conn->status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      conn->status = static_cast<int>(ParseInt(line.substr(space + 1, 3)).value_or(0));
    }
    return total;
  }
  const std::string_view trimmed = TrimAscii(line);
  if (trimmed.empty()) {
    if (conn->status >= 100 && conn->status < 200) return total;  // an interim answer
    conn->head_done = true;
    return conn->owner->OnHead(*conn) ? total : 0;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return total;
  conn->fields.emplace_back(std::string(TrimAscii(trimmed.substr(0, colon))),
                            std::string(TrimAscii(trimmed.substr(colon + 1))));
  return total;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* conn = static_cast<Conn*>(user);
  return conn->owner->OnBody(*conn, data, size * count);
}

// Runs with the resolved address before any connection is made, so the decision rests on the real
// IP and not on the host name. A refusal is kept in the Conn; if no answer arrives, OnDone turns
// it into a final error instead of retrying.
curl_socket_t Transfer::OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* conn = static_cast<Conn*>(user);
  const auto ip = http::IpAddress::FromSockaddr(&address->addr, address->addrlen);
  if (!ip) {
    conn->refusal = Error(std::string(texts::kConexaoRecusadaNaoIp));
    return CURL_SOCKET_BAD;
  }
  const auto& policy = conn->owner->opts_.Transport.address_policy;
  if (policy) {
    if (Status allowed = policy(*ip); !allowed) {
      conn->refusal = allowed.error();
      return CURL_SOCKET_BAD;
    }
  }
  // A link the user pasted may point into the LAN and redirect within it; a public one must not
  // lead there.
  const bool internal = IsInternal(*ip);
  if (!conn->origin_internal) {
    conn->origin_internal = internal;
  } else if (!*conn->origin_internal && internal) {
    conn->refusal = Error(fmt::format(texts::kEnderecoInternoBloqueado, ip->Unmap().ToString()));
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Must not run inside a libcurl callback, because it removes and frees the handle. Repeating it is
// harmless: each resource is cleared once released, and `counted` keeps the connection counter
// from dropping twice.
void Transfer::Release(Conn& conn) {
  if (conn.easy != nullptr) {
    curl_multi_remove_handle(multi_, conn.easy);
    curl_easy_cleanup(conn.easy);
    conn.easy = nullptr;
  }
  if (conn.header_list != nullptr) {
    curl_slist_free_all(conn.header_list);
    conn.header_list = nullptr;
  }
  if (conn.counted) {
    env_.conns->fetch_sub(1);
    conn.counted = false;
  }
}

// Starts the request described by `hop` and the range, on a fresh handle. Used for a new Conn and
// again for each redirect hop. The headers are rebuilt each time because the host, and with it the
// right to receive credentials, may have changed.
void Transfer::Launch(Conn& conn) {
  Release(conn);
  conn.status = 0;
  conn.fields.clear();
  conn.head_done = false;
  conn.action = Action::kNone;
  conn.location.clear();
  conn.copied = 0;
  conn.full = false;
  conn.refusal.reset();
  conn.abort_reason.reset();
  conn.errbuf[0] = '\0';
  conn.started = conn.last_activity = Clock::now();

  HeaderList headers{{"User-Agent", opts_.UserAgent}};
  ApplyHeaderOption(env_.header_option ? env_.header_option() : std::string(), headers);
  // Credentials go only to hosts accepted for the link's own host, and not again once the chain
  // has dropped from https to http, even if it returns to https.
  const bool same_site = !conn.downgraded && http::CredentialsMayFollow(link_host_, conn.hop.host);
  for (const auto& [name, value] : headers) {
    if (!same_site && IsCredentialHeader(name)) continue;
    // libcurl reads "Name:" without a value as an order to remove that header; "Name;" sends it
    // empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    conn.header_list = curl_slist_append(conn.header_list, line.c_str());
  }
  if (conn.range_first >= 0) {
    const std::string range = fmt::format("Range: bytes={}-{}", conn.range_first, conn.range_last);
    conn.header_list = curl_slist_append(conn.header_list, range.c_str());
  }

  CURL* e = curl_easy_init();
  if (e == nullptr) {
    SetFatal(Error("out of memory"));
    return;
  }
  conn.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, conn.hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &conn);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, conn.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by OnDone, which checks scheme and count and lets Launch choose the
  // headers anew.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Every segment must be a connection of its own; HTTP/2 would put them all on one.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize));
  // Lengths and offsets are those of the bytes on the wire: no transparent decoding.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // An empty proxy also overrides proxy settings from the environment. Through a proxy, the
  // address check in OnOpenSocket would see the proxy's IP instead of the server's.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.Transport.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts_.Transport.ca_file.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(opts_.Transport.connect_timeout.count()));
  if (resolve_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, conn.header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &conn);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &conn);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &conn);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) SetFatal(Error("cannot start the transfer"));
}

void Transfer::StartFirst() {
  auto conn = std::make_unique<Conn>();
  conn->owner = this;
  conn->role = Role::kFirst;
  auto hop = ResolveHop(link_, "");
  if (!hop) {
    SetFatal(hop.error());
    return;
  }
  conn->hop = *hop;
  Launch(*conn);
  conns_.push_back(std::move(conn));
}

void Transfer::StartSegment(int seg) {
  const Segment& s = control_.segments[static_cast<size_t>(seg)];
  // Nothing to ask for when the segment is full, which is common on resume; an empty range would
  // also be invalid.
  if (Left(static_cast<size_t>(seg)) <= 0) return;
  auto conn = std::make_unique<Conn>();
  conn->owner = this;
  conn->role = Role::kSegment;
  conn->seg = seg;
  // Continues after what was received: a segment from 1000 to 5000 with 1500 bytes in asks for
  // bytes=2500-4999.
  conn->range_first = s.start + Received(static_cast<size_t>(seg));
  conn->range_last = s.end - 1;
  // Each retry starts again from the job's link, not from the last redirect target, so a redirect
  // that has expired is resolved anew.
  auto hop = ResolveHop(link_, "");
  if (!hop) {
    SetFatal(hop.error());
    return;
  }
  conn->hop = *hop;
  Launch(*conn);
  conns_.push_back(std::move(conn));
}

// Judges a complete head. False ends the request before its body, and `action` then tells OnDone
// why; true lets the body through to OnBody and counts the connection as active.
bool Transfer::OnHead(Conn& conn) {
  if (IsRedirectStatus(conn.status)) {
    if (auto location = conn.Field("Location")) {
      conn.action = Action::kRedirect;
      conn.location = *location;
      return false;
    }
  }
  if (conn.status >= 400) {
    conn.action = Action::kStatus;
    return false;
  }
  if (conn.role == Role::kFirst) return OnFirstAnswer(conn);

  Segment& seg = control_.segments[static_cast<size_t>(conn.seg)];
  if (conn.status == 206) {
    bool ok = false;
    if (auto range = ParseContentRange(conn.Field("Content-Range").value_or(""))) {
      // The answer must begin exactly where asked, or bytes would be stored at wrong offsets. It
      // may end early, since a retry fetches the rest, but not late; a total, when given, must be
      // the planned one.
      ok = range->first == conn.range_first && range->last <= conn.range_last &&
           (range->total < 0 || range->total == control_.total);
    } else {
      // Without a readable Content-Range the length is the only evidence, so it must match the
      // request exactly.
      const auto length = ParseInt(conn.Field("Content-Length").value_or(""));
      ok = length && *length == conn.range_last - conn.range_first + 1;
    }
    if (!ok) {
      // The file behind the link is no longer the one the segments were planned for.
      conn.action = Action::kStop;
      restart_ = true;
      return false;
    }
  } else if (conn.status == 200) {
    // A 200 ignores the range and sends the file from byte 0, which fits only a segment that
    // starts there and is still empty. OnBody then cuts the body at the segment's end.
    if (seg.start != 0 || Received(static_cast<size_t>(conn.seg)) != 0) {
      SetFatal(Error(std::string(texts::kServidorSemRetomada)));
      conn.action = Action::kStop;
      return false;
    }
  } else {
    conn.action = Action::kAbandon;
    return false;
  }
  conn.action = Action::kBody;
  env_.conns->fetch_add(1);
  conn.counted = true;
  return true;
}

// Turns the first answer into a plan: name the file, choose stream or segments, and prepare the
// disk before any body byte is accepted. It runs inside a libcurl callback, so it can only queue
// the other segments, not start them.
bool Transfer::OnFirstAnswer(Conn& conn) {
  const int64_t length = ParseInt(conn.Field("Content-Length").value_or("")).value_or(-1);
  const bool accepts = LowerAscii(TrimAscii(conn.Field("Accept-Ranges").value_or(""))) == "bytes";
  // A retry or restart already has its path and keeps it, instead of reserving a second file.
  if (path_.empty()) {
    const std::string name =
        PickName(env_.out, conn.Field("Content-Disposition").value_or(""), conn.hop.url);
    auto reserved = ReserveFile(folder_, name);
    if (!reserved) {
      SetFatal(reserved.error());
      conn.action = Action::kStop;
      return false;
    }
    path_ = *reserved;
  }
  // Segments need a known length, plus the server's consent to ranges or a job with a cipher.
  // Anything else is a stream, which has no control file and cannot resume.
  ranged_ = length > 0 && (accepts || env_.cipher != nullptr);
  env_.set_path(path_, length > 0 ? length : 0);
  env_.done_bytes->store(0);

  if (!ranged_) {
    ::unlink((path_ + std::string(kControlSuffix)).c_str());
    if (Status opened = file_.Open(path_, true, hooks_); !opened) {
      SetFatal(opened.error());
      conn.action = Action::kStop;
      return false;
    }
    stream_ = true;
    stream_written_ = 0;
    stream_length_ = length;
    conn.action = Action::kBody;
    env_.conns->fetch_add(1);
    conn.counted = true;
    return true;
  }

  // A file shorter than MinSplitSize is fetched as one segment but can still resume.
  const int count = length < opts_.MinSplitSize ? 1 : opts_.MaxConnections;
  control_ = Control{env_.uri, length, PlanSegments(length, count)};
  seg_failures_.assign(control_.segments.size(), 0);
  Status ready = file_.Open(path_, true, hooks_);
  if (ready) ready = file_.Allocate(length);
  // The allocated file reaches the disk before the control file that describes it is written.
  if (ready) ready = file_.Sync();
  if (ready) ready = SaveControl(control_, path_, hooks_);
  if (ready) StartWriter();
  if (!ready) {
    // Nothing was fetched: no control file may claim this file.
    control_ = Control{};
    ranged_ = false;
    (void)file_.Close();
    ::unlink((path_ + std::string(kControlSuffix)).c_str());
    SetFatal(ready.error());
    conn.action = Action::kStop;
    return false;
  }
  next_checkpoint_ = Clock::now() + kCheckpointEvery;
  // This answer goes on as segment 0's body; the others get requests of their own.
  conn.role = Role::kSegment;
  conn.seg = 0;
  conn.range_first = 0;
  conn.range_last = control_.segments[0].end - 1;
  // libcurl does not allow adding handles from a callback, so these wait for the loop's next pass.
  for (size_t i = 1; i < control_.segments.size(); ++i) launch_.push_back(static_cast<int>(i));
  conn.action = Action::kBody;
  env_.conns->fetch_add(1);
  conn.counted = true;
  return true;
}

// Stores one piece of body. The offset comes from the counters and not from the request, so pieces
// follow each other without gaps. Ranged jobs with a writer hand the piece over; otherwise it is
// written here. Returning less than `size` makes libcurl end the request.
size_t Transfer::OnBody(Conn& conn, const char* data, size_t size) {
  if (conn.action != Action::kBody || fatal_ || restart_) return 0;
  conn.last_activity = Clock::now();
  int64_t offset = 0;
  size_t take = size;
  Segment* seg = nullptr;
  const auto index = static_cast<size_t>(conn.seg);
  if (stream_ && conn.role == Role::kFirst) {
    offset = stream_written_;
  } else {
    seg = &control_.segments[index];
    offset = seg->start + Received(index);
    // Never past the segment's end: with 1000 bytes left and 16384 delivered, 1000 are kept. The
    // return of 0 below then stops the request, and `full` marks it as success.
    take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), Left(index)));
  }
  if (seg != nullptr && writer_) {
    // The writer decrypts a MEGA piece in its own buffer and counts it in `done` once written.
    if (Status put = writer_->Put(index, offset, reinterpret_cast<const uint8_t*>(data), take);
        !put) {
      SetFatal(put.error());
      return 0;
    }
    conn.copied += static_cast<int64_t>(take);
    // Progress includes bytes still with the writer, while `done`, and so the control file, waits
    // until they are written.
    env_.done_bytes->fetch_add(static_cast<int64_t>(take));
  }
  // When the writer took the piece, the loop below has nothing left to do.
  size_t written = seg != nullptr && writer_ ? take : 0;
  while (written < take) {
    const size_t piece = std::min(take - written, kBufferSize);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data + written);
    const int64_t at = offset + static_cast<int64_t>(written);
    Status status;
    if (env_.cipher != nullptr) {
      conn.buffer.resize(kBufferSize);
      std::memcpy(conn.buffer.data(), bytes, piece);
      // The keystream position is the absolute offset in the file, so segments can be decrypted
      // independently and in any order.
      env_.cipher->XORAt(std::span<uint8_t>(conn.buffer.data(), piece), static_cast<uint64_t>(at));
      status = file_.WriteAt(conn.buffer.data(), piece, at);
    } else {
      status = file_.WriteAt(bytes, piece, at);
    }
    if (!status) {
      SetFatal(status.error());
      return 0;
    }
    written += piece;
    const auto n = static_cast<int64_t>(piece);
    conn.copied += n;
    env_.done_bytes->fetch_add(n);
    if (seg != nullptr) {
      seg->done += n;
    } else {
      stream_written_ += n;
    }
  }
  if (seg != nullptr && Left(index) == 0) {
    // Full: whatever else the answer holds belongs to another segment. A deliberate stop.
    conn.full = true;
    return take == size ? size : 0;
  }
  return size;
}

void Transfer::ScheduleRetry(Role role, int seg, int count) {
  // Doubles from 500 ms up to a limit of 15 s: 500, 1000, 2000, 4000, 8000, then 15000 from the
  // sixth failure on. Capping the shift at 10 keeps it from overflowing.
  milliseconds wait(std::min<int64_t>(int64_t{500} << std::min(count - 1, 10), 15'000));
  if (opts_.BackoffHook) wait = opts_.BackoffHook(wait);
  retries_.push_back(Retry{role, seg, Clock::now() + wait});
}

void Transfer::Abort(Conn& conn, std::string reason) {
  // The reason is stored before OnDone runs, so FailureText reports it. `action` still decides the
  // path: kNone if no head came, kBody if the data stalled.
  conn.abort_reason = std::move(reason);
  Release(conn);
  OnDone(conn, CURLE_OPERATION_TIMEDOUT);
}

// Decides what follows a finished request: another hop, a timed retry, a final error or nothing.
// The handle is released first; the outcome stays readable because it is kept in the Conn. Once
// the job is ending or restarting, single outcomes no longer matter.
void Transfer::OnDone(Conn& conn, CURLcode code) {
  Release(conn);
  if (fatal_ || restart_ || ctx_.Done()) return;
  switch (conn.action) {
    case Action::kRedirect: {
      auto next = ResolveHop(conn.hop.url, conn.location);
      if (!next) return SetFatal(next.error());
      if (next->scheme != "http" && next->scheme != "https") {
        return SetFatal(Error(std::string(texts::kRedirecionamentoEsquema)));
      }
      if (++conn.redirects > kMaxRedirects) {
        return SetFatal(Error(std::string(texts::kRedirecionamentosDemais)));
      }
      // Set once and never cleared, so a later hop back to https does not restore the credentials.
      if (conn.hop.scheme == "https" && next->scheme == "http") conn.downgraded = true;
      conn.hop = *next;
      return Launch(conn);
    }
    case Action::kStatus: {
      const int status = conn.status;
      if (conn.role == Role::kFirst) {
        ++first_attempts_;
        if (!IsRetriedStatus(status) || first_attempts_ >= kMaxAttempts) {
          return SetFatal(Error(HttpStatusMessage(status)));
        }
        return ScheduleRetry(Role::kFirst, -1, first_attempts_);
      }
      int& count = seg_failures_[static_cast<size_t>(conn.seg)];
      ++count;
      // The ninth failure in a row is final, so a segment waits at most eight times.
      if (!IsRetriedStatus(status) || count >= kMaxAttempts) {
        return SetFatal(Error(HttpStatusMessage(status)));
      }
      return ScheduleRetry(Role::kSegment, conn.seg, count);
    }
    case Action::kStop:
    case Action::kAbandon:
      return;
    case Action::kBody: {
      const Error cause(FailureText(conn, code));
      if (conn.role == Role::kFirst) {  // a single stream
        // A stream cannot continue from its middle, so a broken connection is final here, while a
        // segment would be retried.
        if (code != CURLE_OK || conn.abort_reason) {
          return SetFatal(Wrap(cause, texts::kConexaoCaiu));
        }
        // Without a declared length, the clean end of the answer is the only sign of completeness.
        if (stream_length_ > 0 && stream_written_ != stream_length_) {
          return SetFatal(
              Error(fmt::format(texts::kArquivoIncompleto, stream_written_, stream_length_)));
        }
        stream_done_ = true;
        return;
      }
      if (conn.full) return;
      // The copy ended before the segment's end: a lost connection, an idle abort, or a body
      // shorter than asked. A copy that made progress starts a new series of failures.
      int& count = seg_failures_[static_cast<size_t>(conn.seg)];
      // Example: after five fruitless attempts, a request that brings 10 bytes and drops sets the
      // count to 1, so the next wait is 500 ms again.
      count = conn.copied > 0 ? 1 : count + 1;
      if (count >= kMaxAttempts) {
        // libcurl may report success for a body that ended before the segment did; its text would
        // then say nothing useful.
        const Error why = code == CURLE_OK && !conn.abort_reason
                              ? Error(std::string(texts::kFimInesperado))
                              : cause;
        return SetFatal(Wrap(why, texts::kConexaoCaiu));
      }
      return ScheduleRetry(Role::kSegment, conn.seg, count);
    }
    case Action::kNone: {
      if (conn.refusal) return SetFatal(*conn.refusal);
      const Error cause(FailureText(conn, code));
      if (conn.role == Role::kFirst) {
        ++first_attempts_;
        if (first_attempts_ >= kMaxAttempts) return SetFatal(Wrap(cause, texts::kConexaoFalhou));
        return ScheduleRetry(Role::kFirst, -1, first_attempts_);
      }
      int& count = seg_failures_[static_cast<size_t>(conn.seg)];
      ++count;
      if (count >= kMaxAttempts) return SetFatal(Wrap(cause, texts::kConexaoFalhou));
      return ScheduleRetry(Role::kSegment, conn.seg, count);
    }
  }
}

// If direct access cannot be opened there is no writer, and OnBody writes through file_ itself.
void Transfer::StartWriter() {
  if (!file_.OpenDirect()) return;
  BlockWriter::Transform decrypt;
  if (const megacrypt::Cipher* cipher = env_.cipher) {
    decrypt = [cipher](std::span<uint8_t> bytes, int64_t offset) {
      cipher->XORAt(bytes, static_cast<uint64_t>(offset));
    };
  }
  writer_ = std::make_unique<BlockWriter>(file_, control_.segments.size(), std::move(decrypt));
}

// Every byte received goes to the file and is counted in its segment's `done`.
Status Transfer::Settle() {
  if (!writer_) return {};
  Status drained = writer_->Drain();
  // Collect runs even after a failed drain, so the bytes that did get written are still counted;
  // the drain's error is the one reported.
  Status collected = writer_->Collect(control_.segments);
  return drained ? collected : drained;
}

void Transfer::Checkpoint(bool background) {
  if (!ranged_ || !file_.IsOpen() || control_.segments.empty()) return;
  // A slow disk makes periodic checkpoints drop out instead of queueing up behind each other.
  if (background && checkpointing_) return;
  // Also needed when the last one has finished: assigning to a std::thread that is still joinable
  // ends the process.
  AwaitCheckpoint();
  if (Status settled = Settle(); !settled) SetFatal(settled.error());
  // The control file may only claim bytes that are already on disk.
  auto save = [this, snapshot = control_] {
    // The snapshot was taken before this flush, so all it claims is covered by it, while bytes
    // arriving meanwhile wait for the next checkpoint. If the flush fails, the previous control
    // file stays.
    if (file_.Sync()) (void)SaveControl(snapshot, path_, hooks_);
    checkpointing_ = false;
  };
  checkpointing_ = true;
  if (background) {
    checkpointer_ = std::thread(std::move(save));
  } else {
    save();
  }
}

// Starts over when the remote file no longer matches the plan. Connections, queued segments and
// retries refer to the old plan and go first. A second mismatch is final, since a file that keeps
// changing would loop forever.
void Transfer::Restart() {
  restart_ = false;
  for (auto& conn : conns_) Release(*conn);
  conns_.clear();
  launch_.clear();
  retries_.clear();
  if (++mismatches_ >= 2) {
    SetFatal(Error(std::string(texts::kArquivoMudouNoServidor)));
    return;
  }
  // A checkpoint still running could write the control file again after it is deleted.
  AwaitCheckpoint();
  ::unlink((path_ + std::string(kControlSuffix)).c_str());
  // The writer uses file_, so it ends before the file closes.
  writer_.reset();
  (void)file_.Close();
  control_ = Control{};
  seg_failures_.clear();
  ranged_ = false;
  stream_ = false;
  first_attempts_ = 0;
  env_.done_bytes->store(0);
  StartFirst();
}

// Last step of a successful job. For segments it checks both the counted bytes and the size on
// disk, flushes, closes, and deletes the control file only at the very end, so a failure on the
// way leaves the job resumable.
Status Transfer::Finish() {
  if (stream_) {
    if (Status synced = file_.Sync(); !synced) return synced;
    return file_.Close();
  }
  AwaitCheckpoint();
  if (Status settled = Settle(); !settled) return settled;
  writer_.reset();
  int64_t sum = 0;
  for (const Segment& s : control_.segments) sum += s.done;
  struct stat st {};
  if (sum != control_.total) {
    return Fail(fmt::format(texts::kArquivoIncompleto, sum, control_.total));
  }
  if (::stat(path_.c_str(), &st) != 0) return Fail(ErrnoError(fmt::format("stat {}", path_)));
  if (st.st_size < control_.total) {
    return Fail(
        fmt::format(texts::kArquivoIncompleto, static_cast<int64_t>(st.st_size), control_.total));
  }
  if (Status synced = file_.Sync(); !synced) return synced;
  if (Status closed = file_.Close(); !closed) return closed;
  ::unlink((path_ + std::string(kControlSuffix)).c_str());
  return {};
}

// The loop that owns all the handles; it returns when the job is complete, failed or cancelled.
// Each pass handles pending verdicts, starts due requests, lets libcurl run its callbacks,
// collects results and written bytes, checks the timers, then sleeps until something is due.
Status Transfer::Run() {
  link_ = std::string(TrimAscii(env_.uri));
  if (auto url = ParseUrl(link_)) link_host_ = LowerAscii(url->host);
  http::InitCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return Fail("out of memory");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnects);
  for (const std::string& entry : opts_.Transport.resolve_overrides) {
    resolve_ = curl_slist_append(resolve_, entry.c_str());
  }
  waker_->multi = multi_;
  // A cancel only interrupts the poll; the loop then sees ctx_.Done() itself. The lambda holds its
  // own share of the Waker, not `this`.
  registration_ = ctx_.OnCancel([waker = waker_] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  if (!path_.empty()) {
    auto saved = LoadControl(path_);
    // Resuming needs a control file for the same link, a known total and the data file itself.
    // Otherwise the job begins anew, writing to the same path.
    if (saved && saved->uri == env_.uri && saved->total > 0 && ::access(path_.c_str(), F_OK) == 0) {
      if (Status opened = file_.Open(path_, false, hooks_); !opened) return opened;
      control_ = std::move(*saved);
      ranged_ = true;
      seg_failures_.assign(control_.segments.size(), 0);
      StartWriter();
      int64_t sum = 0;
      for (const Segment& s : control_.segments) sum += s.done;
      env_.done_bytes->store(sum);
      env_.set_path(path_, control_.total);
      next_checkpoint_ = Clock::now() + kCheckpointEvery;
      // If all segments are already full, no request starts and the loop goes straight to Finish.
      for (size_t i = 0; i < control_.segments.size(); ++i) {
        StartSegment(static_cast<int>(i));
      }
    } else {
      StartFirst();
    }
  } else {
    StartFirst();
  }

  // Checking four times per idle period means a stall is noticed at most about a quarter late.
  const milliseconds watch_every = std::max(opts_.IdleTimeout / 4, milliseconds(1));
  next_watch_ = Clock::now() + watch_every;
  // Connections go first so that no more data arrives, then a last checkpoint in the foreground
  // saves what was received for a later run.
  auto stop_all = [&] {
    for (auto& conn : conns_) Release(*conn);
    conns_.clear();
    Checkpoint();
  };

  while (true) {
    if (ctx_.Done()) {
      stop_all();
      return ctx_.Err();
    }
    if (fatal_) {
      stop_all();
      return Fail(*fatal_);
    }
    if (restart_) {
      Restart();
      continue;
    }
    // Conns are removed only here, outside the loops that walk over conns_. A redirect has a new
    // handle by now and stays.
    std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->easy == nullptr; });
    for (int seg : launch_) StartSegment(seg);
    launch_.clear();

    const auto now = Clock::now();
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      const Retry retry = *it;
      it = retries_.erase(it);
      if (retry.role == Role::kFirst) {
        StartFirst();
      } else {
        StartSegment(retry.seg);
      }
    }
    if (fatal_) continue;

    if (conns_.empty() && retries_.empty()) {
      if (ranged_) {
        // No request is left, but the writer may still hold bytes; without this, a complete
        // download would look unfinished.
        if (Status settled = Settle(); !settled) {
          SetFatal(settled.error());
          continue;
        }
      }
      if (stream_ && stream_done_) return Finish();
      if (ranged_ && AllSegmentsFull()) return Finish();
      // Reached when a request was abandoned: the progress is saved before failing, so another run
      // can continue.
      if (ranged_) {
        Checkpoint();
        return Fail(std::string(texts::kDownloadIncompleto));
      }
      // A stream whose request ended without finishing it or failing: nothing is left to wait
      // for.
      return Fail(std::string(texts::kDownloadIncompleto));
    }

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      SetFatal(Error(curl_multi_strerror(mc)));
      continue;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Conn* conn = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &conn);
      // Copied before OnDone, which removes the handle and with it the message `msg` points to.
      const CURLcode code = msg->data.result;
      if (conn != nullptr) OnDone(*conn, code);
    }
    // Moves writes finished since the last pass into `done` and brings write errors to the loop.
    if (writer_) {
      if (Status collected = writer_->Collect(control_.segments); !collected) {
        SetFatal(collected.error());
      }
    }

    const auto after = Clock::now();
    if (ranged_ && after >= next_checkpoint_) {
      Checkpoint(true);
      next_checkpoint_ = after + kCheckpointEvery;
    }
    if (after >= next_watch_) {
      for (auto& conn : conns_) {
        if (conn->easy == nullptr) continue;
        // Two separate limits: until the head is complete the time since the start counts, and
        // after that the time since the last data. A slow but steady body is therefore never cut.
        if (!conn->head_done && after - conn->started > opts_.Transport.header_timeout) {
          Abort(*conn,
                fmt::format(texts::kSemRespostaEm, opts_.Transport.header_timeout.count() / 1000));
        } else if (conn->head_done && after - conn->last_activity > opts_.IdleTimeout) {
          Abort(*conn, fmt::format(texts::kNenhumDadoEm, opts_.IdleTimeout.count()));
        }
      }
      next_watch_ = after + watch_every;
    }

    // Sleeps until the earliest of the watch, the next checkpoint and the due retries.
    Clock::time_point wake = next_watch_;
    if (ranged_) wake = std::min(wake, next_checkpoint_);
    for (const Retry& r : retries_) wake = std::min(wake, r.due);
    const auto wait = std::chrono::duration_cast<milliseconds>(wake - Clock::now());
    // A moment already past gives 0, a poll that returns at once; the upper limit of one second
    // keeps the loop from sleeping longer.
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
    // The request that ended in this pass may have been the last one: no handle is left to wake
    // the poll, and a finished job would sit "active" through a whole poll time-out.
    const bool none_running = std::none_of(conns_.begin(), conns_.end(),
                                           [](const auto& c) { return c->easy != nullptr; });
    if (!launch_.empty() || restart_ || fatal_ || (none_running && retries_.empty())) continue;
    if (CURLMcode pc = curl_multi_poll(multi_, nullptr, 0, timeout, nullptr); pc != CURLM_OK) {
      SetFatal(Error(curl_multi_strerror(pc)));
    }
  }
}

}  // namespace

// Statuses below 400 are not errors and give an empty text. The specific cases come first and the
// general one takes the rest, such as 500.
std::string HttpStatusMessage(int status) {
  if (status < 400) return {};
  if (status == 401 || status == 403) return fmt::format(texts::kAutorizacaoFalhou, status);
  if (status == 404 || status == 410) {
    return fmt::format(texts::kArquivoNaoEncontradoHttp, status);
  }
  if (status == 429) return fmt::format(texts::kServidorPediuEspera, status);
  if (status == 509) {
    return fmt::format(texts::kLimiteTransferenciaSite, status);
  }
  return fmt::format(texts::kServidorRespondeuHttp, status);
}

// Blocks until the job ends. The Transfer keeps references to `env` and `ctx`, which outlive it
// here because it is local to the call.
Status RunHttp(const TransferEnv& env, const Context& ctx, const std::string& folder,
               const std::string& path) {
  Transfer transfer(env, ctx, folder, path);
  return transfer.Run();
}

}  // namespace moxel::nativedl
