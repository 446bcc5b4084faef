/*
 * Performs HTTP requests through libcurl and follows redirects itself, one libcurl transfer per
 * request of the chain. Client::Do checks the request, borrows a multi handle from the client's
 * pool and has Transfer::Run drive each hop, while the callbacks collect headers, body and stop
 * reasons in a Hop. Do then reads the Hop to fail, plan the next hop or build the Response.
 * Cookies, DNS results and TLS sessions live in a share guarded by per-kind mutexes, and open
 * connections stay in the pooled multi handles. Cancelling the Context wakes the waiting loop
 * through a Waker that outlives the transfer if need be.
 */
#include "base/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/http/curl_init.h"
#include "base/http/reply_header.h"
#include "base/text.h"

namespace moxel::http {

namespace {

using Clock = Context::Clock;

// Idle multi handles kept per client; each holds the connections its last transfer left open.
constexpr size_t kMaxIdleMultis = 4;
// With four idle multis this bounds the idle connections of a client at 16.
constexpr long kMaxConnectsPerMulti = 4;
// Bytes libcurl reads per receive call and hands per write callback.
constexpr long kReceiveBufferSize = 100 * 1024;

bool IsToken(std::string_view text) {
  // Do replaces an empty method with GET before asking, so this line matters for header names.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// CR, LF or NUL in a value would let a caller's data start a header of its own.
bool IsSafeValue(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// State of one request of the chain, shared with libcurl's callbacks.
struct Hop : ReplyHead {
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  // Points at the client's option; a null pointer or an empty function both mean that connections
  // are not checked.
  const ConnectCheck* connect_check = nullptr;

  // Set by the first body bytes. Header lines after that are trailers, and Do keeps a partial
  // reply only when this is set.
  bool body_started = false;
  // Chosen once, at the first body bytes, and kept for the rest of the hop.
  bool to_sink = false;
  std::string body;
  // Most bytes `body` may hold; bytes handed to a sink are not counted.
  int64_t cap = 0;
  // OnWrite filled `body` up to `cap` and stopped the transfer; Do then ignores libcurl's write
  // error and decides by the overflow option.
  bool overflowed = false;
  bool head_stop = false;  // on_head ended the transfer after the header block
  std::optional<Error> sink_error;
  // The first refusal of the connect check; later addresses of the same host do not replace it.
  std::optional<Error> refusal;
  int sockets_opened = 0;
};

// libcurl hands over one complete header line per call. ReadLine gathers them in the Hop and its
// result tells when the block has ended, which is the moment on_head is asked.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t total = size * count;
  // Trailers of a chunked body come this way too; they are not the response's headers.
  if (hop->body_started) return total;
  const bool block_end = hop->ReadLine(std::string_view(data, total));
  // Interim 1xx replies are not the answer yet, and a redirect may still be followed, so neither
  // is shown to on_head.
  if (block_end && hop->status >= 200 && !hop->IsRedirect() && hop->request->on_head) {
    Headers headers;
    for (const auto& [name, value] : hop->fields) headers.Add(name, value);
    if (!hop->request->on_head(hop->status, headers)) {
      hop->head_stop = true;
      // A count other than `total` makes libcurl end the transfer with an error; `head_stop` lets
      // Do treat that as a wanted stop.
      return 0;
    }
  }
  return total;
}

// Passes body bytes to the sink or buffers them under the cap. Returning 0 ends the transfer, so
// each such return first records its reason in the Hop for Do to read.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t total = size * count;
  if (!hop->body_started) {
    hop->body_started = true;
    // The body of a redirect that may be followed never reaches the sink; it is buffered under
    // the cap in case the redirect ends up being the response.
    hop->to_sink = static_cast<bool>(hop->request->sink) && !hop->IsRedirect();
    if (!hop->to_sink) {
      // The length is only a hint to avoid regrowth: 5000000 announced under a cap of 1000000
      // reserves 1000000. A missing or unreadable value just skips the reservation, and decoded
      // data may outgrow the announced length.
      if (auto length = hop->Field("Content-Length")) {
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (ec == std::errc() && value > 0) {
          hop->body.reserve(static_cast<size_t>(std::min(value, hop->cap)));
        }
      }
    }
  }
  if (hop->to_sink) {
    Status status = hop->request->sink(std::string_view(data, total));
    if (!status) {
      hop->sink_error = status.error();
      return 0;
    }
    return total;
  }
  // `body` never exceeds `cap`, so this cannot wrap. With cap 10 and 8 bytes held, a piece of 2
  // fits exactly and is no overflow; a piece of 5 adds 2 bytes and stops the transfer.
  const auto room = static_cast<size_t>(hop->cap) - hop->body.size();
  if (total <= room) {
    hop->body.append(data, total);
    return total;
  }
  hop->body.append(data, room);
  hop->overflowed = true;
  return 0;
}

// A nonzero result makes libcurl finish with CURLE_ABORTED_BY_CALLBACK, which Do turns into the
// Context's own error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  return hop->ctx->Done() ? 1 : 0;
}

// Runs for each new connection with the address already resolved, so the check judges the IP about
// to be dialled and not the host name. After CURL_SOCKET_BAD libcurl may try the host's next
// address. A reused connection opens no socket and does not come through here.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->connect_check != nullptr && *hop->connect_check) {
    const auto ip = IpAddress::FromSockaddr(&address->addr, address->addrlen);
    if (!ip) {
      if (!hop->refusal) hop->refusal = Error("connection to a non-IP address refused");
      return CURL_SOCKET_BAD;
    }
    uint16_t port = 0;
    if (address->family == AF_INET) {
      sockaddr_in in{};
      // Copied out instead of cast, which avoids aliasing and alignment trouble with the generic
      // sockaddr. The port is in network byte order until ntohs.
      std::memcpy(&in, &address->addr, sizeof(in));
      port = ntohs(in.sin_port);
    } else {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &address->addr, sizeof(in6));
      port = ntohs(in6.sin6_port);
    }
    if (Status status = (*hop->connect_check)(*ip, port); !status) {
      if (!hop->refusal) hop->refusal = status.error();
      return CURL_SOCKET_BAD;
    }
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // Counts sockets created, not connections made; Do uses it to tell whether every attempt was
  // refused.
  if (fd >= 0) ++hop->sockets_opened;
  return fd;
}

