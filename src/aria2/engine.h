// The one contract between the program and whatever moves a download's bytes: the aria2c client,
// the built-in engine and the mixed engine all implement it, and the queue, the torrent file
// selection, the HTTP API and the shell hold it without looking behind it. Its words (states,
// option keys, status fields) are aria2's JSON-RPC words, so aria2c's answers pass through almost
// unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::aria2 {

// Engine options, keyed by aria2c option names plus the program's own "moxel-" keys.
using OptionMap = std::map<std::string, std::string>;

// Job states (`DownloadStatus::Status`). Stored by callers, so the texts never change.
inline constexpr std::string_view kStateWaiting = "waiting";  // also: active when the engine closed
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStatePaused = "paused";  // keeps its place in the queue
inline constexpr std::string_view kStateComplete = "complete";
inline constexpr std::string_view kStateError = "error";  // ErrorMessage says why
inline constexpr std::string_view kStateRemoved = "removed";

// True for "complete", "error" and "removed": the states a job never leaves.
bool IsFinishedState(std::string_view state);

// Option keys of AddURI, AddTorrent and ChangeOption.
inline constexpr std::string_view kOptDir = "dir";
inline constexpr std::string_view kOptOut = "out";
// Extra request headers; see FormatHeaderOption.
inline constexpr std::string_view kOptHeader = "header";
// Exactly "true" adds the job paused; any other value adds it waiting.
inline constexpr std::string_view kOptPause = "pause";
inline constexpr std::string_view kOptSelectFile = "select-file";
inline constexpr std::string_view kOptBtMetadataOnly = "bt-metadata-only";
// Meaningful to aria2c only; other engines keep them without acting on them.
inline constexpr std::string_view kOptFollowTorrent = "follow-torrent";
inline constexpr std::string_view kOptBtSaveMetadata = "bt-save-metadata";
inline constexpr std::string_view kOptPauseMetadata = "pause-metadata";
inline constexpr std::string_view kOptMegaKey = "moxel-mega-key";
inline constexpr std::string_view kOptMidia = "moxel-midia";
inline constexpr std::string_view kOptAudio = "moxel-audio";
inline constexpr std::string_view kOptAudioHeader = "moxel-audio-header";
// Set and read by the built-in engine itself for torrent jobs.
inline constexpr std::string_view kOptTorrent = "moxel-torrent";

// The value "true" of the flag options.
inline constexpr std::string_view kOptTrue = "true";

// While aria2c fetches a magnet link's metadata, the job's first path starts with this.
inline constexpr std::string_view kMetadataPathPrefix = "[METADATA]";

// The value of "header" and "moxel-audio-header": one "Name: value" line per header, in name
// order, joined by LF with none after the last. A header the value could not carry intact (a name
// that is empty or holds CR, LF or ':', a value that holds CR or LF) is left out: it would
// otherwise split into, or merge with, other lines and smuggle a header in.
std::string FormatHeaderOption(const std::map<std::string, std::string>& headers);

// One file of a job.
struct FileInfo {
  int Index = 0;  // from 1; the number "select-file" uses
  std::string Path;
  int64_t Length = 0;
  bool Selected = false;
};

struct BittorrentInfo {
  std::string Name;
};

// One job in aria2 terms. Every record an Engine returns is a fresh value the caller owns.
struct DownloadStatus {
  std::string GID;          // 16 lower-case hexadecimal digits
  std::string Status;       // one of the kState* texts
  int64_t TotalLength = 0;  // 0 while unknown
  int64_t CompletedLength = 0;
  int64_t DownloadSpeed = 0;  // bytes per second; 0 unless active
  int64_t UploadSpeed = 0;
  int64_t UploadLength = 0;
  int Connections = 0;  // 0 unless active
  int NumSeeders = 0;
  bool IsTorrent = false;
  std::vector<FileInfo> Files;
  std::string ErrorMessage;  // filled in state "error"
  // Only for torrent jobs whose name is known. The type is qualified because the member takes
  // its name.
  std::optional<aria2::BittorrentInfo> BittorrentInfo;
  std::string InfoHash;  // 40 lower-case hex digits for torrent jobs, else empty
};

// Totals of one engine.
struct GlobalStat {
  int64_t DownloadSpeed = 0;
  int64_t UploadSpeed = 0;
  int NumActive = 0;
  int NumWaiting = 0;  // waiting and paused
  int NumStopped = 0;  // finished
};

// Every operation takes a cancellation context first; an implementation may ignore it. Either the
// result or the error is meaningful, never both. An unknown GID is always an error, never an
// empty record. The order of the operations is the contract's own; keep it in implementations.
class Engine {
 public:
  virtual ~Engine() = default;

  // Queues a torrent given as the Base64 text of the .torrent file's bytes; returns the GID. An
  // engine that cannot take it fails and creates no job.
  virtual Result<std::string> AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                         const OptionMap& options) = 0;
  // Queues one link; returns the GID. An engine that cannot take the link fails and creates no
  // job.
  virtual Result<std::string> AddURI(const Context& ctx, const std::string& uri,
                                     const OptionMap& options) = 0;
  // Merges the options into the job's option map.
  virtual Status ChangeOption(const Context& ctx, const std::string& gid,
                              const OptionMap& options) = 0;
  virtual Status ForceRemove(const Context& ctx, const std::string& gid) = 0;
  virtual Result<GlobalStat> GetGlobalStat(const Context& ctx) = 0;
  // Stops a waiting or active job and keeps it for later.
  virtual Status Pause(const Context& ctx, const std::string& gid) = 0;
  // Succeeds while the engine is usable.
  virtual Status Ping(const Context& ctx) = 0;
  // Ends a job for good (state "removed").
  virtual Status Remove(const Context& ctx, const std::string& gid) = 0;
  // Writes the session so that unfinished jobs survive a restart.
  virtual Status SaveSession(const Context& ctx) = 0;
  virtual Result<std::vector<DownloadStatus>> TellActive(const Context& ctx) = 0;
  virtual Result<DownloadStatus> TellStatus(const Context& ctx, const std::string& gid) = 0;
  // The finished jobs, windowed as Window does.
  virtual Result<std::vector<DownloadStatus>> TellStopped(const Context& ctx, int offset,
                                                          int count) = 0;
  // The waiting and paused jobs in queue order, windowed as Window does.
  virtual Result<std::vector<DownloadStatus>> TellWaiting(const Context& ctx, int offset,
                                                          int count) = 0;
  // Puts a paused job back in the queue.
  virtual Status Unpause(const Context& ctx, const std::string& gid) = 0;
};

// The part of a list that TellWaiting and TellStopped return: from `offset` (a negative one counts
// as 0; one at or past the end gives nothing), at most `count` entries (a negative count, or one
// larger than what is left, gives the rest).
template <class T>
std::vector<T> Window(std::vector<T> list, int offset, int count) {
  const size_t size = list.size();
  const size_t start = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), size);
  const size_t left = size - start;
  const size_t take = count < 0 ? left : std::min(static_cast<size_t>(count), left);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(start + take), list.end());
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(start));
  return list;
}

}  // namespace moxel::aria2
