// Throughput of moxel::http::Client against the curl program, side by side on one loopback
// server: a 1 GiB body streamed through a sink into /dev/null, and a 32 MiB body buffered in
// memory. The download engine streams through this client, so a slow client caps every download.
//
// Targets: streaming reaches at least 0.9x curl's throughput; buffering takes at most 1.2x
// curl's time (a quadratic append or a tiny buffer shows here). Exit status 0 when both hold, 1
// when one misses, 2 when the benchmark could not run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kStreamSize = 1024 * kMiB;
constexpr int64_t kBufferSize = 32 * kMiB;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_http_stream: %s\n", what.c_str());
  std::exit(2);
}

// Serves GET /<n> as n bytes, keep-alive, from one pre-filled buffer, so the server costs as
// little as possible and the two clients are what is measured.
class BlastServer {
 public:
  BlastServer() : chunk_(kMiB, 'x') {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) Die("socket failed");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 64) != 0) {
      Die("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~BlastServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }

  std::string Url(int64_t size) const { return fmt::format("http://127.0.0.1:{}/{}", port_, size); }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string pending;
    char buffer[8192];
    while (true) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return Finish(fd);
        pending.append(buffer, static_cast<size_t>(n));
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      const size_t slash = head.find(' ');
      const int64_t size = slash == std::string::npos ? 0 : std::atoll(head.c_str() + slash + 2);
      const std::string header = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: {}\r\n\r\n",
          size);
      if (!SendAll(fd, header.data(), header.size())) return Finish(fd);
      for (int64_t left = size; left > 0;) {
        const size_t take = static_cast<size_t>(std::min<int64_t>(left, chunk_.size()));
        if (!SendAll(fd, chunk_.data(), take)) return Finish(fd);
        left -= static_cast<int64_t>(take);
      }
    }
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Finish(int fd) {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  }

  const std::string chunk_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// Seconds for one "curl -s -o /dev/null", process start included, as a user would run it.
double TimeCurl(const std::string& url) {
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    Die("cannot start curl (apt-get install curl)");
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("curl failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeClient(const moxel::http::Client& client, const std::string& url, int64_t size,
                  int devnull) {
  moxel::http::Request request;
  request.url = url;
  int64_t received = 0;
  if (devnull >= 0) {
    request.sink = [&](std::string_view chunk) -> moxel::Status {
      received += static_cast<int64_t>(chunk.size());
      if (write(devnull, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        return moxel::Fail("write to /dev/null failed");
      }
      return {};
    };
  }
  const auto start = Clock::now();
  auto response = client.Do(moxel::Context::Background(), request);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!response) Die(response.error().Text());
  if (devnull < 0) received = static_cast<int64_t>(response->body.size());
  if (response->status != 200 || received != size) Die("short or failed reply");
  return seconds;
}

// Seconds to write 32 MiB into memory fresh from the kernel. Every buffered reply of that size
// pays it whatever the client does; on virtual machines with costly page faults it can outweigh
// the transfer, which is worth knowing when reading the buffered result.
double TimeFreshMemory() {
  const auto start = Clock::now();
  std::string buffer;
  buffer.reserve(static_cast<size_t>(kBufferSize));
  const std::string piece(64 * 1024, 'x');
  while (buffer.size() < static_cast<size_t>(kBufferSize)) buffer.append(piece);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (buffer.back() != 'x') Die("fill failed");
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Outcome {
  double client = 0;
  double curl = 0;
};

// Alternates the two, so drift of the machine's load hits both alike.
Outcome Measure(int rounds, const std::string& url, const std::function<double()>& client) {
  std::vector<double> client_times, curl_times;
  for (int i = 0; i < rounds; ++i) {
    curl_times.push_back(TimeCurl(url));
    client_times.push_back(client());
  }
  return {Median(client_times), Median(curl_times)};
}

}  // namespace

int main(int argc, char** argv) {
  int stream_rounds = 5;
  int buffer_rounds = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      stream_rounds = std::max(1, std::atoi(arg.data() + 9));
      buffer_rounds = 3 * stream_rounds;
    } else {
      std::fprintf(stderr, "usage: bench_http_stream [--rounds=N]\n");
      return 2;
    }
  }
#ifndef NDEBUG
  std::fprintf(stderr, "note: an unoptimised build; the numbers say little (see README.md)\n");
#endif

  BlastServer server;
  moxel::http::ClientOptions options;
  options.proxy = moxel::http::Proxy::kNone;
  const moxel::http::Client client(options);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) Die("cannot open /dev/null");

  // One untimed run of each warms the page cache for curl and the connection pool for us.
  TimeCurl(server.Url(kBufferSize));
  TimeClient(client, server.Url(kBufferSize), kBufferSize, devnull);

  const std::string stream_url = server.Url(kStreamSize);
  const Outcome stream = Measure(stream_rounds, stream_url, [&] {
    return TimeClient(client, stream_url, kStreamSize, devnull);
  });
  const std::string buffer_url = server.Url(kBufferSize);
  const Outcome buffer = Measure(buffer_rounds, buffer_url,
                                 [&] { return TimeClient(client, buffer_url, kBufferSize, -1); });
  close(devnull);
  std::vector<double> fresh;
  for (int i = 0; i < buffer_rounds; ++i) fresh.push_back(TimeFreshMemory());
  const double fresh_memory = Median(fresh);

  const double mib = static_cast<double>(kMiB);
  const double stream_ratio = stream.curl / stream.client;  // throughput ratio
  const double buffer_ratio = buffer.client / buffer.curl;  // time ratio
  const bool stream_ok = stream_ratio >= 0.9;
  const bool buffer_ok = buffer_ratio <= 1.2;
  fmt::print("1 GiB to /dev/null (median of {}):\n", stream_rounds);
  fmt::print("  http::Client  {:8.1f} MiB/s  ({:.3f} s)\n", kStreamSize / mib / stream.client,
             stream.client);
  fmt::print("  curl          {:8.1f} MiB/s  ({:.3f} s)\n", kStreamSize / mib / stream.curl,
             stream.curl);
  fmt::print("  throughput ratio {:.2f} (target >= 0.90): {}\n", stream_ratio,
             stream_ok ? "met" : "MISSED");
  fmt::print("32 MiB buffered (median of {}):\n", buffer_rounds);
  fmt::print("  http::Client  {:.4f} s\n", buffer.client);
  fmt::print("  curl          {:.4f} s\n", buffer.curl);
  fmt::print("  time ratio {:.2f} (target <= 1.20): {}\n", buffer_ratio,
             buffer_ok ? "met" : "MISSED");
  fmt::print("  filling 32 MiB of new memory alone takes {:.4f} s on this machine\n", fresh_memory);
  return stream_ok && buffer_ok ? 0 : 1;
}
