/*
 * Moves bytes from the calling thread to the disk through a bounded queue. Put copies them into
 * the segment's staging block and transforms them there; Submit queues a full block, and a Loop
 * thread writes it with the lock released. Loop then adds up finished chunks in order, Collect
 * hands the sum on, and Drain empties the stages at a checkpoint. The stages are used without a
 * lock, so Put, Drain and Collect belong to one thread; mu_ guards what the workers share.
 */
#include "nativedl/block_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace moxel::nativedl {

void BlockWriter::Buffer::operator()(uint8_t* p) const { std::free(p); }

// Rounding down to whole megabytes keeps chunk_ a multiple of any power-of-two alignment up to 1
// MiB: 5 segments give 16 / 5 = 3.2, so 3 MiB each. Zero segments count as one, which avoids a
// division by zero.
BlockWriter::BlockWriter(DataFile& file, size_t segments, Transform transform)
    : file_(file),
      transform_(std::move(transform)),
      chunk_(std::clamp(kBudget / std::max<size_t>(segments, 1), kMinChunk, kMaxChunk) / kMinChunk *
             kMinChunk),
      streams_(segments) {
  for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Loop(); });
}

BlockWriter::~BlockWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Jobs not yet started are dropped; a worker in the middle of one ends its write and then sees
    // stop_.
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// Blocks all have chunk_ bytes, so a returned one fits any segment. Its old contents are still in
// it, and null means that memory ran out.
BlockWriter::Block BlockWriter::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Block block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
  }
  return Block(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, chunk_)));
}

Status BlockWriter::WriteBuffered(size_t seg, uint8_t* bytes, size_t size, int64_t offset) {
  {
    // After a failed write, bytes behind it must not be counted.
    std::lock_guard lock(mu_);
    if (error_) return Fail(*error_);
  }
  if (transform_) transform_(std::span<uint8_t>(bytes, size), offset);
  if (Status written = file_.WriteAt(bytes, size, offset); !written) return written;
  std::lock_guard lock(mu_);
  // Adding straight to written keeps file order because no chunk of this segment is under way
  // here: unaligned bytes come at its start or after a drain has waited for its chunks.
  streams_[seg].written += static_cast<int64_t>(size);
  return {};
}

Status BlockWriter::Put(size_t seg, int64_t offset, const uint8_t* data, size_t size) {
  Stream& s = streams_[seg];
  while (size > 0) {
    if (!s.staging) {
      s.staging = Take();
      if (!s.staging) return Fail("out of memory");
      s.base = offset;
      s.fill = 0;
    }
    const auto misalign = static_cast<size_t>(offset % static_cast<int64_t>(kDirectAlign));
    size_t n = 0;
    // With an alignment of 4096, say, a run starting at 5000 has misalign 904 and sends 3192 bytes
    // this way; the next byte is at 8192, where staging begins.
    if (s.fill == 0 && misalign != 0) {
      // Up to the next block boundary through the page cache; from there on, whole blocks.
      n = std::min(size, kDirectAlign - misalign);
      std::memcpy(s.staging.get(), data, n);
      if (Status written = WriteBuffered(seg, s.staging.get(), n, offset); !written) {
        return written;
      }
    } else {
      n = std::min(size, chunk_ - s.fill);
      uint8_t* at = s.staging.get() + s.fill;
      std::memcpy(at, data, n);
      if (transform_) transform_(std::span<uint8_t>(at, n), offset);
      s.fill += n;
    }
    s.taken += static_cast<int64_t>(n);
    offset += static_cast<int64_t>(n);
    data += n;
    size -= n;
    if (s.fill == 0) {
      s.base = offset;
    } else if (s.fill == chunk_) {
      if (Status queued = Submit(seg, chunk_); !queued) return queued;
    }
  }
  return {};
}

Status BlockWriter::Submit(size_t seg, size_t size) {
  Stream& s = streams_[seg];
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < kQueued || error_; });
  if (error_) return Fail(*error_);
  queue_.push_back(Job{seg, s.submitted++, s.base, size, std::move(s.staging)});
  lock.unlock();
  // Workers and a waiting caller share this condition variable, so waking a single thread could
  // wake the wrong one.
  changed_.notify_all();
  s.fill = 0;
  return {};
}

Status BlockWriter::Drain() {
  // The aligned part of each stage goes to the disk first: a byte counted before the bytes in
  // front of it are written would let a checkpoint claim them.
  for (size_t seg = 0; seg < streams_.size(); ++seg) {
    Stream& s = streams_[seg];
    const size_t whole = s.fill / kDirectAlign * kDirectAlign;
    if (!s.staging || whole == 0) continue;
    const size_t tail = s.fill - whole;
    const int64_t tail_at = s.base + static_cast<int64_t>(whole);
    Block rest;
    // With a fill of 10,000 and an alignment of 4096, whole is 8192 and 1808 bytes move to a new
    // block. The copy has to come before Submit, which gives the old block away.
    if (tail > 0) {
      rest = Take();
      if (!rest) return Fail("out of memory");
      std::memcpy(rest.get(), s.staging.get() + whole, tail);
    }
    if (Status queued = Submit(seg, whole); !queued) return queued;
    s.staging = std::move(rest);
    s.base = tail_at;
    s.fill = tail;
  }
  {
    std::unique_lock lock(mu_);
    // An empty queue is not enough: a job taken by a worker has left it but may still be writing,
    // which busy_ shows.
    changed_.wait(lock, [&] { return (queue_.empty() && busy_ == 0) || error_; });
    if (error_) return Fail(*error_);
  }
  for (size_t seg = 0; seg < streams_.size(); ++seg) {
    Stream& s = streams_[seg];
    if (!s.staging) continue;
    if (s.fill > 0) {
      // Already transformed when it was staged.
      if (Status written = file_.WriteAt(s.staging.get(), s.fill, s.base); !written) {
        return written;
      }
      std::lock_guard lock(mu_);
      s.written += static_cast<int64_t>(s.fill);
    }
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s.staging));
    s.fill = 0;
  }
  return {};
}

Status BlockWriter::Collect(std::vector<Segment>& segments) {
  std::lock_guard lock(mu_);
  for (size_t seg = 0; seg < streams_.size(); ++seg) {
    Stream& s = streams_[seg];
    // Counts are handed over before the error is reported, so the caller learns what reached the
    // disk even after a failure.
    segments[seg].done += s.written - s.collected;
    s.collected = s.written;
  }
  if (error_) return Fail(*error_);
  return {};
}

void BlockWriter::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    Status written = file_.WriteDirect(job.block.get(), job.size, job.offset);
    lock.lock();
    --busy_;
    if (written) {
      Stream& s = streams_[job.seg];
      s.early.emplace(job.number, job.size);
      // If chunk 1 ends first, it waits in early while counted is 0; when chunk 0 ends, both are
      // added and counted becomes 2. A failed chunk never enters early, so later ones of its
      // segment stay uncounted.
      for (auto it = s.early.begin(); it != s.early.end() && it->first == s.counted;) {
        s.written += static_cast<int64_t>(it->second);
        ++s.counted;
        it = s.early.erase(it);
      }
    } else if (!error_) {
      error_ = written.error();
      queue_.clear();  // nothing after a failed write may be counted
    }
    free_.push_back(std::move(job.block));
    changed_.notify_all();
  }
}

}  // namespace moxel::nativedl
