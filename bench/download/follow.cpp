/*
 * Polls one engine job until its state is final, then closes the engine and reports the outcome on
 * stderr. The last status is moved into a local, so the result, byte count and path stay readable
 * after the close.
 */
#include "follow.h"

#include <cstdio>
#include <thread>

#include "aria2/engine.h"
#include "base/context.h"

namespace moxel::bench {

int FollowToEnd(nativedl::Engine& engine, const std::string& gid, std::chrono::milliseconds every) {
  const Context ctx = Context::Background();
  const auto start = std::chrono::steady_clock::now();
  aria2::DownloadStatus last;
  while (true) {
    auto st = engine.TellStatus(ctx, gid);
    if (!st) {
      std::fprintf(stderr, "nativedl_bench: %s\n", st.error().Text().c_str());
      return 1;
    }
    last = std::move(*st);
    if (aria2::IsFinishedState(last.Status)) break;
    std::this_thread::sleep_for(every);
  }
  // Measured before Close, so shutdown time does not lower the rate.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A failed close is only reported; the return value depends on the job's final state.
  if (Status closed = engine.Close(); !closed) {
    std::fprintf(stderr, "nativedl_bench: close: %s\n", closed.error().Text().c_str());
  }
  if (last.Status != aria2::kStateComplete) {
    std::fprintf(stderr, "nativedl_bench: job ended %s: %s\n", last.Status.c_str(),
                 last.ErrorMessage.c_str());
    return 1;
  }
  std::fprintf(stderr, "nativedl_bench: %lld bytes in %.3f s (%.1f MiB/s) -> %s\n",
               static_cast<long long>(last.CompletedLength), seconds,
               static_cast<double>(last.CompletedLength) / (1 << 20) / seconds,
               last.Files.empty() ? "?" : last.Files.front().Path.c_str());
  return 0;
}

}  // namespace moxel::bench
