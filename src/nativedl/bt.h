// The torrent part of a job and the BitTorrent client the engine shares between its torrent jobs.
// libtorrent stays behind bt.cpp: this header is included by the engine and its tests, which
// should not pay for the library's headers. Private to nativedl.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "nativedl/engine.h"

namespace moxel::nativedl {

// At most this many file numbers come from one "select-file" value, whatever its ranges: the value
// also comes from the session file, and a few KiB of ranges must not become millions of entries.
inline constexpr int64_t kMaxRangeNumbers = 100'000;

// The torrent part of a job. `name`, `info_hash`, `files` and `meta_path` are guarded by the
// engine's lock; `peers` and `seeders` are written by the run without it.
struct BtPart {
  bool metadata_only = false;
  // 1-based file numbers; empty means every file.
  std::set<int64_t> selected;
  std::string meta_path;  // the saved .torrent; empty until a magnet job saved its metadata
  std::string name;
  std::string info_hash;  // 40 lower-case hex digits; empty until known
  // The library's file of pieces shared with files left out (".<hash>.parts" in the folder);
  // empty until the metadata is known.
  std::string part_file;
  std::vector<aria2::FileInfo> files;
  std::atomic<int32_t> peers{0};
  std::atomic<int32_t> seeders{0};

  bool IsSelected(int64_t index) const { return selected.empty() || selected.contains(index); }
  // The summed length of the selected files.
  int64_t SelectedLength() const;
};

// Whether the link is a magnet link (blanks around it and the scheme's case do not matter).
bool IsBtUri(std::string_view uri);

// The file numbers of a "select-file" value: comma-separated numbers and "A-B" ranges; parts that
// do not read are ignored, numbers past the first kMaxRangeNumbers are dropped, and an empty
// result means every file.
std::set<int64_t> ParseSelectFile(std::string_view value);

// A torrent part from a job's options ("bt-metadata-only", "moxel-torrent", "select-file").
std::shared_ptr<BtPart> NewBt(const aria2::OptionMap& options);

// What a .torrent file says about itself, with the file paths already placed under a folder.
struct TorrentFacts {
  // The top folder as laid out: the info's name made a safe file name.
  std::string name;
  std::string info_hash;  // SHA-1 of the info dictionary's bytes, lower-case hex
  std::string magnet;     // info hash, display name and trackers
  std::string part_file;  // the library's ".<hash>.parts" file name
  // The real files: Index from 1 in the info's list, padding and symbolic-link entries left out
  // (so numbers may skip). Path is empty for a name that gives no safe path; such a file is never
  // downloaded.
  std::vector<aria2::FileInfo> files;
  // Paths (relative to the folder) the library must write to instead of its own, by 0-based file
  // number.
  std::map<int, std::string> renamed;
};

// Reads a .torrent file's bytes within fixed size and depth limits.
Result<TorrentFacts> ReadTorrent(std::string_view bytes, const std::string& folder);

// Fills the part's name, info hash and files (with their selection) from the facts.
void SetInfo(BtPart& bt, TorrentFacts facts);

// Reads the part's saved .torrent file and fills it with SetInfo under the folder.
Status LoadMeta(BtPart& bt, const std::string& folder);

// The engine's one BitTorrent client.
class BtClient {
 public:
  static Result<std::shared_ptr<BtClient>> New(const Options& opts);
  ~BtClient();
  BtClient(const BtClient&) = delete;
  BtClient& operator=(const BtClient&) = delete;

  // The port the client accepts peers on.
  int ListenPort() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit BtClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a torrent run needs of its job and engine. The callbacks take the engine's lock.
struct BtEnv {
  BtClient* client = nullptr;
  const Options* opts = nullptr;  // after defaults
  std::shared_ptr<BtPart> bt;
  std::string folder;     // the job's folder
  std::string meta_path;  // read under the lock at the start
  std::string uri;
  std::atomic<int64_t>* done_bytes = nullptr;
  std::atomic<int32_t>* conns = nullptr;
  // Runs `fn` under the engine's lock; the job fields below and the part's guarded fields are
  // touched only inside it.
  std::function<void(const std::function<void()>& fn)> locked;
  aria2::OptionMap* job_opts = nullptr;
  int64_t* job_total = nullptr;
  // Whether the job was removed (read when the run ends): its part file goes with it.
  std::function<bool()> removed;
};

// The transfer of a torrent job: nothing on success. The torrent is dropped from the client when
// this returns, whatever the outcome; its files stay on disk.
Status RunBt(BtEnv& env, const Context& ctx);

// Whether every selected file with a path exists under the folder; when they all do their modes
// become 0644. The paths are walked from the folder without following any link, and anything but
// a regular file at a selected path (a link, a folder, a linked folder on the way) fails with
// "torrent: <path> não é um arquivo comum".
Result<bool> FilesPromoted(const std::string& folder, const std::vector<aria2::FileInfo>& files);

// The same walk, changing nothing, over the selected paths that already exist: before the library
// writes, no selected path may lead through a link.
Status NoLinkOnTheWay(const std::string& folder, const std::vector<aria2::FileInfo>& files);

}  // namespace moxel::nativedl
