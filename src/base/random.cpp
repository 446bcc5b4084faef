/*
 * Fills strings from the kernel's random source, asking again until the full length has arrived
 * and ending the process on a real failure, so a caller never sees a short result.
 */
#include "base/random.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace moxel {

std::string SecureRandom(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // A call may deliver fewer bytes than asked for, so each pass requests the remainder at the
    // offset reached.
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a secure source no secret can be made safely.
      fmt::print(stderr, "getrandom failed: errno {}\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string RandomHex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes = SecureRandom(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace moxel
