// A WebSocket client for tests of the event feed. Every call has a time limit, and a read that
// runs out of time stays pending, so a test may wait again or go on sending. Received messages
// are consumed only while a call runs: a client that makes no calls reads nothing, which is how
// a test plays a stalled peer. No Boost header is included here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moxel::testing {

struct WsClientOptions {
  std::string target = "/api/events";
  // The Host header; "" sends "<ip>:<port>" of the connection.
  std::string host = {};
  // Further request headers, e.g. {"Origin", "http://127.0.0.1:7777"} or a Cookie.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When positive, the socket's receive buffer in bytes, set before connecting. A small buffer
  // makes the server's writes stall soon once the client stops reading.
  int receive_buffer = 0;
  // The limit of each call when it names none.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Carried by the error of a handshake that the server answered without upgrading.
struct WsRejection {
  int status = 0;
  std::string content_type;
  std::string body;
};

struct WsCloseFrame {
  int code = 0;
  std::string reason;
};

class WsClient {
 public:
  // Connects and performs the handshake. A refused upgrade fails with a WsRejection payload.
  static Result<std::unique_ptr<WsClient>> Connect(std::string_view ip, int port,
                                                   WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next data message. Once the server has closed, fails with "websocket closed: CODE
  // REASON" and CloseFrame() tells the frame; a connection that broke off fails with the cause.
  Result<std::string> Read();
  Result<std::string> Read(std::chrono::milliseconds timeout);

  Status SendText(std::string_view text);
  Status SendBinary(std::string_view bytes);
  // Sends a ping and waits for its pong; messages arriving meanwhile are kept for Read.
  Status Ping(std::string_view payload);
  // Starts the closing handshake and waits for the server's answer.
  Status Close(int code, std::string_view reason);

  // The close frame the server sent, once one has arrived.
  std::optional<WsCloseFrame> CloseFrame() const;

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxel::testing
