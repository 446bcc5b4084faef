// The torrent client's disk back end: the library's own, with the blocks of wanted files written
// on the calling thread and piece hashes taken from the blocks as they are written, instead of
// copying every block to the library's disk thread and reading every finished piece back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <libtorrent/session_params.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <memory>
#include <mutex>
#include <set>

namespace moxel::nativedl {

// What a back end did. How the pieces it hashed got their SHA-1: from the blocks as they were
// written, or read back from the files by the library's back end (out-of-order blocks, rechecks,
// hybrid torrents, failed writes). Who wrote the blocks: the calling thread at once, or the
// library's back end (unwanted files' part file, failed writes, moved storage, changes on their
// way).
struct DiskCounts {
  std::atomic<int64_t> streamed{0};
  std::atomic<int64_t> read_back{0};
  std::atomic<int64_t> written_direct{0};
  std::atomic<int64_t> written_by_library{0};
};

// The torrents whose storage a back end holds, by the info hash the library gives it. A removed
// torrent's storage goes only once the library let go of the torrent, after its last disk job;
// its part file is written a last time then. Until that, the folder is not settled. Thread-safe.
class HeldStorages {
 public:
  void Add(const lt::sha1_hash& hash);
  void Remove(const lt::sha1_hash& hash);
  // Waits until no storage of `hash` is held, at most `limit`; false when one still is.
  bool AwaitGone(const lt::sha1_hash& hash, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<lt::sha1_hash> held_;
};

// A back end that wraps the library's default one and forwards every call to it, but two:
// - a block lying wholly in wanted files of a settled torrent is written at once (DirectWrites);
// - the SHA-1 of a piece whose blocks were all written in order, each write succeeding, is
//   answered from the bytes of those writes once the last of them is done.
// Everything else is the wrapped back end's. `counts`, when given, is updated for every block
// written and every hash answered; `held`, when given, follows the storages held.
lt::disk_io_constructor_type StreamHashingDisk(std::shared_ptr<DiskCounts> counts = {},
                                               std::shared_ptr<HeldStorages> held = {});

}  // namespace moxel::nativedl
