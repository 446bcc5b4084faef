#include "api/ws_hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/files.h"
#include "base/log.h"
#include "testing/temp_dir.h"
#include "testing/ws_client.h"

namespace moxel::api {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using moxel::testing::WsClient;
using moxel::testing::WsClientOptions;
using moxel::testing::WsCloseFrame;
using moxel::testing::WsRejection;

// Stands in for the HTTP server: reads each upgrade request itself, then hands the socket's
// descriptor to the hub on the connection's own thread, as the server's take-over does.
class FeedServer {
 public:
  // `send_buffer` > 0 shrinks the send buffer of every accepted socket, so that a client that
  // stops reading stalls the hub's writes after little data.
  FeedServer(WSHub& hub, int send_buffer) : hub_(hub), send_buffer_(send_buffer) {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  }

  // Like the server's own shutdown: taken-over connections are told to close, then every thread
  // is joined.
  ~FeedServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    accept_thread_.join();
    CancelConnections();
    std::lock_guard lock(mu_);
    threads_.clear();
  }

  int port() const { return port_; }

  // Cancels the request context of every connection accepted so far.
  void CancelConnections() {
    std::lock_guard lock(mu_);
    for (const Context& ctx : contexts_) ctx.Cancel();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(ioc_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      if (send_buffer_ > 0) socket.set_option(net::socket_base::send_buffer_size(send_buffer_));
      std::lock_guard lock(mu_);
      Context ctx = Context::WithCancel(Context::Background());
      contexts_.push_back(ctx);
      threads_.emplace_back(
          [this, ctx, socket = std::move(socket)]() mutable { ServeOne(std::move(socket), ctx); });
    }
  }

  void ServeOne(tcp::socket socket, const Context& ctx) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    UpgradeRequest upgrade{.method = std::string(req.method_string()),
                           .target = std::string(req.target()),
                           .version = static_cast<int>(req.version()),
                           .headers = {}};
    for (const auto& field : req) {
      upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const int fd = socket.release(ec);
    if (ec) return;
    hub_.Serve(fd, upgrade, ctx);
  }

  WSHub& hub_;
  const int send_buffer_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::jthread accept_thread_;
  std::mutex mu_;
  std::list<Context> contexts_;      // guarded by mu_
  std::list<std::jthread> threads_;  // guarded by mu_
};

Event MakeEvent(std::string type, int64_t download_id, Json data = nullptr) {
  Event event{.type = std::move(type), .download_id = download_id};
  if (!data.is_null()) {
    event.gid = "2089b05ecca3d829";
    event.data = std::move(data);
  }
  // A fixed stamp, so the expected text is known to the byte.
  event.ts = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(14) +
             std::chrono::nanoseconds(5'123'456'789);
  return event;
}

// Waits for a state the hub reaches on its own, with nothing the test could wait on instead: a
// stalled client must not read while the hub gives up on it.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class WSHubTest : public ::testing::Test {
 protected:
  void StartHub(WSHubOptions options = {}, int send_buffer = 0) {
    StopHub();
    hub_ = std::make_unique<WSHub>(events_, options);
    hub_->StartBroadcast(app_ctx_);
    server_ = std::make_unique<FeedServer>(*hub_, send_buffer);
  }

  void StopHub() {
    server_.reset();
    hub_.reset();
    while (events_.TryPop()) {
    }
  }

  void TearDown() override { StopHub(); }

  Result<std::unique_ptr<WsClient>> Dial(WsClientOptions options = {}) {
    return WsClient::Connect("127.0.0.1", server_->port(), std::move(options));
  }

  // A client that is registered: it has read its "connected" message.
  std::unique_ptr<WsClient> Join(WsClientOptions options = {}) {
    auto client = Dial(std::move(options));
    if (!client) {
      ADD_FAILURE() << client.error().Text();
      return nullptr;
    }
    auto first = (*client)->Read();
    if (!first || first->find("\"type\":\"connected\"") == std::string::npos) {
      ADD_FAILURE() << "no connected message: " << (first ? *first : first.error().Text());
      return nullptr;
    }
    return std::move(*client);
  }

  void Push(const Event& event) { ASSERT_TRUE(events_.TryPush(event)); }

  static void ExpectMessage(WsClient& client, const Event& event) {
    auto message = client.Read();
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    EXPECT_EQ(*message, EventToJson(event));
  }

  EventChannel events_;
  Context app_ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<WSHub> hub_;
  std::unique_ptr<FeedServer> server_;
};

