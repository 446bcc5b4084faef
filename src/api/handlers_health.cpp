/*
 * Answers the health check with the state of the aria2 engine and the yt-dlp version. The engine
 * is pinged on each request, while the version comes from a cache that probes again only when it
 * is empty or has reached kYtDlpVersionMaxAge.
 */
#include "api/handlers_health.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "api/reply.h"
#include "aria2/engine.h"
#include "base/log.h"
#include "resolver/ytdlp.h"

namespace moxel::api {

Result<std::string> SystemYtDlpVersion() { return resolver::CheckYtDlpVersion(); }

YtDlpVersionCache::YtDlpVersionCache(YtDlpVersionProbe probe, Clock clock)
    : probe_(std::move(probe)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string YtDlpVersionCache::Get() {
  // Held during the probe as well, so simultaneous requests wait for one probe instead of each
  // starting their own.
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (!text_.empty() && now - taken_at_ < kYtDlpVersionMaxAge) return text_;
  Result<std::string> version =
      probe_ ? probe_() : Result<std::string>(Fail(std::string(kYtDlpVersionMissing)));
  // A failure is cached like a version: without yt-dlp every probe would otherwise pay for the
  // whole search again.
  text_ = version ? *version : std::string(kYtDlpVersionMissing);
  taken_at_ = now;
  return text_;
}

Handler Healthz(const Handlers& handlers, std::shared_ptr<YtDlpVersionCache> cache, Context ctx) {
  aria2::Engine& engine = handlers.engine;
  return [&engine, cache = std::move(cache), ctx = std::move(ctx)](Request&, ResponseWriter& w) {
    const Status ping = engine.Ping(ctx);
    const std::string engine_text = ping ? "connected" : "disconnected: " + ping.error().Text();
    // The status is 200 even when the ping fails; "ok" carries the result and depends on the
    // engine alone, not on yt-dlp.
    WriteJSON(
        w, 200,
        nlohmann::json{{"ok", ping.has_value()}, {"aria2", engine_text}, {"ytdlp", cache->Get()}});
  };
}

}  // namespace moxel::api
