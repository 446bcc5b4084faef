// An Engine for unit tests of its callers (queue, poll loop, torrent selection): it records what
// it is asked, hands out predictable GIDs, and answers with lists and statuses the test scripts,
// poll pass by poll pass. It moves no bytes and changes no job by itself.
//
// AddTorrent reads the torrent for real: the job it makes answers TellStatus with the torrent's
// files as "<dir>/<path>" (indices from 1, Selected as "select-file" says, all when absent), its
// info hash and name, in state "paused" when "pause" is "true" and "waiting" otherwise. Pause,
// Unpause, Remove and ForceRemove move such a job to "paused", "waiting" or "removed". Bytes that
// are not a readable torrent are accepted as before, with no job for TellStatus to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aria2/engine.h"

namespace moxel::testing {

class FakeEngine : public aria2::Engine {
 public:
  using StatusList = std::vector<aria2::DownloadStatus>;

  // One AddURI or AddTorrent call as received. A call that failed has an empty GID.
  struct Added {
    std::string gid;
    std::string uri;  // the link; for AddTorrent the Base64 text of the torrent
    aria2::OptionMap options;
    bool torrent = false;
  };

  // What the list calls answer during one poll pass; an error stands for a failing call.
  struct Pass {
    Result<StatusList> active = StatusList{};
    Result<StatusList> waiting = StatusList{};
    Result<StatusList> stopped = StatusList{};
  };

  enum class Op {
    kAddTorrent,
    kAddURI,
    kChangeOption,
    kForceRemove,
    kGetGlobalStat,
    kPause,
    kPing,
    kRemove,
    kSaveSession,
    kTellActive,
    kTellStatus,
    kTellStopped,
    kTellWaiting,
    kUnpause,
  };

  // One call of any operation, in the order received; `gid` is empty for calls without one.
  struct Call {
    Op op;
    std::string gid;
    bool operator==(const Call&) const = default;
  };

  // Runs inside AddURI and AddTorrent once the job is recorded, before the GID is returned, with
  // no lock of the engine held: it may call the engine, or a poll pass that does.
  using AddHook = std::function<void(const Added&)>;

  // The GID of the n-th job added (from 1): 16 lower-case hexadecimal digits.
  static std::string Gid(uint64_t n);

  // Queues the lists of a coming pass. A pass starts with TellActive (a poll pass asks for the
  // active jobs first): it moves to the next queued pass, if any, and TellWaiting, TellStopped,
  // TellStatus and GetGlobalStat then answer from that pass. Once the queue is empty the last pass
  // keeps answering; before any pass, every list is empty.
  void AddPass(Pass pass);
  // TellStatus's answer for one GID, until replaced; it is looked at before the pass's lists and
  // the torrent jobs AddTorrent made. A GID
  // neither scripted nor listed is not found, even one handed out by AddURI. Job calls (Pause,
  // Unpause, Remove, ForceRemove, ChangeOption) succeed for any GID handed out, scripted or listed.
  void SetStatus(const std::string& gid, Result<aria2::DownloadStatus> answer);
  // GetGlobalStat's answer instead of the figures derived from the current pass.
  void SetGlobalStat(aria2::GlobalStat stat);
  // Every later call of `op` fails with `err`; nullopt ends that.
  void SetError(Op op, std::optional<Error> err);
  // Only the next call of `op` fails with `err`; queued failures come before a SetError one.
  void FailNext(Op op, Error err);
  void SetAddHook(AddHook hook);
  // While on, TellStatus answers AddTorrent's jobs without their files, as an engine does while the
  // file list never appears.
  void SetHideTorrentFiles(bool hide);

  std::vector<Added> AddedJobs() const;
  std::vector<Call> Calls() const;
  // Number of passes started (TellActive calls).
  size_t PassesStarted() const;
  // Waits until at least `n` add calls (failed ones included) or passes were received; false when
  // the time-out ran out first. The time-out only guards a broken test against hanging.
  bool WaitForAdded(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForPasses(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  Result<std::string> AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                 const aria2::OptionMap& options) override;
  Result<std::string> AddURI(const Context& ctx, const std::string& uri,
                             const aria2::OptionMap& options) override;
  Status ChangeOption(const Context& ctx, const std::string& gid,
                      const aria2::OptionMap& options) override;
  Status ForceRemove(const Context& ctx, const std::string& gid) override;
  Result<aria2::GlobalStat> GetGlobalStat(const Context& ctx) override;
  Status Pause(const Context& ctx, const std::string& gid) override;
  Status Ping(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& gid) override;
  Status SaveSession(const Context& ctx) override;
  Result<StatusList> TellActive(const Context& ctx) override;
  Result<aria2::DownloadStatus> TellStatus(const Context& ctx, const std::string& gid) override;
  Result<StatusList> TellStopped(const Context& ctx, int offset, int count) override;
  Result<StatusList> TellWaiting(const Context& ctx, int offset, int count) override;
  Status Unpause(const Context& ctx, const std::string& gid) override;

 private:
  // Logs the call and gives the scripted failure for it, if any. Requires mu_.
  std::optional<Error> Begin(Op op, const std::string& gid);
  // A GID handed out, scripted for TellStatus or listed in the current pass. Requires mu_.
  bool Known(const std::string& gid) const;
  // `job` is the status a torrent job starts with (its GID filled in here), if any.
  Result<std::string> Add(const std::string& uri, const aria2::OptionMap& options, bool torrent,
                          std::optional<aria2::DownloadStatus> job = std::nullopt);
  Status JobCall(Op op, const std::string& gid);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // signalled on every add and pass
  std::vector<Added> added_;                 // guarded by mu_
  std::vector<Call> calls_;                  // guarded by mu_
  std::set<std::string> gids_;               // handed out; guarded by mu_
  uint64_t next_gid_ = 1;                    // guarded by mu_
  std::deque<Pass> pending_;                 // guarded by mu_
  Pass current_;                             // guarded by mu_
  size_t passes_ = 0;                        // guarded by mu_
  std::map<std::string, Result<aria2::DownloadStatus>> statuses_;  // guarded by mu_
  std::optional<aria2::GlobalStat> global_stat_;                   // guarded by mu_
  std::map<Op, Error> errors_;                                     // guarded by mu_
  std::map<Op, std::deque<Error>> next_errors_;                    // guarded by mu_
  AddHook hook_;                                                   // guarded by mu_
  std::map<std::string, aria2::DownloadStatus> torrents_;          // guarded by mu_
  bool hide_torrent_files_ = false;                                // guarded by mu_
};

}  // namespace moxel::testing
