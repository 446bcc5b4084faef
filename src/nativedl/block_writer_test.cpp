/*
 * Runs BlockWriter against a real file with a direct descriptor and compares what the writer
 * claims with what can be read back. The common pattern is to Put pieces where each segment's
 * accepted bytes end, Drain, Collect into the segment list and read the claimed ranges again.
 * Write hooks play a slow or full disk: one holds a chosen write, another makes writes fail. Where
 * the temporary folder refuses O_DIRECT, the tests skip themselves.
 */
#include "nativedl/block_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl {
namespace {

using ::testing::HasSubstr;

// The seed alone decides the content, so a failing run repeats with the same bytes.
std::string Bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A stand-in for MEGA's cipher: what it does to a byte depends on the byte's file offset only.
void Scramble(std::span<uint8_t> bytes, int64_t offset) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // XOR makes a second run undo the first, so a byte transformed twice shows up as plain. The
    // key byte is 7 at offset 0 and 138 at offset 1, and repeats every 256 bytes.
    bytes[i] ^= static_cast<uint8_t>((offset + static_cast<int64_t>(i)) * 131 + 7);
  }
}

// Transforms the whole content in one pass from offset 0; the writer, working piece by piece, must
// arrive at the same bytes.
std::string Scrambled(std::string bytes) {
  Scramble(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0);
  return bytes;
}

// A failed open or read gives an empty string and a read across the end a shorter one, so the
// caller sees a mismatch, not an error.
std::string ReadRange(const std::string& path, int64_t offset, size_t size) {
  std::string out(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, out.data(), size, offset);
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

class BlockWriterTest : public moxel::testing::TempDirTest {
 protected:
  // Opens a file of `total` bytes as a ranged job does, with its direct descriptor.
  void OpenFile(int64_t total, const FileHooks* hooks = nullptr) {
    path_ = (tmp_ / "data.bin").string();
    ASSERT_TRUE(file_.Open(path_, true, hooks).has_value());
    ASSERT_TRUE(file_.Allocate(total).has_value());
    // GTEST_SKIP and the assertions above return from this helper alone, so a test has to check
    // IsSkipped() after calling it.
    if (!file_.OpenDirect()) GTEST_SKIP() << "the temporary folder takes no O_DIRECT (tmpfs?)";
  }

  std::string path_;
  DataFile file_;
};

TEST_F(BlockWriterTest, SegmentsArriveWholeAndCountedOnlyOnceOnDisk) {
  struct Case {
    std::string name;
    int64_t total;
    int segments;
    bool scramble;
    size_t drain_every;  // pieces between drains (checkpoints); 0: only at the end
  } cases[] = {
      {"four unaligned segments", 10 * (int64_t{1} << 20) + 12345, 4, false, 0},
      {"one segment below a block", 3000, 1, false, 0},
      {"sixteen segments, drained often", 9 * (int64_t{1} << 20) + 77, 16, false, 7},
      {"scrambled, drained between pieces", 6 * (int64_t{1} << 20) + 4097, 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile(c.total);
    if (IsSkipped()) return;
    const std::string plain = Bytes(static_cast<size_t>(c.total), static_cast<uint32_t>(c.total));
    const std::string want = c.scramble ? Scrambled(plain) : plain;
    std::vector<Segment> segments = PlanSegments(c.total, c.segments);
    auto writer = std::make_unique<BlockWriter>(
        file_, segments.size(),
        c.scramble ? BlockWriter::Transform(Scramble) : BlockWriter::Transform{});

    // Pieces of uneven sizes, the segments taking turns as connections do.
    std::mt19937 gen(static_cast<uint32_t>(c.total) + 1);
    std::uniform_int_distribution<size_t> piece_size(1, 300'000);
    size_t pieces = 0;
    bool more = true;
    while (more) {
      more = false;
      for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        // Collect moves bytes from Pending into done, so this sum does not change with it and
        // stays where the accepted bytes end, as Put demands.
        const int64_t at = s.start + s.done + writer->Pending(i);
        const auto n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(piece_size(gen)), s.end - at));
        // A finished segment is passed over; the outer loop ends after a round in which no segment
        // took a piece.
        if (n == 0) continue;
        more = true;
        ASSERT_TRUE(
            writer->Put(i, at, reinterpret_cast<const uint8_t*>(plain.data() + at), n).has_value());
        // With 7, a drain follows pieces 7, 14, 21 and so on. It can leave a segment at an
        // unaligned offset, from which the next Put has to go on.
        if (c.drain_every != 0 && ++pieces % c.drain_every == 0) {
          ASSERT_TRUE(writer->Drain().has_value());
        }
        ASSERT_TRUE(writer->Collect(segments).has_value());
        // What `done` claims is on disk, right, and never more than what was taken.
        ASSERT_LE(s.done, at + static_cast<int64_t>(n) - s.start);
        // s refers into segments, so s.done already holds what Collect has just added.
        ASSERT_EQ(ReadRange(path_, s.start, static_cast<size_t>(s.done)),
                  want.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.done)));
      }
    }
    ASSERT_TRUE(writer->Drain().has_value());
    ASSERT_TRUE(writer->Collect(segments).has_value());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].Remaining(), 0) << "segment " << i;
      EXPECT_EQ(writer->Pending(i), 0) << "segment " << i;
    }
    // The writer's threads use the file's descriptor, so they have to be joined before Close.
    writer.reset();
    ASSERT_TRUE(file_.Sync().has_value());
    ASSERT_TRUE(file_.Close().has_value());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(ReadFile(path_).value_or("") == want);
  }
}

