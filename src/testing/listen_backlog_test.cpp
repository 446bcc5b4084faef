#include "testing/listen_backlog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moxel::testing {
namespace {

// The accept queue's length as the kernel holds it for a listening socket.
uint32_t Backlog(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return info.tcpi_sacked;
}

TEST(ListenBacklogTest, ListensAgainWithALongerQueue) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 5), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ASSERT_EQ(Backlog(fd), 5u);

  ASSERT_TRUE(WidenListenBacklog(port));
  EXPECT_GT(Backlog(fd), 5u);
  ::close(fd);

  // Nothing of this process listens there any more.
  EXPECT_FALSE(WidenListenBacklog(port));
}

}  // namespace
}  // namespace moxel::testing
