/*
 * Presents two engines behind one interface and keeps no record of jobs. A new link is routed by
 * its scheme and options, while a call about an existing GID goes to whichever engine the lookup
 * callback points at. Lists and totals are read from the main engine first and then extended with
 * the native engine's answer. If the main read fails, the caller gets that error; if the native
 * one fails, the main answer is returned alone.
 */
#include "aria2/mixed.h"

#include <climits>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/unicode.h"

namespace moxel::aria2 {
namespace {

bool HasValue(const OptionMap& options, std::string_view key) {
  auto it = options.find(std::string(key));
  return it != options.end() && !it->second.empty();
}

bool StartsWithSmb(std::string_view uri) {
  constexpr std::string_view kSmb = "smb://";
  uri = TrimSpace(uri);
  if (uri.size() < kSmb.size()) return false;
  for (size_t i = 0; i < kSmb.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSmb[i]) return false;
  }
  return true;
}

template <class T>
void AddSaturating(T& sum, T more) {
  if (__builtin_add_overflow(sum, more, &sum)) {
    // On overflow `sum` already holds the wrapped value, so the direction is read from `more`: for
    // an int, 4 + INT_MAX wraps negative, and since `more` is positive the result becomes INT_MAX.
    sum = more > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
}

}  // namespace

bool RoutesToNative(const std::string& uri, const OptionMap& options) {
  return StartsWithSmb(uri) || HasValue(options, kOptMegaKey) || HasValue(options, kOptMidia);
}

Mixed::Mixed(Engine& main, Engine* native, std::function<bool(const std::string&)> native_has)
    : main_(main), native_(native), native_has_(std::move(native_has)) {}

Engine& Mixed::For(const std::string& gid) {
  // Calling an empty std::function would throw, hence the test before the call. A GID that the
  // native engine does not claim goes to the main engine, whose own "not found" error then reaches
  // the caller.
  if (native_ != nullptr && native_has_ && native_has_(gid)) return *native_;
  return main_;
}

Result<std::string> Mixed::AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                      const OptionMap& options) {
  // Torrents skip the routing test, so a media or MEGA option does not move them to the native
  // engine.
  return main_.AddTorrent(ctx, torrent_base64, options);
}

Result<std::string> Mixed::AddURI(const Context& ctx, const std::string& uri,
                                  const OptionMap& options) {
  if (!RoutesToNative(uri, options)) return main_.AddURI(ctx, uri, options);
  if (native_ == nullptr) return Fail(std::string(kNativeMissing));
  return native_->AddURI(ctx, uri, options);
}

Status Mixed::ChangeOption(const Context& ctx, const std::string& gid, const OptionMap& options) {
  return For(gid).ChangeOption(ctx, gid, options);
}

Status Mixed::ForceRemove(const Context& ctx, const std::string& gid) {
  return For(gid).ForceRemove(ctx, gid);
}

Result<GlobalStat> Mixed::GetGlobalStat(const Context& ctx) {
  auto total = main_.GetGlobalStat(ctx);
  if (!total || native_ == nullptr) return total;
  if (auto more = native_->GetGlobalStat(ctx); more) {
    AddSaturating(total->DownloadSpeed, more->DownloadSpeed);
    AddSaturating(total->UploadSpeed, more->UploadSpeed);
    AddSaturating(total->NumActive, more->NumActive);
    AddSaturating(total->NumWaiting, more->NumWaiting);
    AddSaturating(total->NumStopped, more->NumStopped);
  }
  return total;
}

Status Mixed::Pause(const Context& ctx, const std::string& gid) { return For(gid).Pause(ctx, gid); }

Status Mixed::Ping(const Context& ctx) { return main_.Ping(ctx); }

Status Mixed::Remove(const Context& ctx, const std::string& gid) {
  return For(gid).Remove(ctx, gid);
}

Status Mixed::SaveSession(const Context& ctx) {
  // The native result is discarded so that its failure neither prevents the main save nor hides
  // that save's status.
  if (native_ != nullptr) (void)native_->SaveSession(ctx);
  return main_.SaveSession(ctx);
}

Result<std::vector<DownloadStatus>> Mixed::TellActive(const Context& ctx) {
  auto joined = main_.TellActive(ctx);
  if (!joined || native_ == nullptr) return joined;
  if (auto more = native_->TellActive(ctx); more) {
    for (auto& st : *more) joined->push_back(std::move(st));
  }
  return joined;
}

Result<DownloadStatus> Mixed::TellStatus(const Context& ctx, const std::string& gid) {
  return For(gid).TellStatus(ctx, gid);
}

// With offset 2 and count 3, both engines are asked for (0, 5). If main returns m1 and native
// returns n1 to n4, the joined list is m1, n1, n2, n3, n4, and the window from index 2 gives n2,
// n3, n4.
Result<std::vector<DownloadStatus>> Mixed::Joined(const Context& ctx, ListFn list, int offset,
                                                  int count) {
  // The window applies to the joined list, so each engine is asked for everything up to its end.
  // Computed in 64 bits: offset + count overflows int.
  const int64_t start = offset < 0 ? 0 : offset;
  const int limit =
      count < 0 ? INT_MAX : static_cast<int>(std::min<int64_t>(start + count, INT_MAX));
  auto joined = (main_.*list)(ctx, 0, limit);
  if (!joined) return joined;
  if (native_ != nullptr) {
    if (auto more = (native_->*list)(ctx, 0, limit); more) {
      for (auto& st : *more) joined->push_back(std::move(st));
    }
  }
  // The length is taken back from the clamped limit, so start plus length stays within INT_MAX:
  // offset 5 with count INT_MAX passes INT_MAX - 5. A negative count stays -1, meaning the rest of
  // the list.
  return Window(std::move(*joined), static_cast<int>(start),
                count < 0 ? -1 : limit - static_cast<int>(start));
}

Result<std::vector<DownloadStatus>> Mixed::TellStopped(const Context& ctx, int offset, int count) {
  return Joined(ctx, &Engine::TellStopped, offset, count);
}

Result<std::vector<DownloadStatus>> Mixed::TellWaiting(const Context& ctx, int offset, int count) {
  return Joined(ctx, &Engine::TellWaiting, offset, count);
}

Status Mixed::Unpause(const Context& ctx, const std::string& gid) {
  return For(gid).Unpause(ctx, gid);
}

}  // namespace moxel::aria2
