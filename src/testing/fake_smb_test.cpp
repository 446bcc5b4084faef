/*
 * Checks that scripted faults take effect at the exact byte, by reading files piecewise and
 * comparing what came through. The gate test reads on a second thread, so the main one can cancel
 * it while it waits.
 */
#include "testing/fake_smb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"

namespace moxel::testing {
namespace {

// Returns the bytes received before the end or a failure. The 7-byte buffer puts the faults at 5,
// 10 and 12 inside a read, so the shortening of reads is tested too.
std::string ReadAll(smbfs::File& file, const Context& ctx, Error* failure = nullptr) {
  std::string out;
  std::vector<uint8_t> buffer(7);
  for (;;) {
    auto n = file.Read(ctx, buffer);
    if (!n) {
      if (failure != nullptr) *failure = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
}

TEST(FakeSmbFileTest, FaultsStopReadsAtTheirByte) {
  const std::string content = "0123456789abcdefghij";
  auto failing = std::make_shared<FakeSmbFile::Script>("a.bin", content);
  failing->FailAt(12, ECONNRESET);
  FakeSmbFile file(failing);
  Error failure("none");
  EXPECT_EQ(ReadAll(file, Context::Background(), &failure), content.substr(0, 12));
  ASSERT_NE(As<ErrnoCode>(failure), nullptr);
  EXPECT_EQ(As<ErrnoCode>(failure)->value, ECONNRESET);

  auto short_file = std::make_shared<FakeSmbFile::Script>("b.bin", content);
  short_file->EndAt(5);
  FakeSmbFile early(short_file);
  // The announced size stays 20 although reads end at 5.
  EXPECT_EQ(early.Size(), 20);
  EXPECT_EQ(ReadAll(early, Context::Background()), "01234");

  auto seeking = std::make_shared<FakeSmbFile::Script>("c.bin", content);
  {
    FakeSmbFile file2(seeking);
    ASSERT_EQ(file2.Seek(-4, SEEK_END).value(), 16);
    EXPECT_EQ(ReadAll(file2, Context::Background()), "ghij");
  }
  EXPECT_EQ(seeking->Seeks(), std::vector<int64_t>{16});
  // The inner scope has ended, so this close came from the destructor.
  EXPECT_EQ(seeking->Closes(), 1);
}

TEST(FakeSmbFileTest, GateHoldsReadsUntilReleasedOrCancelled) {
  auto script = std::make_shared<FakeSmbFile::Script>("a.bin", std::string(30, 'x'));
  script->GateAt(10);
  FakeSmbFile file(script);
  const Context ctx = Context::WithCancel(Context::Background());
  std::string got;
  Error failure("none");
  std::thread reader([&] { got = ReadAll(file, ctx, &failure); });
  ASSERT_TRUE(script->WaitUntilGated(std::chrono::seconds(10)));
  ctx.Cancel();
  // The thread writes `got` and `failure`, so they may be read only after the join.
  reader.join();
  EXPECT_EQ(got.size(), 10u);
  EXPECT_TRUE(IsKind(failure, kCancelled));

  script->Release();
  // The cancelled read left the position at 10, so 20 of the 30 bytes remain.
  EXPECT_EQ(ReadAll(file, Context::Background()).size(), 20u);
}

}  // namespace
}  // namespace moxel::testing
