/*
 * Appends timestamped lines to one process-wide descriptor, with standard error standing in while
 * no log file is open. Init swaps a new descriptor in, Reset takes it out, and Write and Fd pick
 * the target, all under one mutex. Write formats its line before it takes the lock, so only the
 * output itself is serialized.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/files.h"

namespace moxel::log {
namespace {

std::mutex g_mu;
int g_fd = -1;  // guarded by g_mu

// A short write continues from the first unsent byte and EINTR retries; any other error drops the
// rest without a report.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Status Init(const std::filesystem::path& data_dir) {
  auto dir = data_dir / "logs";
  if (auto made = MakeDirs(dir, 0755); !made) return FailWrap(made, "create log dir");
  auto path = dir / "moxel-downloader.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open log {}: {}", path.string(), std::strerror(errno)));
  // The new file is already open here, so an Init that fails leaves the current log in use.
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  return {};
}

int Fd() {
  std::lock_guard lock(g_mu);
  return g_fd >= 0 ? g_fd : STDERR_FILENO;
}

void Write(std::string_view source_file, int line, std::string_view message) {
  if (auto slash = source_file.rfind('/'); slash != std::string_view::npos) {
    source_file.remove_prefix(slash + 1);
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string text = fmt::format("{} {}:{}: {}", stamp, source_file, line, message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(g_mu);
  WriteAll(g_fd >= 0 ? g_fd : STDERR_FILENO, text);
}

void Reset() {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace moxel::log
