/*
 * Exercises the port helpers and the silent listener over real loopback sockets. The listener
 * accepts on its own thread, so the tests poll its counter against a deadline instead of expecting
 * the final value as soon as connect returns.
 */
#include "testing/free_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace moxel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns a connected IPv4 loopback socket that the caller must close, or -1.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FreePortTest, GivesAPortThatCanBeBound) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    auto port = FreePort(ip);
    ASSERT_TRUE(port) << port.error().Text();
    EXPECT_GT(*port, 0);
    EXPECT_LT(*port, 65536);
    // A zero limit still makes one connection attempt, and that one must fail.
    EXPECT_FALSE(WaitForListener(ip, *port, milliseconds(0))) << "nothing listens there yet";
  }
  EXPECT_FALSE(FreePort("not-an-address"));
}

TEST(FreePortTest, WaitForListenerFailsAfterTheLimitWithTheAddressInTheText) {
  auto port = FreePort();
  ASSERT_TRUE(port);
  const auto start = std::chrono::steady_clock::now();
  auto st = WaitForListener("127.0.0.1", *port, milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_NE(st.error().Text().find("127.0.0.1:" + std::to_string(*port)), std::string::npos)
      << st.error().Text();
}

TEST(SilentListenerTest, AcceptsAndNeverAnswers) {
  SilentListener listener;
  ASSERT_TRUE(WaitForListener("127.0.0.1", listener.port(), seconds(5)));
  const int fd = Connect(listener.port());
  ASSERT_GE(fd, 0);
  // The request is 14 characters plus two CRLF pairs, 18 bytes in all.
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  pollfd p{fd, POLLIN, 0};
  // Zero means 300 ms passed without an event; a close by the peer would also make the socket
  // readable.
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the listener must neither answer nor hang up";
  const auto until = std::chrono::steady_clock::now() + seconds(5);
  // The kernel completes a connection before accept4 takes it, so the counter can lag behind
  // connect.
  while (listener.Connections() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(listener.Connections(), 2);  // WaitForListener's probe and ours
  ::close(fd);
}

TEST(SilentListenerTest, ClosesItsConnectionsWhenDestroyed) {
  // Declared outside the block so that the client end outlives the listener.
  int fd = -1;
  {
    SilentListener listener;
    fd = Connect(listener.port());
    ASSERT_GE(fd, 0);
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while (listener.Connections() < 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  // Either an orderly end (0) or a reset (-1) shows that the connection was closed.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

}  // namespace
}  // namespace moxel::testing
