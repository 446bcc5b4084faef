/*
 * Times GET requests sent one after another over a single loopback TCP connection and prints the
 * latency figures. RunLatency paces the sends against a fixed start time and has ReadReply take in
 * each reply, using Fill and FillTo for the socket reads. They share one string buffer that holds
 * bytes read but not yet consumed. ReadReply erases exactly one reply from its front before
 * returning true, so the next call begins at a status line. After a failure the buffer may stop
 * mid-reply, and RunLatency gives up instead of reusing it.
 */
#include "latency.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until `buffer` holds at least `size` bytes. False on a broken connection.
bool Fill(int fd, std::string& buffer, size_t size) {
  char chunk[65536];
  // One read may bring less or more than is needed; any surplus stays in the buffer for the next
  // step.
  while (buffer.size() < size) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buffer` holds `mark` at or after `from`; its position, or npos on a broken
// connection.
size_t FillTo(int fd, std::string& buffer, std::string_view mark, size_t from) {
  size_t at = 0;
  // Each search starts again at `from`, so a mark split across two reads is still found.
  while ((at = buffer.find(mark, from)) == std::string::npos) {
    if (!Fill(fd, buffer, buffer.size() + 1)) return std::string::npos;
  }
  return at;
}

// Reads one whole reply, framed by Content-Length or chunked (a large list streams). False on a
// broken connection or a reply it cannot frame.
bool ReadReply(int fd, std::string& buffer, int& status, size_t& body_bytes) {
  const size_t head_end = FillTo(fd, buffer, "\r\n\r\n", 0);
  if (head_end == std::string::npos || !buffer.starts_with("HTTP/1.1 ")) return false;
  status = std::atoi(buffer.c_str() + 9);
  std::string head = buffer.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    size_t length = 0;
    // 17 is the length of the searched text: two line-end characters and the 15 of
    // "content-length:".
    const char* from = head.c_str() + at + 17;
    while (*from == ' ') ++from;
    std::from_chars(from, head.c_str() + head.size(), length);
    // The 4 is the blank line after the head: with head_end 120 and length 50, the reply takes 174
    // bytes.
    if (!Fill(fd, buffer, head_end + 4 + length)) return false;
    buffer.erase(0, head_end + 4 + length);
    body_bytes = length;
    return true;
  }
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) return false;
  // An offset, not a pointer, because later reads may reallocate the buffer.
  size_t pos = head_end + 4;
  body_bytes = 0;
  while (true) {
    const size_t line_end = FillTo(fd, buffer, "\r\n", pos);
    if (line_end == std::string::npos) return false;
    size_t size = 0;
    // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first character
    // that is not a hex digit.
    std::from_chars(buffer.data() + pos, buffer.data() + line_end, size, 16);
    pos = line_end + 2;
    if (size == 0) {
      // No trailers are sent: the last chunk ends with one empty line.
      if (!Fill(fd, buffer, pos + 2)) return false;
      buffer.erase(0, pos + 2);
      return true;
    }
    if (!Fill(fd, buffer, pos + size + 2)) return false;
    pos += size + 2;
    body_bytes += size;
  }
}

// Nearest rank of an already sorted list: for 100 samples, p = 0.99 gives 98.01 + 0.5, so index
// 98.
double Percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
  return sorted[at];
}

}  // namespace

int RunLatency(int port, const std::string& path, double rate, double seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fmt::print(stderr, "latency: connect to port {}: {}\n", port, std::strerror(errno));
    return 2;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n\r\n", path, port);
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  // The fraction is dropped: 2.5 requests a second for 3 seconds makes 7 requests.
  const int count = static_cast<int>(rate * seconds);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  std::string buffer;
  size_t bytes = 0;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // One keep-alive client at a steady pace, as a page polling the list would be.
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<Clock::duration>(interval * i));
    // Taken after the sleep, so a send delayed by a slow earlier reply is not charged for that
    // delay.
    const Clock::time_point sent = Clock::now();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      fmt::print(stderr, "latency: write failed\n");
      return 2;
    }
    int status = 0;
    if (!ReadReply(fd, buffer, status, bytes) || status != 200) {
      fmt::print(stderr, "latency: reply {} to {} broken or not 200\n", i, path);
      return 2;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  fmt::print("{:.3f} {:.3f} {} {}\n", Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size(), bytes);
  return 0;
}

}  // namespace bench
