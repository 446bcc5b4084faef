/*
 * Serves HTTP/1.x with Boost.Asio and Beast, using one thread and one io_context per connection.
 * The accept thread passes each socket to StartConn, and the new thread loops in ServeOne: read a
 * request, call the handler with a ConnWriter, decide what becomes of the connection.
 * ResponseWriter holds short bodies back to give them a Content-Length and streams longer ones.
 * Shutdown works from another thread and meets the connections through two locks, Impl::mu for the
 * lists and Conn::mu for state and descriptor. Where both are held, Impl::mu is taken first.
 */
#include "api/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/upgrade.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace moxel::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Replies of unknown length are held back up to this size, so that most of them still go out
// with a Content-Length.
constexpr size_t kChunkThreshold = 64 * 1024;
// The largest request header block.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// After a reply that leaves request bytes unread, the peer gets this long, and this much, to
// finish sending before the socket closes: closing with unread data resets the connection, and
// the peer could lose the reply it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(5);
// Added to max_body when CloseConn drains, so even a body of the largest accepted size fits in the
// budget.
constexpr size_t kLingerExtraBytes = 4 << 20;

// Uses gmtime_r because connection threads can get here at the same time. The day and month names
// follow the process's time locale, so the English names that HTTP requires depend on it staying
// "C".
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// Form decoding of one query key or value: "+" is a blank, "%XX" a byte; a broken escape is
// kept as written.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      // Both digits must be consumed for the escape to count: "%41" becomes "A", but in "%4g" the
      // parse stops after one digit, so the percent sign is kept and "4g" is copied by the next
      // rounds. A "%" with fewer than two characters after it never gets here.
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
      } else {
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls fn with each decoded key and value until it returns false. "a=1&&b" gives ("a", "1") and
// ("b", ""), as empty pieces are skipped and a missing "=" means an empty value. Splitting comes
// before decoding, so an escaped "&" or "=" stays part of its key or value.
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn fn) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = QueryUnescape(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    if (!fn(key, value)) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers and Request

std::string Headers::Get(std::string_view name) const {
  // The first field of that name wins. An absent field and an empty one both give an empty string;
  // Has tells them apart.
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreAsciiCase(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualsIgnoreAsciiCase(field.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  // Removes every field of that name, whatever its case, and the new one goes to the end. The name
  // must not be a view into a stored field, since this call would free the text before it is
  // copied.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const auto& field) { return EqualsIgnoreAsciiCase(field.first, name); });
}

Result<std::string_view> Request::Body() const {
  // A body that was too large or broke off reaches the handler as this error, with the body itself
  // left empty.
  if (body_error) return Fail(*body_error);
  return std::string_view(body);
}

std::string Request::PathValue(std::string_view name) const {
  const auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view name) const {
  std::string found;
  ForEachQueryPair(query, [&](const std::string& key, const std::string& value) {
    if (key != name) return true;
    // Returning false stops the walk, so the first value of a repeated key is used. QueryValues
    // collects them all.
    found = value;
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> found;
  ForEachQueryPair(query, [&](const std::string& key, const std::string& value) {
    if (key == name) found.push_back(value);
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(query, [&](const std::string& key, const std::string&) {
    found = key == name;
    return !found;
  });
  return found;
}

std::string Request::RemoteAddr() const {
  // An IPv6 address contains colons and needs brackets to keep the port readable.
  if (remote_ip.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", remote_ip, remote_port);
  return fmt::format("{}:{}", remote_ip, remote_port);
}

// ---------------------------------------------------------------------------------------------
// ResponseWriter

std::unique_ptr<TakenConnection> ResponseWriter::DoTakeOver() { return nullptr; }

std::unique_ptr<TakenConnection> TakeOver(ResponseWriter& w) {
  // Possible only while nothing of the reply has gone out, and once per reply. A null result
  // leaves the writer as it was, so the handler can still answer normally; after success Write and
  // Flush fail.
  if (w.header_sent_ || w.taken_over_ || w.broken_) return nullptr;
  auto taken = w.DoTakeOver();
  if (taken) w.taken_over_ = true;
  return taken;
}

std::unique_ptr<TakenConnection> TakeOver(ResponseWriter& w, std::function<void()> on_shutdown) {
  auto taken = TakeOver(w);
  if (taken) taken->OnShutdown(std::move(on_shutdown));
  return taken;
}

bool ResponseWriter::BodyAllowed() const {
  // A status of 0, meaning none chosen yet, would pass as allowing a body. Callers therefore
  // settle the status first.
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

void ResponseWriter::WriteHeader(int status) {
  // The first status stays and later calls are ignored. Nothing is sent yet, so other headers can
  // still change until SendHeader runs, but Content-Length is read here and a later change to it
  // no longer affects the framing.
  if (status_ != 0 || taken_over_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  const std::string declared = headers_.Get("Content-Length");
  if (!declared.empty()) {
    uint64_t value = 0;
    const auto [end, ec] =
        std::from_chars(declared.data(), declared.data() + declared.size(), value);
    // The whole value must be a number that fits. "12abc" or an overflowing figure removes the
    // header, and the reply is framed as if no length had been declared.
    if (ec == std::errc() && end == declared.data() + declared.size()) {
      declared_length_ = value;
    } else {
      headers_.Del("Content-Length");
    }
  }
}

Status ResponseWriter::Write(std::string_view bytes) {
  if (taken_over_) return Fail("http: connection has been taken over");
  if (broken_) return Fail("http: connection is broken");
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed())
    return Fail("http: request method or response status code does not allow body");
  if (framing_.head_request) {
    // A HEAD reply has no body, but the bytes are counted so that SendHeader can state the length
    // a GET would have had.
    head_body_bytes_ += bytes.size();
    return {};
  }
  if (declared_length_) {
    // body_sent_ never passes the declared length, so this can't wrap. With 10 declared and 8
    // sent, a write of 5 sends 2 bytes and then fails; sending more would be read as the start of
    // the next reply.
    const uint64_t room = *declared_length_ - body_sent_;
    const bool too_long = bytes.size() > room;
    if (too_long) bytes = bytes.substr(0, room);
    // The first bytes leave with the head, in one send.
    if (auto sent = header_sent_ ? SendBody(bytes, {}) : SendHeader(false, bytes); !sent) {
      return sent;
    }
    if (too_long) return Fail("http: wrote more than the declared Content-Length");
    return {};
  }
  // With 60 KiB held, 3 KiB more is kept back, but 4 KiB reaches the threshold and everything goes
  // out. Holding back continues after the head has been sent, so a handler that streams live data
  // has to call Flush.
  if (buffer_.size() + bytes.size() < kChunkThreshold) {
    buffer_.append(bytes);
    return {};
  }
  // Past the threshold the body goes out in pieces: what is held and these bytes leave together,
  // without being copied together first.
  if (!header_sent_) {
    if (auto sent = SendHeader(false); !sent) return sent;
  }
  auto sent = SendBody(buffer_, bytes);
  buffer_.clear();
  return sent;
}

Status ResponseWriter::Flush() {
  if (taken_over_) return Fail("http: connection has been taken over");
  if (broken_) return Fail("http: connection is broken");
  if (status_ == 0) WriteHeader(200);
  // Sending the head now gives up an automatic Content-Length: without a declared one, the reply
  // becomes chunked, or ends with the connection for HTTP/1.0.
  if (!header_sent_) {
    if (auto sent = SendHeader(false); !sent) return sent;
  }
  if (buffer_.empty()) return {};
  auto sent = SendBody(buffer_, {});
  buffer_.clear();
  return sent;
}

Status ResponseWriter::SendHeader(bool final_reply, std::string_view body) {
  // Set before sending, so a failed send can't lead to a second head. Below, the first case that
  // fits decides how the peer finds the end of the reply: no body at all, HEAD, a declared length,
  // the held body's size, closing the connection, or chunks.
  header_sent_ = true;
  // The writer does the framing itself, so a value set by the handler could contradict what is
  // sent.
  headers_.Del("Transfer-Encoding");
  if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
  if (!BodyAllowed()) {
    // A 304 may state the length of the content it stands for; the other statuses without a body
    // must not carry one.
    if (status_ != 304) headers_.Del("Content-Length");
  } else if (framing_.head_request) {
    // The count is complete only when the handler has finished. With no bytes counted, no length
    // is claimed.
    if (!declared_length_ && final_reply && head_body_bytes_ > 0) {
      headers_.Set("Content-Length", std::to_string(head_body_bytes_));
    }
  } else if (declared_length_) {
    // As declared by the handler.
  } else if (final_reply) {
    headers_.Set("Content-Length", std::to_string(buffer_.size()));
  } else if (framing_.http10) {
    // HTTP/1.0 has no chunks, so the end of an unknown length can only be shown by closing.
    close_delimited_ = true;
    close_after_ = true;
  } else {
    chunked_ = true;
    headers_.Set("Transfer-Encoding", "chunked");
  }
  if (EqualsIgnoreAsciiCase(headers_.Get("Connection"), "close")) close_after_ = true;
  if (framing_.close_requested || ShuttingDown()) close_after_ = true;
  if (close_after_) {
    headers_.Set("Connection", "close");
  } else if (framing_.http10) {
    // HTTP/1.0 closes by default, so keeping the connection has to be said.
    headers_.Set("Connection", "keep-alive");
  }

  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", status_, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : headers_.Fields()) {
    // A header value must not smuggle a line break into the reply.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  // The whole body is still held, so head and body leave in one send. Swapping it out leaves
  // buffer_ empty, and nothing can send it again.
  if (final_reply && BodyAllowed() && !framing_.head_request && !buffer_.empty()) {
    std::string held;
    held.swap(buffer_);
    body_sent_ += held.size();
    auto sent = SendRaw({head, held});
    if (!sent) broken_ = true;
    return sent;
  }
  body_sent_ += body.size();
  auto sent = SendRaw({head, body});
  if (!sent) broken_ = true;
  return sent;
}

Status ResponseWriter::SendBody(std::string_view bytes, std::string_view more) {
  const size_t size = bytes.size() + more.size();
  // An empty chunk is the end mark of a chunked reply, so sending one here would cut the reply
  // short.
  if (size == 0) return {};
  Status sent;
  if (chunked_) {
    char size_line[24];
    // Two bytes are left free for the line end. A piece of 70000 bytes gets the size line "11170",
    // its length in hexadecimal.
    const auto [end, ec] = std::to_chars(size_line, size_line + sizeof(size_line) - 2, size, 16);
    end[0] = '\r';
    end[1] = '\n';
    sent = SendRaw({std::string_view(size_line, static_cast<size_t>(end + 2 - size_line)), bytes,
                    more, "\r\n"});
  } else {
    sent = SendRaw({bytes, more});
  }
  body_sent_ += size;
  if (!sent) broken_ = true;
  return sent;
}

bool ResponseWriter::FinishReply() {
  // Returns whether the connection can carry another request. A broken or taken-over one is left
  // untouched.
  if (taken_over_ || broken_) return false;
  if (status_ == 0) WriteHeader(200);
  // Nothing has been sent, so the full size is known: a handler that wrote 500 bytes gets a
  // Content-Length of 500.
  if (!header_sent_) {
    (void)SendHeader(true);
  } else if (chunked_) {
    // What is still held must go before the zero chunk, which ends the reply.
    if (!buffer_.empty()) (void)Flush();
    if (!broken_ && !SendRaw({"0\r\n\r\n"})) broken_ = true;
  } else if (close_delimited_) {
    if (!buffer_.empty()) (void)Flush();
  } else if (declared_length_ && BodyAllowed() && !framing_.head_request &&
             body_sent_ < *declared_length_) {
    // The peer waits for bytes that will never come; only a close ends that reply.
    close_after_ = true;
  }
  return !close_after_ && !broken_;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// Tells Shutdown how to treat a connection: cancel the wait of a kWaiting one, let a kBusy one
// finish, call the hook of a kTakenOver one and leave a kDone one alone.
enum class ConnState { kWaiting, kBusy, kTakenOver, kDone };

// Shared by the connection's thread, the lists in Impl and the closures of a taken-over
// connection. The io_context, socket and timer belong to the connection's thread, and Shutdown
// reaches them only by posting to io.
struct Conn {
  std::unique_ptr<net::io_context> io;
  std::optional<tcp::socket> socket;
  // The deadline of the header and idle waits. It cancels the wait but leaves the descriptor
  // open: only CloseConn closes it, under `mu`, so Shutdown never touches a reused number.
  std::optional<net::steady_timer> timer;
  std::thread thread;

  // Guards the fields below; Shutdown reads them from its own thread.
  std::mutex mu;
  ConnState state = ConnState::kBusy;
  // A copy of the descriptor number, since a take-over moves the socket elsewhere and Shutdown
  // must still be able to cut it. It may be used only while fd_open is true.
  int fd = -1;
  bool fd_open = false;
  std::function<void()> on_shutdown;
  // Shutdown has told this (taken-over) connection to end.
  bool shutdown_signalled = false;
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  Handler handler;
  ServerOptions options;
  std::string host = "127.0.0.1";
  int port = 0;

  net::io_context accept_io{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::string listener_addr;
  int bound_port = 0;

  // Read without a lock by the connection threads and accept callbacks. The separate flag stopped,
  // under mu, makes the shutdown steps run only once.
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  // A thread can't join itself, so RunConn leaves its record here for ReapFinished, which the next
  // accepted connection or Shutdown calls.
  std::vector<std::shared_ptr<Conn>> finished;
  bool stopped = false;

  void AcceptNext();
  void StartConn(std::unique_ptr<net::io_context> io, tcp::socket socket);
  enum class Next { kKeep, kClose, kLinger, kTakenOver };
  void RunConn(const std::shared_ptr<Conn>& conn);
  Next ServeOne(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer, bool first);
  void CloseConn(const std::shared_ptr<Conn>& conn, bool linger);
  void ReapFinished();
};

namespace {

// The writer of a request read from a real connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Framing framing, std::shared_ptr<Conn> conn,
             bhttp::request_parser<bhttp::string_body>& parser, const std::atomic<bool>& shutting)
      : ResponseWriter(framing), conn_(std::move(conn)), parser_(parser), shutting_(shutting) {}

 protected:
  Status SendRaw(std::initializer_list<std::string_view> pieces) override {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (std::string_view piece : pieces) {
      // Callers pass empty pieces freely, such as a head without a body; they are dropped here.
      // The write blocks the connection's thread until everything is sent or it fails.
      if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
    }
    boost::system::error_code ec;
    // Everything in one system call where the kernel takes it, not Asio's 64 KiB steps.
    net::write(
        *conn_->socket, buffers,
        [](const boost::system::error_code& failed, size_t) -> size_t {
          return failed ? 0 : std::numeric_limits<size_t>::max();
        },
        ec);
    if (ec) return Fail(fmt::format("http: write reply: {}", ec.message()));
    return {};
  }

  std::unique_ptr<TakenConnection> DoTakeOver() override {
    // From here the descriptor belongs to the taker, and conn_->socket is only an empty shell.
    // That is why ServeOne must not finish the reply or close the socket after a take-over.
    tcp::socket socket = std::move(*conn_->socket);
    {
      std::lock_guard lock(conn_->mu);
      conn_->state = ConnState::kTakenOver;
      // A shutdown that already went past this connection will not come back to it.
      conn_->shutdown_signalled = shutting_.load();
    }
    // If Shutdown has already been here, the hook runs at once, otherwise it is stored. Either way
    // it is called with conn->mu held, so it must not register another hook or release the
    // connection, as both lock the same mutex.
    auto on_shutdown = [conn = conn_](std::function<void()> fn) {
      std::lock_guard lock(conn->mu);
      if (!conn->fd_open) return;
      if (conn->shutdown_signalled) {
        if (fn) fn();
        return;
      }
      conn->on_shutdown = std::move(fn);
    };
    // Has to run before the taker's descriptor is closed. Afterwards the number may belong to
    // another file, and Shutdown would cut that one.
    auto release = [conn = conn_] {
      std::lock_guard lock(conn->mu);
      conn->on_shutdown = nullptr;
      conn->fd_open = false;
    };
    return std::make_unique<TakenConnection>(*conn_->io, std::move(socket), parser_.release(),
                                             std::move(on_shutdown), std::move(release));
  }

  bool ShuttingDown() const override { return shutting_.load(); }

 private:
  std::shared_ptr<Conn> conn_;
  bhttp::request_parser<bhttp::string_body>& parser_;
  const std::atomic<bool>& shutting_;
};

// Runs the connection's context until the one operation started on it is over.
void RunOnce(net::io_context& io) {
  // A context that has run out of work stays stopped, and without this the next run would return
  // at once.
  io.restart();
  io.run();
}

// Runs one asynchronous operation on the connection's own context, with a deadline. `start` gets
// the completion to call with the operation's error. When the deadline passes first the
// operation is cancelled and the result is beast::error::timeout.
template <class Start>
boost::system::error_code WithDeadline(Conn& conn, std::chrono::steady_clock::time_point deadline,
                                       Start start) {
  // The two callbacks refer to these locals. That works because RunOnce returns only when both the
  // timer and the operation have completed, even after a cancel.
  bool timed_out = false;
  std::optional<boost::system::error_code> result;
  conn.timer->expires_at(deadline);
  conn.timer->async_wait([&](const boost::system::error_code& ec) {
    // An error here means the timer was cancelled because the operation finished first; a result
    // already present means the same race was lost more narrowly.
    if (ec || result) return;
    timed_out = true;
    boost::system::error_code ignored;
    conn.socket->cancel(ignored);
  });
  start([&](const boost::system::error_code& ec) {
    result = ec;
    // Without this the run would last until the deadline although the operation is over.
    conn.timer->cancel();
  });
  RunOnce(*conn.io);
  // A success counts even if the deadline passed at the same moment. An operation cancelled by
  // Shutdown, not by the timer, comes out as operation_aborted.
  if (result && !*result) return {};
  if (timed_out) return beast::error::timeout;
  return result.value_or(net::error::operation_aborted);
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  // An absolute-form target ("http://host/path") carries its path after the authority.
  if (!target.empty() && target.front() != '/' && target.find("://") != std::string_view::npos) {
    const size_t authority = target.find("://") + 3;
    // The search starts behind "://" so that its slashes aren't taken for the path. A target that
    // goes straight from host to "?b=1" gets the path "/" and the query "b=1"; one with neither
    // gets just "/".
    const size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target.front() == '?') {
      path = "/";
      query = std::string(target.substr(1));
      return;
    }
  }
  // Only the first "?" splits: "/a?b=1?c" gives "/a" and "b=1?c". Nothing is decoded here.
  const size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

}  // namespace

void Server::Impl::AcceptNext() {
  // The socket is accepted straight into a context of its own, which its connection thread will
  // run. The reference is taken before the pointer moves into the callback; the context itself
  // doesn't move.
  auto io = std::make_unique<net::io_context>(1);
  net::io_context& target = *io;
  acceptor->async_accept(target, [this, io = std::move(io)](const boost::system::error_code& ec,
                                                            tcp::socket socket) mutable {
    // Returning without another accept leaves accept_io without work, which ends the accept
    // thread.
    if (ec == net::error::operation_aborted || shutting_down.load()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      MOXEL_LOG("http: accept: {}", ec.message());
      // The callback holds the timer, which would otherwise be destroyed, and so cancelled, at the
      // end of this block.
      auto timer = std::make_shared<net::steady_timer>(accept_io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](const boost::system::error_code& wait_ec) {
        if (!wait_ec && !shutting_down.load()) AcceptNext();
      });
      return;
    }
    StartConn(std::move(io), std::move(socket));
    AcceptNext();
  });
}

void Server::Impl::StartConn(std::unique_ptr<net::io_context> io, tcp::socket socket) {
  // Finished threads are joined as new connections arrive, so they don't pile up on a server that
  // runs for long.
  ReapFinished();
  // A streamed reply ends with a small write (the last chunk) right after a larger one; with
  // Nagle's algorithm that write waits for the peer's delayed acknowledgement, some 40 ms on
  // Linux, on every long list.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  auto conn = std::make_shared<Conn>();
  conn->fd = socket.native_handle();
  conn->fd_open = true;
  conn->io = std::move(io);
  conn->timer.emplace(*conn->io);
  conn->socket.emplace(std::move(socket));
  // Held until the connection is in the list. A connection that ends at once would otherwise
  // remove itself before being added, and Shutdown would wait forever for a record nobody removes.
  std::lock_guard lock(mu);
  try {
    conn->thread = std::thread([this, conn] { RunConn(conn); });
  } catch (const std::system_error& e) {
    // Out of threads: this one connection is dropped, the server goes on.
    MOXEL_LOG("http: no thread for a connection: {}", e.what());
    return;
  }
  conns.push_back(conn);
}

void Server::Impl::ReapFinished() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lock(mu);
    // Swapped out under the lock and joined outside it, so other connections can start and end
    // during a join.
    done.swap(finished);
  }
  for (auto& conn : done) {
    if (conn->thread.joinable()) conn->thread.join();
  }
}

void Server::Impl::RunConn(const std::shared_ptr<Conn>& conn) {
  // Kept across requests, because a read may already have brought in the start of the next one.
  beast::flat_buffer buffer;
  Next next = ServeOne(conn, buffer, /*first=*/true);
  while (next == Next::kKeep) next = ServeOne(conn, buffer, /*first=*/false);
  {
    std::lock_guard lock(conn->mu);
    // The handler has returned, so a hook that may refer to its locals must not be called any
    // more.
    conn->on_shutdown = nullptr;
  }
  if (next != Next::kTakenOver) CloseConn(conn, next == Next::kLinger);
  {
    std::lock_guard lock(conn->mu);
    conn->state = ConnState::kDone;
    conn->fd_open = false;
  }
  // The record stays until the thread is joined; what it owned goes now.
  conn->timer.reset();
  conn->socket.reset();
  conn->io.reset();
  std::lock_guard lock(mu);
  // The last step of the thread. Once the list is empty Shutdown can go on, but it still joins
  // this thread, so the Impl outlives the rest of this function.
  conns.remove(conn);
  finished.push_back(conn);
  cv.notify_all();
}

void Server::Impl::CloseConn(const std::shared_ptr<Conn>& conn, bool linger) {
  if (!conn->socket) return;
  tcp::socket& socket = *conn->socket;
  boost::system::error_code ec;
  if (linger && socket.is_open()) {
    // Ends the sending side only: the peer sees the reply is complete, and what it still sends can
    // be read.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Drain what the peer still sends, so the close does not reset the connection under the
    // reply it has not read yet.
    std::array<char, 16384> scratch{};
    size_t drained = 0;
    const size_t budget = options.max_body + kLingerExtraBytes;
    std::function<void()> read_more;
    (void)WithDeadline(*conn, std::chrono::steady_clock::now() + kLingerTime, [&](auto done) {
      // The function refers to itself and to the locals here, which stay valid because
      // WithDeadline returns only after the last read has ended.
      read_more = [&, done] {
        socket.async_read_some(net::buffer(scratch),
                               [&, done](const boost::system::error_code& read_ec, size_t n) {
                                 drained += n;
                                 if (read_ec || drained >= budget) {
                                   done(read_ec);
                                 } else {
                                   read_more();
                                 }
                               });
      };
      read_more();
    });
  }
  std::lock_guard lock(conn->mu);
  // Cleared under the same lock as the close, so Shutdown sees either an open descriptor or none.
  conn->fd_open = false;
  socket.close(ec);
}

// Reads and answers one request, and says what becomes of the connection.
Server::Impl::Next Server::Impl::ServeOne(const std::shared_ptr<Conn>& conn,
                                          beast::flat_buffer& buffer, bool first) {
  tcp::socket& socket = *conn->socket;
  auto header_deadline = std::chrono::steady_clock::now() + options.header_timeout;

  // Wait for the first byte of the request; a connection that sends nothing counts as idle.
  if (buffer.size() == 0) {
    {
      std::lock_guard lock(conn->mu);
      conn->state = ConnState::kWaiting;
    }
    // Checked after kWaiting is set. If Shutdown sets the flag later, the cancel it posts runs
    // during the wait below, so in neither order does the connection sit out its idle timeout.
    if (shutting_down.load()) return Next::kClose;
    const auto wait_deadline =
        first ? header_deadline : std::chrono::steady_clock::now() + options.idle_timeout;
    const auto wait_ec = WithDeadline(*conn, wait_deadline, [&](auto done) {
      socket.async_read_some(buffer.prepare(4096),
                             [&, done](const boost::system::error_code& ec, size_t n) {
                               buffer.commit(n);
                               done(ec);
                             });
    });
    if (wait_ec || buffer.size() == 0) return Next::kClose;
    // On a kept connection the header time starts with the first byte, not with the idle wait. On
    // a new connection one deadline covers both.
    if (!first) header_deadline = std::chrono::steady_clock::now() + options.header_timeout;
  }
  {
    std::lock_guard lock(conn->mu);
    conn->state = ConnState::kBusy;
  }

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  // The size check is done below, so that a too-long body still reaches the handler. (No limit
  // at all, boost::none, makes Beast 1.74 refuse every declared length.)
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  const auto header_ec = WithDeadline(*conn, header_deadline, [&](auto done) {
    bhttp::async_read_header(socket, buffer, parser,
                             [done](const boost::system::error_code& ec, size_t) { done(ec); });
  });
  if (header_ec) {
    // The peer has gone or was too slow, so there is nobody to answer. Only a malformed or
    // oversized header gets a reply.
    if (header_ec == beast::error::timeout || header_ec == bhttp::error::end_of_stream ||
        header_ec == net::error::eof || header_ec == net::error::operation_aborted ||
        header_ec == net::error::connection_reset) {
      return Next::kClose;
    }
    const bool too_big = header_ec == bhttp::error::header_limit;
    const std::string_view reply =
        too_big ? std::string_view(
                      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too "
                      "Large")
                : std::string_view(
                      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
    boost::system::error_code ec;
    net::write(socket, net::buffer(reply.data(), reply.size()), ec);
    // Part of the request may still be unread, and a plain close could destroy the reply on its
    // way.
    return Next::kLinger;
  }

  auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  SplitTarget(request.target, request.path, request.query);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  boost::system::error_code ep_ec;
  const tcp::endpoint remote = socket.remote_endpoint(ep_ec);
  if (!ep_ec) {
    request.remote_ip = remote.address().to_string();
    request.remote_port = remote.port();
  }

  // The body: into memory up to the limit. Past it the handler gets the body error, and the
  // connection ends after its reply. A declared length past the limit is not read at all (nor
  // invited with 100 Continue).
  bool body_unread = false;
  if (!parser.is_done()) {
    // A route can lower the server's limit but not raise it: with a max_body of 10 MiB, a route
    // that allows 50 still gets 10.
    const size_t limit = options.body_limit
                             ? std::min(options.body_limit(request), options.max_body)
                             : options.max_body;
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      request.body_error = Error(std::string(kBodyTooLarge));
      body_unread = true;
    } else {
      if (EqualsIgnoreAsciiCase(request.headers.Get("Expect"), "100-continue") &&
          message.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code ec;
        net::write(socket, net::buffer(kContinue.data(), kContinue.size()), ec);
      }
      // This catches a body without a declared length, such as a chunked one, which shows its size
      // only while being read.
      parser.body_limit(limit);
      boost::system::error_code body_ec;
      bhttp::read(socket, buffer, parser, body_ec);
      if (body_ec == bhttp::error::body_limit) {
        request.body_error = Error(std::string(kBodyTooLarge));
        body_unread = true;
      } else if (body_ec) {
        // The handler still runs after a failed read and finds the failure through Body().
        request.body_error = Error(fmt::format("http: read request body: {}", body_ec.message()));
        body_unread = true;
      }
    }
  }
  // After an error the part that did arrive is not passed on, so a handler can't mistake it for
  // the whole.
  if (!request.body_error) request.body = std::move(message.body());

  ResponseWriter::Framing framing;
  framing.head_request = message.method() == bhttp::verb::head;
  framing.http10 = message.version() < 11;
  // With body bytes left over, the next request's start can't be found, so the connection can't be
  // reused.
  framing.close_requested = !message.keep_alive() || body_unread;
  ConnWriter writer(framing, conn, parser, shutting_down);
  try {
    handler(request, writer);
  } catch (const std::exception& e) {
    MOXEL_LOG("http: handler failed: {}", e.what());
    // A status the handler had already set stays, as WriteHeader keeps the first. The connection
    // closes in any case, because the reply may be incomplete.
    if (!writer.HeaderWritten()) writer.WriteHeader(500);
    writer.CloseAfterReply();
  } catch (...) {
    MOXEL_LOG("http: handler failed");
    if (!writer.HeaderWritten()) writer.WriteHeader(500);
    writer.CloseAfterReply();
  }
  if (writer.TakenOver()) return Next::kTakenOver;
  const bool keep = writer.FinishReply();
  // Comes after FinishReply, so the reply is out before the rest of the body is drained.
  if (body_unread) return Next::kLinger;
  return keep && !shutting_down.load() ? Next::kKeep : Next::kClose;
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

// Gives open requests no time and cuts their connections, but still waits for their handlers to
// return.
Server::~Server() { (void)Shutdown(std::chrono::milliseconds(0)); }

void Server::SetAddress(std::string host, int port) {
  // Read by Listen; a change after that only alters what Address reports.
  impl_->host = std::move(host);
  impl_->port = port;
}

std::string Server::Address() const {
  if (impl_->host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", impl_->host, impl_->port);
  }
  return fmt::format("{}:{}", impl_->host, impl_->port);
}

Status Server::Listen() {
  Impl& s = *impl_;
  if (s.acceptor) return Fail("http: server is already listening");
  const std::string what = fmt::format("listen tcp {}", Address());
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (s.host.empty()) {
    // An empty host means every interface, IPv4 included through the v6_only setting below.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(s.port));
  } else if (auto address = net::ip::make_address(s.host, ec); !ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(s.port));
  } else {
    tcp::resolver resolver(s.accept_io);
    auto results = resolver.resolve(s.host, std::to_string(s.port), ec);
    if (ec || results.empty()) {
      return Fail(fmt::format("{}: lookup {}: {}", what, s.host,
                              ec ? ec.message() : std::string("no such host")));
    }
    // Only the first address found for a name is used.
    endpoint = results.begin()->endpoint();
  }
  // Kept local until everything has worked, so after a failure the server isn't listening and
  // Listen can be called again.
  tcp::acceptor acceptor(s.accept_io);
  auto fail = [&](std::string_view step, const boost::system::error_code& code) {
    // The system error code travels with the message, so a caller can tell an occupied port from
    // other failures without parsing text.
    return Fail(
        Error::WithPayload(ErrnoCode{code.value()},
                           fmt::format("{}: {}: {}", what, step, std::strerror(code.value()))));
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return fail("setsockopt", ec);
  if (endpoint.address().is_v6() && endpoint.address().to_v6().is_unspecified()) {
    // "::" serves IPv4 clients too.
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (acceptor.bind(endpoint, ec); ec) return fail("bind", ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
  // With port 0 the system picks the port, so the real one is read back from the socket.
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  s.bound_port = local.port();
  const std::string ip = local.address().to_string();
  s.listener_addr = local.address().is_v6() ? fmt::format("[{}]:{}", ip, local.port())
                                            : fmt::format("{}:{}", ip, local.port());
  s.acceptor.emplace(std::move(acceptor));
  return {};
}

void Server::Start() {
  Impl& s = *impl_;
  if (!s.acceptor || s.accept_thread.joinable() || s.shutting_down.load()) return;
  // The first accept is queued before the thread runs, since a context without work returns at
  // once.
  s.AcceptNext();
  s.accept_thread = std::thread([&s] { s.accept_io.run(); });
}

int Server::Port() const { return impl_->bound_port; }

std::string Server::ListenerAddr() const { return impl_->listener_addr; }

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // A second call returns success immediately, even while the first is still waiting.
    if (s.stopped) return {};
    s.stopped = true;
  }
  s.shutting_down.store(true);

  // Stop accepting.
  if (s.acceptor) {
    // Posted because the acceptor may be in use on the accept thread, and an Asio object must not
    // be used from two threads at once.
    net::post(s.accept_io, [&s] {
      boost::system::error_code ec;
      s.acceptor->close(ec);
    });
  }
  if (s.accept_thread.joinable()) {
    // After this join no further connection can be added, so the list copied below is complete.
    s.accept_thread.join();
  } else if (s.acceptor) {
    // Listen was called but Start wasn't, so nothing will run the posted close.
    boost::system::error_code ec;
    s.acceptor->close(ec);
  }

  // Close idle connections and tell taken-over ones to end.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(s.mu);
    // Copied so that Impl::mu isn't held while hooks run.
    live.assign(s.conns.begin(), s.conns.end());
  }
  for (const auto& conn : live) {
    std::lock_guard lock(conn->mu);
    if (conn->state == ConnState::kTakenOver) {
      conn->shutdown_signalled = true;
      if (conn->on_shutdown) {
        // Moved out first, so that it runs at most once.
        auto hook = std::move(conn->on_shutdown);
        conn->on_shutdown = nullptr;
        hook();
      }
    } else if (conn->state != ConnState::kDone && conn->io) {
      net::post(*conn->io, [conn] {
        std::lock_guard inner(conn->mu);
        // Checked again on the connection's own thread: a request may have arrived since the post,
        // and it is allowed to finish.
        if (conn->state == ConnState::kWaiting && conn->socket) {
          boost::system::error_code ignored;
          conn->socket->cancel(ignored);
        }
      });
    }
  }

  // Wait for requests in flight, then cut what is left.
  bool cut = false;
  {
    std::unique_lock lock(s.mu);
    const bool drained = s.cv.wait_for(lock, timeout, [&s] { return s.conns.empty(); });
    if (!drained) {
      cut = true;
      for (const auto& conn : s.conns) {
        std::lock_guard inner(conn->mu);
        // Cuts the traffic without closing the descriptor. Blocked reads and writes fail, and the
        // connection's thread then does its own cleanup.
        if (conn->fd_open) ::shutdown(conn->fd, SHUT_RDWR);
      }
    }
    // This wait has no limit, so the timeout bounds only how long connections are left alone. A
    // handler that never returns keeps Shutdown from returning.
    s.cv.wait(lock, [&s] { return s.conns.empty(); });
  }
  s.ReapFinished();
  if (cut) return Fail(kDeadlineExceeded, "http: shutdown: connections still open were cut");
  return {};
}

}  // namespace moxel::api
