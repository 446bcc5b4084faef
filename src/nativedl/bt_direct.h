// Block writes of a torrent's wanted files done at once on the calling thread, with plain pwrite
// through a small cache of open files, instead of being copied and handed to the library's disk
// thread (which would copy them once more, on another core).
#pragma once

#include <cstdint>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/storage_defs.hpp>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace moxel::nativedl {

class DirectWrites {
 public:
  enum class Outcome {
    kWritten,   // every byte of the block is in its file(s)
    kFailed,    // a path on the way is a symbolic link: `error` tells, the block is not written
    kFallBack,  // not a plain case, or the write failed: the library's back end is to do it
  };

  DirectWrites() = default;
  DirectWrites(const DirectWrites&) = delete;
  DirectWrites& operator=(const DirectWrites&) = delete;

  // The torrent's layout as the library's back end sees it (renames included), its folder and
  // its file priorities.
  void Add(lt::storage_index_t index, lt::storage_params const& p);
  void Remove(lt::storage_index_t index);
  // Closes the torrent's files; the next write opens them again.
  void Close(lt::storage_index_t index);
  // The files moved or were deleted: every later write of the torrent is the library's.
  void Stop(lt::storage_index_t index);

  // A change of the files (rename, priorities, the check of what is on disk) is on its way in the
  // library's back end: writes go there until it is done. BeginChange returns the torrent's
  // token, for the End (and the news of the change) that follow it: the library may answer after
  // the torrent was removed and its index given to another, whom they must not touch.
  uint64_t BeginChange(lt::storage_index_t index);
  void EndChange(lt::storage_index_t index, uint64_t token);
  void Renamed(lt::storage_index_t index, uint64_t token, lt::file_index_t file,
               std::string const& name);
  void PrioritiesSet(lt::storage_index_t index, uint64_t token,
                     lt::aux::vector<lt::download_priority_t, lt::file_index_t> const& prio);

  // Writes the block when it lies wholly in wanted, real files of a torrent whose layout is known
  // and settled. Files are opened under the torrent's folder without following any symbolic link.
  Outcome Write(lt::storage_index_t index, lt::peer_request const& r, char const* buf,
                lt::storage_error& error);

 private:
  // Files held open at most, over all torrents: past it, the one used longest ago is closed.
  static constexpr int kMaxOpen = 16;

  struct Torrent {
    lt::file_storage files;
    std::string folder;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    uint64_t token = 0;
    int changes = 0;
    bool stopped = false;

    bool Plain(lt::file_index_t file) const;
  };
  using Key = std::pair<lt::storage_index_t, lt::file_index_t>;
  struct Open {
    UniqueFd fd;
    std::list<Key>::iterator use;  // its place in use_, latest first
  };

  // Callers hold mu_.
  Torrent* Find(lt::storage_index_t index, uint64_t token);
  int FdOf(const Torrent& t, Key key, lt::storage_error& error);
  void CloseWhere(lt::storage_index_t index, lt::file_index_t file, bool all_files);

  std::mutex mu_;
  std::map<lt::storage_index_t, Torrent> torrents_;
  std::map<Key, Open> open_;
  std::list<Key> use_;
  uint64_t last_token_ = 0;
};

}  // namespace moxel::nativedl
