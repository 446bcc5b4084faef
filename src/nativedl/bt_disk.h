// The torrent client's disk back end: the library's own, with the blocks of wanted files written
// on the calling thread and piece hashes taken from the blocks as they are written, instead of
// copying every block to the library's disk thread and reading every finished piece back.
#pragma once

#include <atomic>
#include <cstdint>
#include <libtorrent/session_params.hpp>
#include <memory>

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

// A back end that wraps the library's default one and forwards every call to it, but two:
// - a block lying wholly in wanted files of a settled torrent is written at once (DirectWrites);
// - the SHA-1 of a piece whose blocks were all written in order, each write succeeding, is
//   answered from the bytes of those writes once the last of them is done.
// Everything else is the wrapped back end's. `counts`, when given, is updated for every block
// written and every hash answered.
lt::disk_io_constructor_type StreamHashingDisk(std::shared_ptr<DiskCounts> counts = {});

}  // namespace moxel::nativedl
