// The program's HTTP server: one acceptor, one owned thread per connection serving its
// keep-alive requests in turn. No Boost header is included here: every handler includes this
// file, and Beast costs seconds per unit. The socket take-over for WebSocket lives in upgrade.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moxel::api {

// 16 MiB: the largest request body read into memory.
inline constexpr size_t kMaxBodyBytes = 16u << 20;
// Text of the body error of a request whose body went past the limit.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Header fields in arrival order; names compare ignoring ASCII case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/api/x%20y?z=1"
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still encoded; "" when none
  Headers headers;
  std::string body;
  // Set when the body could not be read whole (kBodyTooLarge, or the client broke off). The
  // handler answers it as its own read or decode error; the connection closes afterwards.
  std::optional<Error> body_error;
  // The connection's peer: the IP in text form ("192.168.1.20", "::1", "::ffff:127.0.0.1") and
  // the port.
  std::string remote_ip;
  uint16_t remote_port = 0;
  // Values of the matched route's {name} segments, percent-decoded; filled by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  // The body, or the body error.
  Result<std::string_view> Body() const;
  // The value of a {name} segment of the matched route; "" when the route has none.
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, form-decoded ("+" is a blank); "" when absent.
  std::string QueryValue(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // "ip:port", with brackets around an IPv6 address.
  std::string RemoteAddr() const;
};

class TakenConnection;

// The reply of one request. Headers may change until WriteHeader (or the first Write). The body
// goes out with Content-Length when the handler declared one or finished with little output, else
// chunked (an HTTP/1.0 peer gets the body up to a connection close instead). A HEAD reply carries
// the headers a GET would and no body.
class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  virtual ~ResponseWriter() = default;

  Headers& Header() { return headers_; }
  void SetHeader(std::string_view name, std::string value) { headers_.Set(name, std::move(value)); }
  // The first call wins; later calls are ignored.
  void WriteHeader(int status);
  // Writes body bytes (WriteHeader(200) first when not yet done). Fails once the peer is gone.
  Status Write(std::string_view bytes);
  // Sends the header and what is buffered now; the rest of a body of unknown length goes chunked.
  Status Flush();
  // Closes the connection after this reply instead of keeping it alive.
  void CloseAfterReply() { close_after_ = true; }

  bool HeaderWritten() const { return status_ != 0; }
  // The status written, or 0 before WriteHeader.
  int StatusCode() const { return status_; }

  // How the request asks the reply to be framed; set by the transport before the handler runs.
  struct Framing {
    bool head_request = false;
    bool http10 = false;
    // The request said "Connection: close" (or is HTTP/1.0 without keep-alive).
    bool close_requested = false;
  };
  // Ends the reply: sends what is still pending. True when the connection may serve another
  // request. Called by the transport after the handler returned.
  bool FinishReply();
  bool TakenOver() const { return taken_over_; }

 protected:
  explicit ResponseWriter(Framing framing) : framing_(framing) {}

  // Sends the pieces in order, as they are (the framing is already done).
  virtual moxel::Status SendRaw(std::initializer_list<std::string_view> pieces) = 0;
  // The socket take-over, when the transport has a socket to give.
  virtual std::unique_ptr<TakenConnection> DoTakeOver();
  // Whether the server is shutting down (the reply then says "Connection: close").
  virtual bool ShuttingDown() const { return false; }

 private:
  friend std::unique_ptr<TakenConnection> TakeOver(ResponseWriter& w);
  bool BodyAllowed() const;
  // Sends the head, then `body`: bytes of a body whose length was declared.
  moxel::Status SendHeader(bool final_reply, std::string_view body = {});
  // One piece of the body made of `bytes` then `more` (one chunk when chunked).
  moxel::Status SendBody(std::string_view bytes, std::string_view more);

  Framing framing_;
  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool broken_ = false;
  bool close_after_ = false;
  bool taken_over_ = false;
  std::optional<uint64_t> declared_length_;
  uint64_t body_sent_ = 0;
  uint64_t head_body_bytes_ = 0;
  std::string buffer_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Guard = std::function<Handler(Handler next)>;

struct ServerOptions {
  // From the connection (or the end of the previous reply's idle wait) to the end of the headers.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Between the end of one reply and the first byte of the next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  size_t max_body = kMaxBodyBytes;
  // The body limit of one request, decided once its header is read (method, target, path, query
  // and header fields are set; the body is not). Empty: max_body for every request; a larger
  // answer is lowered to max_body. A declared length past it is refused before any body byte is
  // read, and a chunked body is counted as it arrives.
  std::function<size_t(const Request& head)> body_limit = nullptr;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down with no grace period when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address Listen binds next: a literal IP, a name, or "" for every address (IPv6 and IPv4);
  // port 0 picks a free one. "::" also serves IPv4 clients, "0.0.0.0" IPv4 only.
  void SetAddress(std::string host, int port);
  // "host:port" as set.
  std::string Address() const;

  // Binds and listens. A bind failure comes back unchanged ("listen tcp 127.0.0.1:7777: bind:
  // Address already in use"), carrying the ErrnoCode payload (EADDRINUSE for a taken port).
  moxel::Status Listen();
  // Starts the acceptor thread; Listen must have succeeded.
  void Start();
  // The bound port (after Listen), else 0.
  int Port() const;
  // "ip:port" actually bound (after Listen), else "".
  std::string ListenerAddr() const;

  // Stops accepting, closes idle keep-alive connections, tells taken-over connections to close,
  // waits for requests in flight up to `timeout`, then cuts what is left and joins every thread.
  // Fails with kDeadlineExceeded when connections had to be cut.
  moxel::Status Shutdown(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxel::api