// Lets a cancel wake the transfer loop at once, and never after the multi handle went back.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

}  // namespace

// curl_global_init has to finish before other libcurl use; call_once makes concurrent first
// callers wait for it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Drops all entries that match in any letter case and appends the new one at the end, so a
// replaced header loses its former position.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreAsciiCase(e.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualsIgnoreAsciiCase(e.first, name); });
}

// The first match wins when a name is repeated; GetAll returns the repeats in the order they were
// added.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (EqualsIgnoreAsciiCase(key, name)) out.push_back(value);
  }
  return out;
}

// True when the next host is the first one or a subdomain of it, never for the parent: "host.test"
// may lead to "api.host.test" but not the other way round. The hosts are compared without
// brackets, one trailing dot or letter case.
bool CredentialsMayFollow(std::string_view first_host, std::string_view next_host) {
  auto normal = [](std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return LowerAscii(host);
  };
  const std::string first = normal(first_host);
  const std::string next = normal(next_host);
  // An empty name would count as a suffix of every host, so it matches nothing.
  if (first.empty() || next.empty()) return false;
  if (first == next) return true;
  // An IP literal matches only itself: "0.0.1" is no parent of "127.0.0.1".
  if (IpAddress::Parse(first) || IpAddress::Parse(next)) return false;
  // For "host.test" (9) and "api.host.test" (13) the character at 13 - 9 - 1 = 3 is the dot. For
  // "myhost.test" (11) it is index 1, a "y", so the host is unrelated. The size test comes first
  // to keep the index from wrapping.
  return next.size() > first.size() && next.ends_with(first) &&
         next[next.size() - first.size() - 1] == '.';
}