TEST_F(WSHubTest, ConnectedComesFirstThenEventsInOrder) {
  StartHub();
  auto client = Dial();
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  auto first = (*client)->Read();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  static const std::regex kConnected(
      R"re(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","type":"connected"\}\n)re");
  EXPECT_TRUE(std::regex_match(*first, kConnected)) << *first;
  EXPECT_EQ(hub_->ClientCount(), 1u);

  const std::vector<Event> events = {
      MakeEvent("progress", 7, Json{{"completed", 10}, {"total", 100}}),
      MakeEvent("resolving", 8),
      MakeEvent("global_stat", 0, Json{{"num_active", 1}}),
  };
  for (const Event& event : events) Push(event);
  for (const Event& event : events) ExpectMessage(**client, event);
}

TEST_F(WSHubTest, EventsBeforeAClientJoinedAreNotReplayed) {
  StartHub();
  auto early = Join();
  ASSERT_NE(early, nullptr);
  const Event before = MakeEvent("paused", 1);
  Push(before);
  // Once the early client has it, the relay has offered it to every client there was.
  ExpectMessage(*early, before);

  auto late = Join();
  ASSERT_NE(late, nullptr);
  const Event after = MakeEvent("resumed", 1);
  Push(after);
  ExpectMessage(*late, after);
  ExpectMessage(*early, after);
}

TEST_F(WSHubTest, OnlyASameOriginOrNoOriginIsAccepted) {
  StartHub();
  const std::string self = fmt::format("127.0.0.1:{}", server_->port());
  struct Case {
    const char* name;
    std::string host;  // "" sends the connection's own address
    std::optional<std::string> origin;
    bool accepted;
  };
  const Case cases[] = {
      {"no Origin (not a browser)", "", std::nullopt, true},
      {"same origin", "", "http://" + self, true},
      {"same host and port over https", "", "https://" + self, true},
      {"named host", "moxel.local:7777", "http://moxel.local:7777", true},
      {"IPv6 literal", "[::1]:7777", "http://[::1]:7777", true},
      {"other LAN device", "192.168.1.20:7777", "http://192.168.1.30:8080", false},
      {"same IP, other port", "192.168.1.20:7777", "http://192.168.1.20:8080", false},
      {"port left out", "", "http://127.0.0.1", false},
      {"public site", "", "https://example.com", false},
      {"case differs", "moxel.local:7777", "http://MOXEL.local:7777", false},
      {"opaque origin", "", "null", false},
      {"empty Origin", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClientOptions options{.host = c.host};
    if (c.origin) options.headers.emplace_back("Origin", *c.origin);
    auto client = Dial(options);
    if (c.accepted) {
      ASSERT_TRUE(client.has_value()) << client.error().Text();
      auto first = (*client)->Read();
      ASSERT_TRUE(first.has_value()) << first.error().Text();
      EXPECT_NE(first->find("\"type\":\"connected\""), std::string::npos);
      continue;
    }
    ASSERT_FALSE(client.has_value());
    const WsRejection* rejection = moxel::As<WsRejection>(client.error());
    ASSERT_NE(rejection, nullptr) << client.error().Text();
    EXPECT_EQ(rejection->status, 403);
    EXPECT_EQ(rejection->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(rejection->body, "origin not allowed\n");
  }
}

TEST_F(WSHubTest, RequestThatIsNoUpgradeIsLoggedAndRefused) {
  moxel::testing::TempDir tmp;
  ASSERT_TRUE(log::Init(tmp.path()).has_value());
  struct LogReset {
    ~LogReset() { log::Reset(); }
  } log_reset;
  StartHub();

  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(server_->port())));
  http::request<http::empty_body> req{http::verb::get, "/api/events", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", server_->port()));
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  error_code ec;
  http::read(socket, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 400u);
  socket.close();  // the library waits for the peer to hang up after its refusal
  StopHub();

  auto text = ReadFile(tmp / "logs" / "moxel-downloader.log");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("ws accept: "), std::string::npos) << *text;
}

