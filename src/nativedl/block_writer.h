// Writes a ranged job's bytes past the page cache. Each segment's bytes gather in an aligned
// buffer; a full buffer goes to a few threads of the writer's own, which write it with O_DIRECT
// while the next one fills, so several writes sit in the device's queue. A segment's chunks may
// end out of order; they are counted in file order. The receiving loop then never waits for the
// disk, the disk is busy from the first megabyte on instead of at each flush, and the kernel does
// no per-page work (page allocation, buffer heads, write-back) for the bulk of the file. The
// partial blocks at the edges of a run of bytes (a segment's start and end, and what a drain
// leaves) go through the page cache. Private to nativedl.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "nativedl/control.h"
#include "nativedl/data_file.h"

namespace moxel::nativedl {

class BlockWriter {
 public:
  // One direct write: large writes keep the device's queue full, and the staging buffers of all
  // segments together stay within kBudget (4 MiB each up to 4 segments, 1 MiB at 16).
  static constexpr size_t kMaxChunk = size_t{4} << 20;
  static constexpr size_t kMinChunk = size_t{1} << 20;
  static constexpr size_t kBudget = size_t{16} << 20;
  static constexpr size_t kThreads = 3;
  static constexpr size_t kQueued = kThreads;  // full chunks waiting for a thread, at most

  // Runs on each staged piece with its file offset before it is written (MEGA decryption).
  using Transform = std::function<void(std::span<uint8_t> bytes, int64_t offset)>;

  // `file` stays open, with its direct descriptor, for the writer's whole life.
  BlockWriter(DataFile& file, size_t segments, Transform transform);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter();  // abandons staged bytes and waits for the write under way

  // Takes `size` bytes of segment `seg` that belong at `offset`, which must be where the
  // segment's accepted bytes end. May wait for the disk when kQueued chunks already wait.
  Status Put(size_t seg, int64_t offset, const uint8_t* data, size_t size);
  // Bytes of `seg` taken by Put and not yet handed over by Collect.
  int64_t Pending(size_t seg) const { return streams_[seg].taken - streams_[seg].collected; }
  // Adds to each segment's `done` the bytes of it whose writes ended since the last call, in file
  // order, so `done` never claims a byte before the disk has it. Returns the first write error.
  Status Collect(std::vector<Segment>& segments);
  // Writes every staged byte and waits for every write; Collect then hands over all bytes taken.
  Status Drain();

 private:
  struct Buffer {
    void operator()(uint8_t* p) const;
  };
  using Block = std::unique_ptr<uint8_t, Buffer>;
  struct Stream {
    Block staging;
    int64_t base = 0;  // file offset of staging's first byte
    size_t fill = 0;
    int64_t taken = 0;       // loop thread
    int64_t collected = 0;   // loop thread
    uint64_t submitted = 0;  // loop thread: chunks handed to the threads
    // Guarded by mu_: bytes written in file order, the chunks counted in them, and the sizes of
    // chunks that ended before one in front of them.
    int64_t written = 0;
    uint64_t counted = 0;
    std::map<uint64_t, size_t> early;
  };
  struct Job {
    size_t seg;
    uint64_t number;  // of the segment's chunks, from 0
    int64_t offset;
    size_t size;
    Block block;
  };

  Block Take();
  Status Submit(size_t seg, size_t size);
  Status WriteBuffered(size_t seg, uint8_t* bytes, size_t size, int64_t offset);
  void Loop();

  DataFile& file_;
  Transform transform_;
  size_t chunk_;
  std::vector<Stream> streams_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;       // guarded by mu_
  size_t busy_ = 0;             // guarded by mu_: writes under way
  std::vector<Block> free_;     // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace moxel::nativedl