RedirectPolicy DefaultRedirectPolicy() {
  return [](const std::string&, const std::vector<std::string>& chain) -> Result<RedirectAction> {
    // `chain` already includes the request that was just answered, so its size is the number of
    // requests made.
    if (chain.size() >= static_cast<size_t>(kMaxRequestsPerChain)) {
      return Fail(fmt::format("stopped after {} redirects", kMaxRequestsPerChain));
    }
    return RedirectAction::kFollow;
  };
}

// What one client shares between concurrent Do calls. Its address is handed to libcurl as lock
// data, so it must not move; Client therefore holds it by pointer.
struct Client::Impl {
  ClientOptions options;
  // Null until the first transfer, and afterwards too if libcurl could not make one; transfers
  // then run without sharing.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a thread busy with cookies does not hold up a DNS
  // lookup.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Connections are not put in the share: libcurl 7.88 documents a shared connection cache as
  // unsafe between concurrent threads. They live in multi handles instead, each used by one
  // transfer at a time and pooled here, so reuse never crosses clients.
  std::mutex pool_mu;
  std::vector<CURLM*> idle_multis;  // guarded by pool_mu

  std::once_flag share_once;

  explicit Impl(ClientOptions opts) : options(std::move(opts)) {
    // Calling an empty std::function throws; filling it here lets Do call the policy without a
    // test.
    if (!options.redirect_policy) options.redirect_policy = DefaultRedirectPolicy();
  }

  // Made on the first transfer: a client that never fetches (most of an idle program's) then
  // never opens libcurl.
  CURLSH* Share() {
    std::call_once(share_once, [this] {
      InitCurlOnce();
      share = curl_share_init();
      // call_once counts this as done, so a failed creation is not tried again.
      if (share == nullptr) return;
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      if (options.cookies) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    });
    return share;
  }