TEST_F(WSHubTest, DataMessageClosesWithPolicyViolation) {
  struct Case {
    const char* name;
    std::function<Status(WsClient&)> send;
  };
  const Case cases[] = {
      {"text", [](WsClient& c) { return c.SendText("hello"); }},
      {"empty text", [](WsClient& c) { return c.SendText(""); }},
      {"binary", [](WsClient& c) { return c.SendBinary(std::string("\x00\xff", 2)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHub();
    auto talker = Join();
    auto listener = Join();
    ASSERT_NE(talker, nullptr);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(hub_->ClientCount(), 2u);

    ASSERT_TRUE(c.send(*talker).has_value());
    auto read = talker->Read();
    ASSERT_FALSE(read.has_value()) << *read;
    const std::optional<WsCloseFrame> frame = talker->CloseFrame();
    ASSERT_TRUE(frame.has_value()) << read.error().Text();
    EXPECT_EQ(frame->code, 1008);
    EXPECT_EQ(frame->reason, "unexpected data message");
    // It left the hub before the close frame went out.
    EXPECT_EQ(hub_->ClientCount(), 1u);

    const Event event = MakeEvent("cancelled", 3);
    Push(event);
    ExpectMessage(*listener, event);
  }
}

TEST_F(WSHubTest, PingIsAnsweredAndTheFeedGoesOn) {
  StartHub();
  auto client = Join();
  ASSERT_NE(client, nullptr);
  auto ping = client->Ping("still there?");
  ASSERT_TRUE(ping.has_value()) << ping.error().Text();
  const Event event = MakeEvent("resolving", 4);
  Push(event);
  ExpectMessage(*client, event);
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

TEST_F(WSHubTest, ClientThatClosesLeavesTheHub) {
  StartHub();
  auto leaving = Join();
  auto staying = Join();
  ASSERT_NE(leaving, nullptr);
  ASSERT_NE(staying, nullptr);
  auto closed = leaving->Close(1001, "going away");
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  // The hub lets go of a client before it answers the client's close frame.
  EXPECT_EQ(hub_->ClientCount(), 1u);

  const Event event = MakeEvent("paused", 9);
  Push(event);
  ExpectMessage(*staying, event);
}

TEST_F(WSHubTest, FullQueueDropsEventsForThatClientOnly) {
  // No write deadline to speak of: the stalled client must stay connected.
  StartHub(WSHubOptions{.write_timeout = std::chrono::minutes(10)}, /*send_buffer=*/4096);
  auto slow = Join(WsClientOptions{.receive_buffer = 4096});
  auto fast = Join();
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(fast, nullptr);

  // Far more than the two socket buffers hold, so the slow client's write of it cannot finish
  // while that client reads nothing; it keeps one of the 128 slots.
  const Event big = MakeEvent("progress", 1, Json{{"pad", std::string(1 << 20, 'x')}});
  Push(big);
  ExpectMessage(*fast, big);

  std::vector<Event> numbered;
  for (int i = 1; i <= 200; ++i) numbered.push_back(MakeEvent("progress", i, Json{{"n", i}}));
  for (const Event& event : numbered) {
    Push(event);
    ExpectMessage(*fast, event);  // the channel never fills, and the fast client misses nothing
  }
  // The relay handles one event at a time, so once this one is through, the last numbered event
  // has been offered to the slow client too (and this one is dropped for it).
  const Event fence = MakeEvent("global_stat", 0, Json{{"fence", true}});
  Push(fence);
  ExpectMessage(*fast, fence);

  ExpectMessage(*slow, big);
  for (int i = 0; i < 127; ++i) ExpectMessage(*slow, numbered[i]);
  const Event after = MakeEvent("global_stat", 0, Json{{"after", true}});
  Push(after);
  ExpectMessage(*slow, after);
  ExpectMessage(*fast, after);
  EXPECT_EQ(hub_->ClientCount(), 2u);
}

TEST_F(WSHubTest, StalledClientIsRemovedAfterTheWriteDeadline) {
  StartHub(WSHubOptions{.write_timeout = std::chrono::milliseconds(200)}, /*send_buffer=*/4096);
  auto stalled = Join(WsClientOptions{.receive_buffer = 4096});
  ASSERT_NE(stalled, nullptr);

  Push(MakeEvent("progress", 1, Json{{"pad", std::string(1 << 20, 'x')}}));
  ASSERT_TRUE(Eventually([&] { return hub_->ClientCount() == 0; }));
  // The frame was cut off mid-way, so the connection ends without a close frame.
  auto read = stalled->Read();
  EXPECT_FALSE(read.has_value());
  EXPECT_FALSE(stalled->CloseFrame().has_value());

  auto next = Join();
  ASSERT_NE(next, nullptr);
  const Event event = MakeEvent("resumed", 2);
  Push(event);
  ExpectMessage(*next, event);
}

TEST_F(WSHubTest, ShutdownClosesClientsWithBye) {
  struct Case {
    const char* name;
    bool hub_shutdown;  // else the server cancels the requests' contexts
  };
  for (const Case& c : {Case{"hub shutdown", true}, Case{"request contexts cancelled", false}}) {
    SCOPED_TRACE(c.name);
    StartHub();
    auto a = Join();
    auto b = Join();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // On its own thread: Shutdown waits for the clients to answer the close, and they answer only
    // while this thread reads.
    std::jthread stopper([&] {
      if (c.hub_shutdown) {
        hub_->Shutdown();
      } else {
        server_->CancelConnections();
      }
    });
    for (WsClient* client : {a.get(), b.get()}) {
      auto read = client->Read();
      ASSERT_FALSE(read.has_value()) << *read;
      const std::optional<WsCloseFrame> frame = client->CloseFrame();
      ASSERT_TRUE(frame.has_value()) << read.error().Text();
      EXPECT_EQ(frame->code, 1000);
      EXPECT_EQ(frame->reason, "bye");
    }
    stopper.join();
    EXPECT_EQ(hub_->ClientCount(), 0u);

    if (c.hub_shutdown) {
      // The relay has been joined: nothing reads the channel any more.
      Push(MakeEvent("paused", 1));
      EXPECT_EQ(events_.Size(), 1u);
      auto refused = Dial();
      ASSERT_FALSE(refused.has_value());
      const WsRejection* rejection = moxel::As<WsRejection>(refused.error());
      ASSERT_NE(rejection, nullptr) << refused.error().Text();
      EXPECT_EQ(rejection->status, 503);
      hub_->Shutdown();  // a second call is harmless
    } else {
      auto fresh = Join();
      ASSERT_NE(fresh, nullptr);
      const Event event = MakeEvent("resumed", 5);
      Push(event);
      ExpectMessage(*fresh, event);
    }
  }
}

// The hub behind the program's own HTTP server, as the route table mounts it.
class ServedHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.StartBroadcast(app_ctx_);
    server_.SetAddress("127.0.0.1", 0);
    auto listening = server_.Listen();
    ASSERT_TRUE(listening.has_value()) << listening.error().Text();
    server_.Start();
  }

  Result<std::unique_ptr<WsClient>> Dial(WsClientOptions options = {}) {
    return WsClient::Connect("127.0.0.1", server_.Port(), std::move(options));
  }

  EventChannel events_;
  Context app_ctx_ = Context::WithCancel(Context::Background());
  WSHub hub_{events_};
  Server server_{[this](Request& r, ResponseWriter& w) { hub_.ServeWS(r, w); }};
};

TEST_F(ServedHubTest, FeedRunsOverTheServersConnection) {
  auto client = Dial(
      WsClientOptions{.headers = {{"Origin", fmt::format("http://127.0.0.1:{}", server_.Port())}}});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto first = (*client)->Read();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->starts_with("{\"ts\":\"")) << *first;
  EXPECT_TRUE(first->ends_with("\",\"type\":\"connected\"}\n")) << *first;

  const Event event = MakeEvent("completed", 12, Json{{"filename", "jogo.iso"}});
  ASSERT_TRUE(events_.TryPush(event));
  auto message = (*client)->Read();
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_EQ(*message, EventToJson(event));
}

TEST_F(ServedHubTest, ForeignOriginIsRefusedBeforeTheTakeOver) {
  auto client = Dial(WsClientOptions{.headers = {{"Origin", "http://192.168.1.30:8080"}}});
  ASSERT_FALSE(client.has_value());
  const WsRejection* rejection = moxel::As<WsRejection>(client.error());
  ASSERT_NE(rejection, nullptr) << client.error().Text();
  EXPECT_EQ(rejection->status, 403);
  EXPECT_EQ(rejection->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(rejection->body, "origin not allowed\n");
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

TEST_F(ServedHubTest, ServerShutdownSaysByeAndJoinsEverything) {
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  for (auto* client : {&*a, &*b}) ASSERT_TRUE((*client)->Read().has_value());

  // The clients answer the close only while this thread reads them.
  Status stopped;
  std::jthread stopper([&] { stopped = server_.Shutdown(std::chrono::seconds(20)); });
  for (auto* client : {&*a, &*b}) {
    auto read = (*client)->Read();
    ASSERT_FALSE(read.has_value()) << *read;
    const std::optional<WsCloseFrame> frame = (*client)->CloseFrame();
    ASSERT_TRUE(frame.has_value()) << read.error().Text();
    EXPECT_EQ(frame->code, 1000);
    EXPECT_EQ(frame->reason, "bye");
  }
  stopper.join();
  // Every connection ended by itself within the limit: nothing had to be cut.
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

}  // namespace
}  // namespace moxel::api
