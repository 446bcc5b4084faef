/*
 * Numeric addresses become socket addresses in one helper, and a second helper binds port 0 on
 * them so that the kernel picks the port. FreePort closes that socket and keeps the number, while
 * SilentListener keeps the socket, listens on it and hands it to a thread. The thread waits on the
 * socket and an eventfd together; the destructor writes the eventfd, joins, and only then closes
 * the descriptors. WaitForListener is the client side, connecting again and again until an attempt
 * succeeds or time is up.
 */
#include "testing/free_port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace moxel::testing {

namespace {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Tries IPv4 first, then IPv6. Only numeric addresses pass: a host name such as "localhost" is an
// error.
Result<SockAddr> MakeAddr(std::string_view ip, int port) {
  SockAddr out;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  return Fail(fmt::format("not an IP address: {}", ip));
}

int PortOf(const SockAddr& addr) {
  if (addr.family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_port);
}

// A socket bound to ip:0, its port read back; -1 and the error text on failure.
Result<std::pair<int, int>> BindAny(std::string_view ip) {
  auto addr = MakeAddr(ip, 0);
  if (!addr) return std::unexpected(addr.error());
  const int fd = ::socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  // getsockname overwrites the zero port in the same address with the one the kernel assigned, so
  // it must follow bind.
  if (::bind(fd, addr->get(), addr->len) != 0 || ::getsockname(fd, addr->get(), &addr->len) != 0) {
    // Saved first, because close may change errno.
    const int code = errno;
    ::close(fd);
    return Fail(fmt::format("bind {}:0: {}", ip, std::strerror(code)));
  }
  return std::pair{fd, PortOf(*addr)};
}

}  // namespace

Result<int> FreePort(std::string_view ip) {
  auto bound = BindAny(ip);
  if (!bound) return std::unexpected(bound.error());
  ::close(bound->first);
  return bound->second;
}

// The deadline is checked after an attempt, so a limit of 0 still tries once.
Status WaitForListener(std::string_view ip, int port, std::chrono::milliseconds limit) {
  auto addr = MakeAddr(ip, port);
  if (!addr) return std::unexpected(addr.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  int last_error = 0;
  while (true) {
    // A socket whose connect failed is in an unspecified state, so each attempt gets a new one.
    const int fd = ::socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
    const int rc = ::connect(fd, addr->get(), addr->len);
    last_error = errno;
    ::close(fd);
    if (rc == 0) return {};
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(fmt::format("nothing listens on {}:{} after {} ms: {}", ip, port, limit.count(),
                          std::strerror(last_error)));
}

SilentListener::SilentListener(std::string_view ip) {
  auto bound = BindAny(ip);
  if (!bound || ::listen(bound->first, 64) != 0) {
    std::fprintf(stderr, "SilentListener: cannot listen on %.*s: %s\n", static_cast<int>(ip.size()),
                 ip.data(), bound ? std::strerror(errno) : bound.error().Text().c_str());
    std::abort();
  }
  listen_fd_ = bound->first;
  port_ = bound->second;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) std::abort();
  // Started last, since Loop reads both descriptors.
  thread_ = std::thread([this] { Loop(); });
}

SilentListener::~SilentListener() {
  const uint64_t one = 1;
  // Makes the eventfd readable, which ends the poll that otherwise waits without a timeout.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  for (int fd : accepted_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void SilentListener::Loop() {
  while (true) {
    pollfd polls[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so shutdown wins over connections still waiting to be
    // accepted.
    if (polls[1].revents != 0) return;
    if (polls[0].revents != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted_.push_back(fd);
        connections_.fetch_add(1);
      }
    }
  }
}

}  // namespace moxel::testing