  // All transfers must have ended, since only idle multis are listed. The mutexes are members and
  // outlive this body, so the lock callbacks still work during the share's cleanup.
  ~Impl() {
    for (CURLM* multi : idle_multis) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access kind is ignored: shared reads take the mutex exclusively as well.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  // Takes the multi returned last, whose connections are the likeliest to be still open. A new one
  // is made outside the lock, and null means that libcurl could not allocate it.
  CURLM* AcquireMulti() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle_multis.empty()) {
        CURLM* multi = idle_multis.back();
        idle_multis.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnectsPerMulti);
    return multi;
  }

  // The multi must hold no easy handle any more. Beyond four idle ones it is destroyed, after the
  // lock is released, because closing connections can take time.
  void ReleaseMulti(CURLM* multi) {
    {
      std::lock_guard lock(pool_mu);
      if (idle_multis.size() < kMaxIdleMultis) {
        idle_multis.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// A move passes on the pointer and leaves Impl where it is, so the address given to the share's
// lock callbacks stays valid.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

namespace {

// What the next request sends. Do fills it from the caller's request and rewrites it after each
// followed redirect.
struct HopPlan {
  HopTarget target;
  std::string method;
  // Points into the Request that Do owns, which outlives every hop.
  const std::string* body = nullptr;  // nullptr: no body
  Headers headers;
};

// What a finished transfer left: libcurl's code and text, or nothing on success.
struct HopOutcome {
  CURLcode code = CURLE_OK;
  std::string text;
  bool cancelled = false;  // the Context ended while the loop waited
};

// Drives the hops of one Do call on a single multi handle, so a redirect to the same server can
// reuse its connection. It borrows the options, share, multi and Context, all of which must
// outlive it.
class Transfer {
 public:
  Transfer(const ClientOptions& options, CURLSH* share, CURLM* multi, const Context& ctx)
      : options_(options),
        share_(share),
        multi_(multi),
        ctx_(ctx),
        waker_(std::make_shared<Waker>()) {
    // Set before the registration, since a cancel may call back as soon as that exists.
    waker_->multi = multi_;
    // The callback holds its own reference to the Waker, so one that runs late still finds a live
    // mutex and flag.
    registration_ = ctx_.OnCancel([waker = waker_] {
      std::lock_guard lock(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
  }

  // Taking the lock waits for a wake-up in progress; later ones then see null. Only after this may
  // the multi go to another transfer.
  ~Transfer() {
    std::lock_guard lock(waker_->mu);
    waker_->multi = nullptr;
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs one request to its end. A failed Result means the transfer could not be set up or driven;
  // a network or protocol failure comes back as the outcome's code. The callbacks keep the address
  // of `hop`, so it must stay in place until this returns.
  Result<HopOutcome> Run(const HopPlan& plan, Hop& hop, std::optional<Clock::time_point> deadline,
                         bool decode) {
    EasyHandle easy(curl_easy_init());
    if (!easy) return Fail("out of memory");
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    const ClientOptions& options = options_;

    curl_easy_setopt(e, CURLOPT_URL, plan.target.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which would affect the whole multithreaded
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // libcurl's 16 KiB default costs a callback and a recv per 16 KiB; on fast links that caps
    // streaming well below the curl program, which reads 100 KiB at a time.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // Do follows redirects itself, so that the policy, the scheme check and the credential rules
    // apply to each one.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share_);
    if (options.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    if (options.proxy == Proxy::kNone) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    if (deadline) {
      // The deadline is absolute, so each hop gets only the time left. 0.4 ms rounds up to 1, and
      // a deadline 3 ms past also gives 1, because libcurl reads 0 as no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, left.count())));
    }

    // A proxy's CONNECT answer is no reply of the server's: on_head must not see it.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    // Without this libcurl would not call the progress function, and cancels would be noticed only
    // by the loop.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);

    if (decode) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    } else {
      // The caller asked for a range or chose the encodings, so the bytes are delivered as the
      // server sent them.
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }

    if (plan.method == "HEAD") {
      // Given as a mere custom method, HEAD would leave libcurl waiting for the body that
      // Content-Length announces.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (plan.method == "GET" && plan.body == nullptr) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (plan.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        // Replaces only the verb. For PUT with a body it is POSTFIELDS below that makes libcurl
        // send one.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
      }
      if (plan.body != nullptr) {
        // The explicit size keeps NUL bytes in the body from ending it. libcurl stores only the
        // pointer, so the string must stay unchanged during the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(plan.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, plan.body->data());
      }
    }

    Slist header_list;
    auto append = [&](const std::string& line) -> bool {
      // The result is the head of the whole list, usually the same pointer as before. The old
      // owner must therefore let go before the reset, or the list would be freed twice. On failure
      // the old list stays owned.
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next == nullptr) return false;
      (void)header_list.release();
      header_list.reset(next);
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : plan.headers) {
      // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove it.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise label any body as a form and hold large ones for "100 Continue".
    if (plan.body != nullptr && !plan.headers.Has("Content-Type"))
      ok = ok && append("Content-Type:");
    if (!plan.headers.Has("Expect")) ok = ok && append("Expect:");
    if (!ok) return Fail("out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

    // From here on, each way out must first take the handle off the multi, which goes back to the
    // pool while `easy` is destroyed.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) return Fail("cannot start the transfer");
    HopOutcome outcome;
    int running = 1;
    while (true) {
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi_, e);
        return Fail(curl_multi_strerror(mc));
      }
      // Tested before the Context, so a transfer that has finished counts even if the cancel came
      // at the same moment.
      if (running == 0) break;
      if (ctx_.Done()) {
        outcome.cancelled = true;
        break;
      }
      // Sleeps until there is socket activity, a libcurl timer, a wake-up from the Waker or one
      // second has passed.
      if (const CURLMcode pc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); pc != CURLM_OK) {
        curl_multi_remove_handle(multi_, e);
        return Fail(curl_multi_strerror(pc));
      }
      if (ctx_.Done()) {
        outcome.cancelled = true;
        break;
      }
    }
    if (!outcome.cancelled) {
      int queued = 0;
      // The result has to be read before the handle is removed, since removal discards its queued
      // message.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) outcome.code = msg->data.result;
      }
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      // 0 means libcurl got no final status, and then the one parsed from the headers stays.
      if (status > 0) hop.status = static_cast<int>(status);
    }
    // Taking a running transfer out closes its connection, so nothing half-read is reused.
    curl_multi_remove_handle(multi_, e);
    // Prefers the detailed message to the general one for the code, and copies it because the
    // buffer ends with this call.
    outcome.text =
        errbuf[0] != '\0' ? std::string(TrimAscii(errbuf)) : curl_easy_strerror(outcome.code);
    return outcome;
  }

 private:
  const ClientOptions& options_;
  CURLSH* share_;
  CURLM* multi_;
  const Context& ctx_;
  std::shared_ptr<Waker> waker_;
  // Declared last and so destroyed first, while the Waker is still held.
  Context::Registration registration_;
};

// Starts from the caller's headers for each hop, not from those last sent. In a chain from one
// site to another and back, credentials are left out for the foreign host and sent again on
// return.
Headers HeadersForHop(const Request& request, bool same_site, bool drop_content) {
  static constexpr std::string_view kCredentials[] = {"Authorization", "Cookie",
                                                      "Proxy-Authorization"};
  Headers out;
  for (const auto& [name, value] : request.headers) {
    if (!same_site) {
      const bool credential =
          std::any_of(std::begin(kCredentials), std::end(kCredentials),
                      [&](std::string_view c) { return EqualsIgnoreAsciiCase(c, name); }) ||
          std::any_of(request.sensitive_headers.begin(), request.sensitive_headers.end(),
                      [&](const std::string& s) { return EqualsIgnoreAsciiCase(s, name); });
      if (credential) continue;
    }
    // A body dropped on the way also drops the fields that described it.
    if (drop_content && name.size() >= 8 && EqualsIgnoreAsciiCase(name.substr(0, 8), "Content-")) {
      continue;
    }
    out.Add(name, value);
  }
  return out;
}

}  // namespace

// Validates everything before touching the network, then loops over the chain until a reply is to
// be returned or a step fails. The deadline covers the whole chain and is not renewed per hop.
Result<Response> Client::Do(const Context& ctx, Request request) const {
  const std::string original_method = request.method.empty() ? "GET" : request.method;
  // Errors name the caller's method, even after a redirect has changed it to GET, and show the URL
  // only in redacted form.
  auto fail_at = [&](const std::string& url, const Error& cause) {
    return FailWrap(cause, fmt::format("{} {}", original_method, RedactURL(url)));
  };
  if (!IsToken(original_method)) return fail_at(request.url, Error("invalid method"));
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return fail_at(request.url, Error("invalid header name"));
    // The value may be a secret: it is never quoted.
    if (!IsSafeValue(value)) {
      return fail_at(request.url, Error(fmt::format("invalid value for header {}", name)));
    }
  }

  auto first = ParseHopTarget(request.url);
  if (!first) return fail_at(request.url, first.error());
  if (Status scheme = CheckScheme(*first); !scheme) return fail_at(request.url, scheme.error());

  std::optional<Clock::time_point> client_deadline;
  // A timeout of zero or less means no limit from the client.
  if (impl_->options.timeout.count() > 0) client_deadline = Clock::now() + impl_->options.timeout;
  std::optional<Clock::time_point> deadline = client_deadline;
  bool context_deadline_rules = false;
  if (auto ctx_deadline = ctx.Deadline();
      ctx_deadline && (!deadline || *ctx_deadline < *deadline)) {
    deadline = ctx_deadline;
    // Remembers whose limit applies. With a 30 s client timeout and 10 s left in the Context, the
    // Context's deadline is used and its error is expected; on a tie the client's stays.
    context_deadline_rules = true;
  }
  // A slice of an encoded body cannot be decoded on its own, and a caller naming encodings wants
  // to handle them.
  const bool decode = !request.headers.Has("Range") && !request.headers.Has("Accept-Encoding");
  const int64_t cap = request.max_body > 0 ? request.max_body : kDefaultMaxBody;
  // Copied because `first` is moved into the plan, while later redirects are still compared with
  // the starting host.
  const std::string first_host = first->host;

  CURLSH* share = impl_->Share();
  CURLM* multi = impl_->AcquireMulti();
  if (multi == nullptr) return fail_at(request.url, Error("out of memory"));
  // Declared before `transfer` and so destroyed after it: the Waker has let go of the multi before
  // the pool can lend it out again.
  std::unique_ptr<CURLM, std::function<void(CURLM*)>> multi_guard(
      multi, [impl = impl_.get()](CURLM* m) { impl->ReleaseMulti(m); });
  Transfer transfer(impl_->options, share, multi, ctx);

  HopPlan plan;
  plan.target = std::move(*first);
  plan.method = original_method;
  // Methods that usually carry no body send none when it is empty; the others send an explicit
  // empty one, so the server sees a Content-Length.
  const bool bodiless = original_method == "GET" || original_method == "HEAD" ||
                        original_method == "DELETE" || original_method == "OPTIONS";
  plan.body = (request.body.empty() && bodiless) ? nullptr : &request.body;
  plan.headers = request.headers;
  bool content_dropped = false;
  std::vector<std::string> chain;

  while (true) {
    const std::string& url = plan.target.url;
    if (Status done = ctx.Err(); !done) return fail_at(url, done.error());
    if (client_deadline && Clock::now() >= *client_deadline) {
      return fail_at(url, Error(kDeadlineExceeded, fmt::format("client timeout of {} ms exceeded",
                                                               impl_->options.timeout.count())));
    }
    // Added before the request runs, so the policy and the limit below count it.
    chain.push_back(url);

    // Fresh for each request, so no header, body or stop reason carries over from the previous
    // hop.
    Hop hop;
    bool broke_off = false;
    hop.ctx = &ctx;
    hop.request = &request;
    hop.connect_check = &impl_->options.connect_check;
    // With a sink only the body of a redirect is buffered, and the default limit covers that.
    hop.cap = request.sink ? kDefaultMaxBody : cap;
    auto outcome = transfer.Run(plan, hop, deadline, decode);
    if (!outcome) return fail_at(url, outcome.error());

    if (outcome->cancelled || outcome->code == CURLE_ABORTED_BY_CALLBACK) {
      if (Status done = ctx.Err(); !done) return fail_at(url, done.error());
    }
    // An overflow or a stop by on_head also looks like a write error to libcurl, but both are
    // handled as replies further down.
    if (outcome->code != CURLE_OK && !hop.overflowed && !hop.head_stop) {
      if (hop.sink_error) return fail_at(url, *hop.sink_error);
      // A refusal explains the failure only if no address got a socket or none could be connected.
      // If one address was refused and another connected but broke later, libcurl's own error is
      // the true cause.
      if (hop.refusal && (hop.sockets_opened == 0 || outcome->code == CURLE_COULDNT_CONNECT)) {
        return fail_at(url, *hop.refusal);
      }
      if (outcome->code == CURLE_OPERATION_TIMEDOUT) {
        // libcurl can give up a moment before the deadline it was handed; when that deadline was
        // the context's, the context's own answer is the one the caller expects.
        if (context_deadline_rules && Clock::now() < *deadline) {
          (void)ctx.WaitFor(*deadline - Clock::now());
        }
        if (Status done = ctx.Err(); !done) return fail_at(url, done.error());
        return fail_at(url, Error(kDeadlineExceeded, outcome->text));
      }
      // A broken reply is kept only if it is buffered, has begun its body and is no redirect, and
      // if the caller accepts both partial and cut-off bodies.
      const bool keep = request.keep_partial && request.overflow == Overflow::kKeepFirst &&
                        !request.sink && hop.body_started && !hop.IsRedirect();
      if (!keep) return fail_at(url, Error(outcome->text));
      broke_off = true;
    }

    if (hop.IsRedirect()) {
      auto next = ResolveLocation(url, *hop.Field("Location"));
      if (!next) return fail_at(url, next.error());
      auto action = impl_->options.redirect_policy(next->url, chain);
      if (!action) return fail_at(next->url, action.error());
      if (*action == RedirectAction::kFollow) {
        // Enforced whatever the policy answered: a policy may only stop sooner or keep the
        // redirect answer.
        if (Status scheme = CheckScheme(*next); !scheme) return fail_at(next->url, scheme.error());
        if (chain.size() >= static_cast<size_t>(kMaxRequestsPerChain)) {
          return fail_at(next->url,
                         Error(fmt::format("stopped after {} redirects", kMaxRequestsPerChain)));
        }
        // 307 and 308 repeat the method and body. After any other redirect a POST becomes a GET
        // without a body, while HEAD stays HEAD.
        if (hop.status != 307 && hop.status != 308) {
          if (plan.method != "GET" && plan.method != "HEAD") {
            plan.method = "GET";
            content_dropped = true;
          }
          // A GET sent with a body loses it too, so its Content- fields have to go. The flag stays
          // set for the rest of the chain.
          if (plan.body != nullptr) content_dropped = true;
          plan.body = nullptr;
        }
        plan.headers =
            HeadersForHop(request, CredentialsMayFollow(first_host, next->host), content_dropped);
        // Comes last because `url` refers into the old target and the line above still needs the
        // new host.
        plan.target = std::move(*next);
        continue;
      }
    }

    Response response;
    response.status = hop.status;
    response.body_skipped = hop.head_stop;
    for (auto& [name, value] : hop.fields) response.headers.Add(std::move(name), std::move(value));
    response.final_url = url;
    if (hop.overflowed) {
      // With a sink this can only be a redirect kept as the answer. Otherwise kFail rejects the
      // reply and the other choice returns the first `cap` bytes marked as truncated.
      if (request.sink || request.overflow == Overflow::kFail) {
        return fail_at(url, Error(fmt::format("reply larger than {} bytes", hop.cap)));
      }
      response.truncated = true;
    }
    if (broke_off) response.truncated = true;
    if (decode) {
      // The body handed back is decoded, so the fields describing the encoded form would lie.
      const std::string encoding =
          LowerAscii(response.headers.Get("Content-Encoding").value_or(""));
      if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
        response.headers.Remove("Content-Encoding");
        response.headers.Remove("Content-Length");
      }
    }
    if (request.sink) {
      // Only a redirect answer kept as the response was buffered.
      if (!hop.body.empty()) {
        if (Status sunk = request.sink(hop.body); !sunk) return fail_at(url, sunk.error());
      }
    } else {
      response.body = std::move(hop.body);
    }
    return response;
  }
}

std::vector<Cookie> Client::Cookies() const {
  std::vector<Cookie> out;
  // Reads the share directly and not through Share(), so asking for cookies before the first
  // transfer gives an empty list without starting libcurl.
  if (!impl_->options.cookies || impl_->share == nullptr) return out;
  // The jar lives in the share; any handle attached to it reads it under the share's lock.
  EasyHandle easy(curl_easy_init());
  if (!easy) return out;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, impl_->share);
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  // The list belongs to the caller of curl_easy_getinfo; this frees it on return, after the loop
  // has read it.
  const Slist owned(list);
  for (const curl_slist* item = list; item != nullptr; item = item->next) {
    // Lines that do not parse as a cookie are skipped without an error.
    if (auto cookie = ParseCookieLine(item->data == nullptr ? "" : item->data)) {
      out.push_back(std::move(*cookie));
    }
  }
  return out;
}

}  // namespace moxel::http
