// The torrent client's disk back end: the library's own, with piece hashes taken from the blocks
// as they are written instead of reading every finished piece back from its file.
#pragma once

#include <atomic>
#include <cstdint>
#include <libtorrent/session_params.hpp>
#include <memory>

namespace moxel::nativedl {

// How the pieces a back end hashed got their SHA-1: from the blocks as they were written, or
// read back from the files by the library's back end (out-of-order blocks, rechecks, hybrid
// torrents, failed writes).
struct PieceHashCounts {
  std::atomic<int64_t> streamed{0};
  std::atomic<int64_t> read_back{0};
};

// A back end that wraps the library's default one and forwards every call to it. The SHA-1 of a
// piece whose blocks were all written in order, each write succeeding, is answered from the
// bytes handed to those writes once the last of them is done; everything else is the wrapped back
// end's. `counts`, when given, is updated for every hash answered.
lt::disk_io_constructor_type StreamHashingDisk(std::shared_ptr<PieceHashCounts> counts = {});

}  // namespace moxel::nativedl
