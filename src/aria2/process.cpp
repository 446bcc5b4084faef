/*
 * Watches one child process with two threads that share its exit state. The waiter blocks until
 * the child ends, records the status under the mutex, then wakes callers through the condition
 * variable and the relay through an eventfd. The relay reads the output pipe, splits it into
 * lines, cleans them and writes them to the log, stopping at end of file or shortly after the
 * exit. Stopping and destruction only send signals and wait; the reaping itself is left to the
 * waiter.
 */
#include "aria2/process.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/http/redact.h"

#ifndef P_PIDFD
// Some C library headers lack this waitid id type; 3 is the Linux kernel's value for it.
#define P_PIDFD 3
#endif

namespace moxel::aria2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 2048;
// Longer raw lines are cut before cleaning; what follows up to the line's end is dropped.
constexpr size_t kMaxRawLine = 2 * kMaxLine;
// Once the child is reaped, a grandchild that inherited the pipe could hold it open for ever.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// How long Stop lets a child that refused the shutdown request end by itself.
constexpr auto kGraceAfterFailedRequest = std::chrono::seconds(1);

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool EndsLink(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Removes ANSI escape sequences (CSI, OSC and two-byte escapes) and other control characters.
std::string StripEscapes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and fall
    // under the control character test below.
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b) {
      if (i + 1 >= in.size()) break;
      const char kind = in[i + 1];
      i += 1;
      if (kind == '[') {
        // Skips parameters up to the final byte, so "ESC[1;32mOK" leaves "OK". A sequence with no
        // final byte swallows the rest of the line.
        while (i + 1 < in.size()) {
          const unsigned char b = static_cast<unsigned char>(in[++i]);
          if (b >= 0x40 && b <= 0x7e) break;
        }
      } else if (kind == ']') {
        // An OSC sequence ends at BEL or at the pair ESC backslash; in the second case both bytes
        // have to be consumed.
        while (i + 1 < in.size()) {
          const char b = in[++i];
          if (b == '\a') break;
          if (b == 0x1b && i + 1 < in.size() && in[i + 1] == '\\') {
            ++i;
            break;
          }
        }
      }
      continue;
    }
    if (c < 0x20 && c != '\t') continue;
    if (c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Every "scheme://…" and "magnet:?…" token goes through RedactURL: aria2c prints whole links, and
// direct links carry keys and tokens in their queries.
std::string RedactLinks(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t start = std::string_view::npos;
    size_t search = i;
    while (search < in.size()) {
      const size_t sep = in.find("://", search);
      const size_t magnet = in.find("magnet:?", search);
      if (magnet != std::string_view::npos && (sep == std::string_view::npos || magnet < sep)) {
        start = magnet;
        break;
      }
      if (sep == std::string_view::npos) break;
      // Walks back from "://" to the start of the scheme, but not past `i`, since everything
      // before it has already been copied out.
      size_t s = sep;
      while (s > i && IsSchemeChar(in[s - 1])) --s;
      if (s < sep) {
        start = s;
        break;
      }
      // A "://" with no scheme before it is not a link. Only the search moves on; `i` stays, so
      // the skipped text is still copied later.
      search = sep + 3;
    }
    if (start == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    size_t end = start;
    while (end < in.size() && !EndsLink(in[end])) ++end;
    out.append(in.substr(i, start - i));
    out.append(http::RedactURL(in.substr(start, end - start)));
    i = end;
  }
  return out;
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence.
void CutAt(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // s[cut] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's lead byte: with max 2048 and a three-byte character starting at 2047, 2047
  // bytes remain.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  s.resize(cut);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written loses the line, never the child
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

// The order matters. Escapes go first, so a coloured readout still starts with "[#" and a colour
// code cannot split a link. The cut comes last, so the limit holds for the text that redaction
// returns.
std::optional<std::string> CleanOutputLine(std::string_view line) {
  const std::string plain = StripEscapes(line);
  const std::string_view trimmed = Trim(plain);
  if (trimmed.empty() || trimmed.starts_with("[#")) return std::nullopt;
  std::string out = RedactLinks(trimmed);
  CutAt(out, kMaxLine);
  return out;
}

std::unique_ptr<Process> Supervise(SpawnedChild child, int log_fd) {
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  return std::unique_ptr<Process>(new Process(child, log_fd));
}

Process::Process(SpawnedChild child, int log_fd)
    : pid_(child.pid),
      pidfd_(child.pidfd),
      output_fd_(child.output_fd),
      log_fd_(log_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The threads start in the body, once the descriptors, mutex and flags they use are initialised.
  waiter_ = std::jthread([this] { Wait(); });
  relay_ = std::jthread([this] { Relay(); });
}

Process::~Process() {
  if (!Exited(std::chrono::milliseconds(0))) (void)Signal(SIGKILL);
  // Both threads use the descriptors, so they must end before anything is closed. Relay closes the
  // output pipe itself, and log_fd_ is left open for the caller.
  if (waiter_.joinable()) waiter_.join();
  if (relay_.joinable()) relay_.join();
  ::close(pidfd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Process::Wait() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  int status = -1;
  // A child ended by SIGKILL (9) yields 128 + 9 = 137. If waitid itself fails, the status stays -1
  // but the child is still marked as done, so nobody waits for ever.
  if (rc == 0) status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  {
    // Both fields change under one lock, so ExitStatus cannot see done_ set with the old status.
    std::lock_guard lock(mu_);
    done_ = true;
    status_ = status;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void Process::Relay() {
  std::string pending;  // the current raw line; past kMaxRawLine the rest of it is dropped
  auto emit = [&] {
    if (auto clean = CleanOutputLine(pending); clean && log_fd_ >= 0) {
      WriteAll(log_fd_, "aria2c: " + *clean + "\n");
    }
    pending.clear();
  };
  std::optional<Clock::time_point> drain_until;
  char buffer[16 * 1024];
  while (output_fd_ >= 0) {
    int timeout_ms = -1;
    if (!drain_until && wake_fd_ < 0) {
      // Without the wake-up descriptor the end of the child is looked for on a tick.
      if (Exited(std::chrono::milliseconds(0))) drain_until = Clock::now() + kDrainAfterExit;
      timeout_ms = 100;
    }
    if (drain_until) {
      const auto left = *drain_until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      // Rounded up: 0.4 ms left would otherwise become a timeout of 0, and the loop would spin
      // until the deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd polls[2] = {{output_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The eventfd is never read, so it stays readable after the exit. Polling it again would
    // return at once every time and keep pushing the deadline back.
    const nfds_t count = (drain_until || wake_fd_ < 0) ? 1 : 2;
    const int ready = ::poll(polls, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && polls[1].revents != 0) {
      drain_until = Clock::now() + kDrainAfterExit;
    }
    if (polls[0].revents == 0) continue;
    const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      const char c = buffer[k];
      // A carriage return also ends a line, so text redrawn in place is handled piece by piece.
      // "\r\n" gives an extra empty line, which CleanOutputLine drops.
      if (c == '\n' || c == '\r') {
        emit();
      } else if (pending.size() < kMaxRawLine) {
        pending.push_back(c);
      }
    }
  }
  // The last line may have ended without a newline.
  if (!pending.empty()) emit();
  ::close(output_fd_);
  output_fd_ = -1;
}

bool Process::Exited(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  if (wait <= std::chrono::milliseconds(0)) return done_;
  // The predicate covers spurious wake-ups and an exit that came before the wait began.
  return cv_.wait_for(lock, wait, [this] { return done_; });
}

std::optional<int> Process::ExitStatus() const {
  std::lock_guard lock(mu_);
  if (!done_) return std::nullopt;
  return status_;
}

Status Process::Signal(int sig) const {
  if (PidfdSendSignal(pidfd_, sig) != 0) {
    return Fail(fmt::format("signal {} to aria2c (pid {}): {}", sig, pid_, std::strerror(errno)));
  }
  return {};
}

std::string Process::Stop(const Client& client, std::chrono::milliseconds wait) {
  if (Exited(std::chrono::milliseconds(0))) return "already";
  // The request and each later wait get the full `wait`, so a child that accepts the request but
  // ignores it and SIGTERM can take about four times that long.
  const Context ctx = Context::WithTimeout(Context::Background(), wait);
  if (client.Shutdown(ctx)) {
    if (Exited(wait)) return "rpc";
  } else if (Exited(kGraceAfterFailedRequest)) {
    return "already";
  }
  // If SIGTERM cannot be sent there is nothing to wait for, and the code goes straight on to
  // SIGKILL.
  if (Signal(SIGTERM) && Exited(wait)) return "signal";
  (void)Signal(SIGKILL);
  (void)Exited(wait);
  return "kill";
}

}  // namespace moxel::aria2
