// The health probe on "/healthz" and "/api/healthz": whether the engine answers and which yt-dlp
// the system has.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

// How long one yt-dlp version answer is reused: running yt-dlp costs far more than a probe should.
inline constexpr std::chrono::seconds kYtDlpVersionMaxAge{60};
// The yt-dlp text when the version cannot be had, whatever the reason.
inline constexpr std::string_view kYtDlpVersionMissing = "not found";

// The yt-dlp version, asked again once the cached answer is kYtDlpVersionMaxAge old. The lock is
// held across the probe, so concurrent callers wait for one run instead of starting their own.
class YtDlpVersionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty probe answers kYtDlpVersionMissing; an empty clock reads steady_clock.
  explicit YtDlpVersionCache(YtDlpVersionProbe probe, Clock clock = nullptr);

  std::string Get();

 private:
  const YtDlpVersionProbe probe_;
  const Clock clock_;
  std::mutex mu_;
  std::string text_;                                // guarded by mu_
  std::chrono::steady_clock::time_point taken_at_;  // guarded by mu_
};

// 200 {"aria2": "connected" or "disconnected: <ping error>", "ok": engine answered,
// "ytdlp": version or "not found"}. The engine is pinged under `ctx`. Always 200: the probe
// reports, it does not judge.
Handler Healthz(const Handlers& handlers, std::shared_ptr<YtDlpVersionCache> cache, Context ctx);

}  // namespace moxel::api
