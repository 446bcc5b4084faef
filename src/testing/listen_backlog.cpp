/*
 * Finds a server's listening socket by walking this process's own open descriptors, so a caller
 * needs only the port and no access to the server object. The first match is listened on again.
 */
#include "testing/listen_backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace moxel::testing {

namespace {

// Descriptors that aren't sockets fail the first getsockopt and are passed over. Port and address
// arrive in network byte order, hence the conversions before comparing.
bool ListensOn(int fd, int port) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    return false;
  }
  sockaddr_in addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) return false;
  return addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
         ntohl(addr.sin_addr.s_addr) == INADDR_LOOPBACK;
}

}  // namespace

Status WidenListenBacklog(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // Entries of /proc/self/fd are named by descriptor number, so "7" becomes 7.
    const int fd = std::atoi(entry.path().filename().c_str());
    if (!ListensOn(fd, port)) continue;
    if (::listen(fd, SOMAXCONN) != 0) {
      return Fail(ErrnoError("listen on 127.0.0.1:" + std::to_string(port), errno));
    }
    return {};
  }
  return Fail("no socket of this process listens on 127.0.0.1:" + std::to_string(port));
}

}  // namespace moxel::testing
