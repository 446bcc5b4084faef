// Two engines seen as one: aria2c (Main) for ordinary links and torrents, the built-in engine
// (Native) for what only it can do — SMB copies, MEGA files decrypted while written, and media
// jobs. Lists and totals are joined. No table of its own: which engine holds a GID is asked of
// the built-in engine every time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "aria2/engine.h"
#include "base/user_texts.h"

namespace moxel::aria2 {

// Jobs that need the built-in engine fail with this when it is not running.
inline constexpr std::string_view kNativeMissing = texts::kMotorInternoParado;

// True when a job must run in the built-in engine: a link starting "smb://" (blanks around and
// case ignored), or a non-empty "moxel-mega-key" or "moxel-midia" option.
bool RoutesToNative(const std::string& uri, const OptionMap& options);

class Mixed final : public Engine {
 public:
  // Owns neither engine. `native` may be null (the built-in engine failed to start): jobs that
  // need it then fail with kNativeMissing instead of reaching aria2c, which would ignore the
  // options they depend on. `native_has` tells whether `native` holds a GID.
  Mixed(Engine& main, Engine* native, std::function<bool(const std::string&)> native_has);

  Result<std::string> AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                 const OptionMap& options) override;
  Result<std::string> AddURI(const Context& ctx, const std::string& uri,
                             const OptionMap& options) override;
  Status ChangeOption(const Context& ctx, const std::string& gid,
                      const OptionMap& options) override;
  Status ForceRemove(const Context& ctx, const std::string& gid) override;
  Result<GlobalStat> GetGlobalStat(const Context& ctx) override;
  Status Pause(const Context& ctx, const std::string& gid) override;
  Status Ping(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& gid) override;
  Status SaveSession(const Context& ctx) override;
  Result<std::vector<DownloadStatus>> TellActive(const Context& ctx) override;
  Result<DownloadStatus> TellStatus(const Context& ctx, const std::string& gid) override;
  Result<std::vector<DownloadStatus>> TellStopped(const Context& ctx, int offset,
                                                  int count) override;
  Result<std::vector<DownloadStatus>> TellWaiting(const Context& ctx, int offset,
                                                  int count) override;
  Status Unpause(const Context& ctx, const std::string& gid) override;

 private:
  using ListFn = Result<std::vector<DownloadStatus>> (Engine::*)(const Context&, int, int);
  // The engine that holds the GID.
  Engine& For(const std::string& gid);
  Result<std::vector<DownloadStatus>> Joined(const Context& ctx, ListFn list, int offset,
                                             int count);

  Engine& main_;
  Engine* native_;
  std::function<bool(const std::string&)> native_has_;
};

}  // namespace moxel::aria2