// The bulk of the bytes bypasses the page cache: after the writes, a freshly mapped file shows
// almost none of its pages resident.
TEST_F(BlockWriterTest, WholeBlocksBypassThePageCache) {
  // The extra 100 bytes make the file end in a partial block, so the buffered tail is written too.
  const int64_t total = 32 * (int64_t{1} << 20) + 100;
  OpenFile(total);
  if (IsSkipped()) return;
  const std::string plain = Bytes(static_cast<size_t>(total), 5);
  std::vector<Segment> segments = PlanSegments(total, 2);
  {
    // A null Transform becomes an empty function, which the writer tests for and skips.
    BlockWriter writer(file_, segments.size(), nullptr);
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      for (int64_t at = s.start; at < s.end; at += 65'536) {
        const auto n = static_cast<size_t>(std::min<int64_t>(65'536, s.end - at));
        ASSERT_TRUE(
            writer.Put(i, at, reinterpret_cast<const uint8_t*>(plain.data() + at), n).has_value());
      }
    }
    ASSERT_TRUE(writer.Drain().has_value());
    ASSERT_TRUE(writer.Collect(segments).has_value());
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Mapping a file this way loads none of its pages, so mincore sees the cache as the writes left
  // it. Reading the file, as the last check does, would fill the cache and has to come afterwards.
  void* map = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up for the partial last page: with 4096-byte pages, 32 MiB + 100 bytes need 8193
  // entries.
  std::vector<unsigned char> resident((static_cast<size_t>(total) + page - 1) / page);
  ASSERT_EQ(::mincore(map, static_cast<size_t>(total), resident.data()), 0);
  // Bit 0 of an entry tells whether the page is resident; the other bits carry no promise, hence
  // the mask.
  const auto cached =
      std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  ::munmap(map, static_cast<size_t>(total));
  ::close(fd);
  // Only the partial blocks at the segments' edges went through the cache: a handful of pages.
  EXPECT_LE(cached, 8) << "of " << resident.size() << " pages";
  EXPECT_TRUE(ReadFile(path_).value_or("") == plain);
}

// A segment's second chunk can reach the disk before its first; `done` must wait for the first.
TEST_F(BlockWriterTest, AChunkThatEndsEarlyIsCountedAfterTheOnesInFrontOfIt) {
  const int64_t chunk = int64_t{4} << 20;  // one segment: the largest chunk
  std::mutex mu;
  std::condition_variable cv;
  bool first_entered = false;
  bool release_first = false;
  FileHooks hooks;
  hooks.write_fault = [&](const std::string&, int64_t n) {
    // The hook gets the number of the write and returns an errno value, 0 meaning go on. Write 1
    // is parked below until release_first is set. The writer's own lock is not held during a
    // direct write, so Put and Collect keep working meanwhile.
    if (n != 1) return 0;
    std::unique_lock lock(mu);
    first_entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_first; });
    return 0;
  };
  OpenFile(2 * chunk, &hooks);
  if (IsSkipped()) return;
  const std::string plain = Bytes(static_cast<size_t>(2 * chunk), 11);
  const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
  std::vector<Segment> segments = PlanSegments(2 * chunk, 1);
  BlockWriter writer(file_, segments.size(), nullptr);
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      release_first = true;
    }
    cv.notify_all();
  };
  // Declared after the writer, so a failed assertion frees the held write before the writer
  // waits for its threads.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_on_exit{release};
  // Exactly one chunk, so Put fills the stage and submits it at once, without a drain.
  ASSERT_TRUE(writer.Put(0, 0, bytes, static_cast<size_t>(chunk)).has_value());
  {
    std::unique_lock lock(mu);
    // Waiting here makes sure that write 1 is the first chunk; with both queued, two workers could
    // start them in either order.
    cv.wait(lock, [&] { return first_entered; });  // the first chunk's write is held
  }
  ASSERT_TRUE(writer.Put(0, chunk, bytes + chunk, static_cast<size_t>(chunk)).has_value());
  const std::string second = plain.substr(static_cast<size_t>(chunk));
  // Polls the file itself, since the writer gives no sign that the second write has ended.
  while (ReadRange(path_, chunk, static_cast<size_t>(chunk)) != second) {
    ASSERT_TRUE(writer.Collect(segments).has_value());
    ASSERT_EQ(segments[0].done, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The second chunk is on disk, and its write's end is being recorded: it must stay uncounted.
  for (int i = 0; i < 100; ++i) {
    // The bytes can be readable before the worker has retaken the lock and recorded the end, so
    // the count is watched for about 100 ms more.
    ASSERT_TRUE(writer.Collect(segments).has_value());
    ASSERT_EQ(segments[0].done, 0) << "counted ahead of the first chunk";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release();
  // Once the first chunk is recorded, both are counted together and done goes from 0 to 8 MiB.
  ASSERT_TRUE(writer.Drain().has_value());
  ASSERT_TRUE(writer.Collect(segments).has_value());
  EXPECT_EQ(segments[0].done, 2 * chunk);
  EXPECT_TRUE(ReadRange(path_, 0, static_cast<size_t>(2 * chunk)) == plain);
}

TEST_F(BlockWriterTest, AFailedWriteStopsTheCountAndIsReported) {
  const int64_t total = 24 * (int64_t{1} << 20);
  FileHooks hooks;
  // The first three writes succeed and the rest report a full disk. With chunks of 4 MiB, at most
  // 12 of the 24 MiB can be claimed.
  hooks.write_fault = [](const std::string&, int64_t n) { return n >= 4 ? ENOSPC : 0; };
  OpenFile(total, &hooks);
  if (IsSkipped()) return;
  const std::string plain = Bytes(static_cast<size_t>(total), 9);
  std::vector<Segment> segments = PlanSegments(total, 2);
  BlockWriter writer(file_, segments.size(), nullptr);
  // Starts as success; the loops go on while it stays so and stop at the first error.
  Status failed;
  for (size_t i = 0; i < segments.size() && failed; ++i) {
    const Segment& s = segments[i];
    for (int64_t at = s.start; at < s.end && failed; at += 1 << 20) {
      // The fixed size of 1 MiB needs segment lengths in whole megabytes, as two halves of 12 MiB
      // are.
      failed = writer.Put(i, at, reinterpret_cast<const uint8_t*>(plain.data() + at), 1 << 20);
    }
  }
  // Writes fail on the workers, so Put may never notice: three chunks being written and three
  // queued take in all six. Drain waits for them and reports the error.
  if (failed) failed = writer.Drain();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), HasSubstr("No space left on device"));
  Status collected = writer.Collect(segments);
  ASSERT_FALSE(collected.has_value());
  EXPECT_THAT(collected.error().Text(), HasSubstr("No space left on device"));
  int64_t claimed = 0;
  // Collect adds to done even when it returns an error, and what it claims must still read back
  // right.
  for (const Segment& s : segments) {
    claimed += s.done;
    EXPECT_EQ(ReadRange(path_, s.start, static_cast<size_t>(s.done)),
              plain.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.done)));
  }
  EXPECT_LT(claimed, total);
  // The writer keeps its first error for good, so a later Drain returns it again.
  EXPECT_THAT(writer.Drain().error().Text(), HasSubstr("No space left on device"));
}

}  // namespace
}  // namespace moxel::nativedl
