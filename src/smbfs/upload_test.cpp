// Upload over a share in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "smbfs/share.h"
#include "testing/file_helpers.h"
#include "testing/memory_share.h"
#include "testing/temp_dir.h"

namespace moxel::smbfs {
namespace {

using moxel::testing::MemoryShare;
using Op = MemoryShare::Op;
using Report = std::pair<int64_t, int64_t>;
// The cancel and report tests expect the upload to write in steps of this size, so their numbers
// rest on it.
constexpr int64_t kMiB = 1 << 20;

// The standard fixes the sequence of std::mt19937, so one size and seed give the same bytes on
// every run. Two seeds give files of equal length whose content differs.
std::string Bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class UploadTest : public moxel::testing::TempDirTest {
 protected:
  Target Folder() {
    Target target;
    target.Host = "nas";
    target.Share = "Jogos";
    target.Path = "SNES";
    return target;
  }

  std::filesystem::path Local(const std::string& content) {
    // The local path is the same whatever remote name Run gets, so a test of names changes nothing
    // on the local side.
    const auto path = tmp_ / "Zelda.iso";
    moxel::testing::WriteBytes(path, content);
    return path;
  }

  Result<std::string> Run(const std::string& content, const std::string& name = "Zelda.iso",
                          const Context& ctx = Context::Background()) {
    // The reports then belong to the latest upload alone, and a test may run several in a row.
    reports_.clear();
    return UploadToShare(
        ctx, share_, Folder(), name, Local(content),
        [&](int64_t done, int64_t total) { reports_.emplace_back(done, total); },
        [&] { return now_ += std::chrono::milliseconds(300); });
  }

  MemoryShare share_;
  std::vector<Report> reports_;
  // Starts at the clock's epoch and moves 300 ms each time an upload asks for the time, so the
  // spacing of reports does not depend on the machine's speed. Run does not set it back between
  // uploads.
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(UploadTest, ChoosesAFreeNameAndNeverReplacesADifferentFile) {
  const std::string content = Bytes(3000, 1);
  share_.PutFile("SNES/Zelda.iso", content);
  auto same = Run(content);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(*same, "smb://nas/Jogos/SNES/Zelda.iso");
  // A file with equal content under the wanted name counts as the finished upload: no report,
  // nothing written. PutFile is not counted in BytesWritten, or the next check would see 3000.
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(share_.BytesWritten(), 0);

  // Same length, other seed: the sizes agree, so only a comparison of the content can tell the two
  // files apart.
  share_.PutFile("SNES/Zelda.iso", Bytes(3000, 2));
  auto other = Run(content);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(*other, "smb://nas/Jogos/SNES/Zelda%20(2).iso");
  EXPECT_EQ(share_.Content("SNES/Zelda (2).iso"), content);

  // Here the sizes already differ, 1 and 2 bytes against 3000, and the search has to go past two
  // taken names to reach (3).
  MemoryShare sizes;
  sizes.PutFile("SNES/Zelda.iso", "1");
  sizes.PutFile("SNES/Zelda (2).iso", "22");
  auto third =
      UploadToShare(Context::Background(), sizes, Folder(), "Zelda.iso", Local(content), nullptr);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(*third, "smb://nas/Jogos/SNES/Zelda%20(3).iso");

  MemoryShare full;
  full.PutFile("SNES/Zelda.iso", "1");
  // Together with the plain name this takes 99 names. The search must then give up with an error
  // and not go on to (100).
  for (int n = 2; n <= 99; ++n) full.PutFile("SNES/Zelda (" + std::to_string(n) + ").iso", "1");
  auto none =
      UploadToShare(Context::Background(), full, Folder(), "Zelda.iso", Local(content), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "nomes demais repetidos na pasta compartilhada");
}

TEST_F(UploadTest, ResumesOnlyAPartialWhoseHeadAndTailMatch) {
  const std::string content = Bytes(12 * kMiB, 3);
  std::string wrong_head = content.substr(0, 10 * kMiB);
  // One flipped bit near the start, and below one in the fifth byte from the end. Both partials
  // keep their 10 MiB, so their length gives no hint that they are unusable.
  wrong_head[100] ^= 1;
  std::string wrong_tail = content.substr(0, 10 * kMiB);
  wrong_tail[10 * kMiB - 5] ^= 1;
  struct Case {
    std::string name;
    std::string partial;
    // The bytes counted as done in the first report: 10 MiB when the partial is continued, 0 when
    // the copy starts over.
    int64_t first;
  };
  const Case cases[] = {
      {"matching", content.substr(0, 10 * kMiB), 10 * kMiB},
      {"head differs", wrong_head, 0},
      {"tail differs", wrong_tail, 0},
      {"longer than the local file", content + "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the Zelda.iso finished by the previous case would equal the content, and Run
    // would end with no report at all.
    share_.Reset();
    share_.PutFile("SNES/Zelda.iso.moxel-parte", c.partial);
    auto done = Run(content);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front(), Report(c.first, content.size()));
    EXPECT_EQ(reports_.back(), Report(content.size(), content.size()));
    EXPECT_EQ(share_.Content("SNES/Zelda.iso"), content);
    EXPECT_FALSE(share_.Exists("SNES/Zelda.iso.moxel-parte"));
  }
}

TEST_F(UploadTest, NamesAndEmptyFiles) {
  // Backslashes count as separators too: of "..\..\x.iso" the last element alone is kept, so the
  // file stays inside SNES.
  auto climbed = Run("abc", "..\\..\\x.iso");
  ASSERT_TRUE(climbed) << climbed.error().Text();
  EXPECT_EQ(*climbed, "smb://nas/Jogos/SNES/x.iso");

  auto empty = Run("", "vazio.bin");
  ASSERT_TRUE(empty) << empty.error().Text();
  // An empty file still gets one report, 0 of 0, so a progress display learns that the upload
  // ended.
  EXPECT_EQ(reports_, std::vector<Report>{Report(0, 0)});
  EXPECT_EQ(share_.Content("SNES/vazio.bin"), "");

  auto nameless = Run("abc", "/./");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().Text(), "nome de arquivo vazio");
}

TEST_F(UploadTest, ShortResultAndCancel) {
  const std::string content = Bytes(3 * kMiB, 4);
  // Cuts the partial down once all 3 MiB are written, as a server that lost data would. The byte
  // count keeps the hook away from a stat made before the copy is complete.
  share_.SetHook([&](Op op, const std::string& path) {
    if (op == Op::kStat && path == "SNES/Zelda.iso.moxel-parte" &&
        share_.BytesWritten() == static_cast<int64_t>(content.size())) {
      share_.PutFile(path, content.substr(0, 1000));
    }
  });
  auto short_copy = Run(content);
  ASSERT_FALSE(short_copy);
  EXPECT_EQ(short_copy.error().Text(), "o arquivo chegou com 1000 de 3145728 bytes");
  // A partial of the wrong size is deleted, whereas the cancelled upload below leaves its partial
  // behind.
  EXPECT_FALSE(share_.Exists("SNES/Zelda.iso.moxel-parte"));

  share_.Reset();
  const Context ctx = Context::WithCancel(Context::Background());
  share_.SetHook([&](Op op, const std::string&) {
    if (op == Op::kWrite) ctx.Cancel();
  });
  auto cancelled = Run(content, "Zelda.iso", ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsKind(cancelled.error(), kCancelled));
  // The cancel arrives during the first write. That write still completes and no second one
  // follows, so exactly 1 MiB stays for a later upload to resume.
  EXPECT_EQ(share_.Content("SNES/Zelda.iso.moxel-parte"), content.substr(0, kMiB));
}

TEST_F(UploadTest, AFileAppearingDuringTheCopyIsKept) {
  const std::string content = Bytes(2 * kMiB, 5);
  share_.SetHook([&](Op op, const std::string&) {
    // By the first write the upload has already settled on Zelda.iso, so the name is taken behind
    // its back. The Exists check keeps later writes from putting the file again.
    if (op == Op::kWrite && !share_.Exists("SNES/Zelda.iso")) {
      share_.PutFile("SNES/Zelda.iso", "de outra pessoa");
    }
  });
  auto done = Run(content);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, "smb://nas/Jogos/SNES/Zelda%20(2).iso");
  EXPECT_EQ(share_.Content("SNES/Zelda.iso"), "de outra pessoa");
  EXPECT_EQ(share_.Content("SNES/Zelda (2).iso"), content);
}

TEST_F(UploadTest, RefusalsForRightsAreWriteRefused) {
  struct Case {
    Op op;
    std::string path;
  };
  const Case cases[] = {
      {Op::kStat, "SNES/Zelda.iso"},
      {Op::kMakeDir, "SNES"},
      {Op::kOpenWrite, "SNES/Zelda.iso.moxel-parte"},
  };
  // Each case denies a different step, looking up the name, making the folder or opening the
  // partial, and the caller must get the same kind of error for all three.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    share_.Reset();
    share_.Fail(c.op, c.path, EACCES);
    auto refused = Run("abc");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsKind(refused.error(), kWriteRefused)) << refused.error().Text();
  }
}

TEST_F(UploadTest, ReportsAtMostOncePerSecond) {
  // Each report asks the clock, which moves 300 ms a call: five 1 MiB writes see 300 ms,
  // 600 ms, ... so only every fourth call passes the second, plus the last.
  const std::string content = Bytes(9 * kMiB, 6);
  auto done = Run(content);
  ASSERT_TRUE(done) << done.error().Text();
  // After the report at 1 MiB, three writes move the clock 900 ms and the fourth makes it 1200 ms,
  // hence 5 MiB and then 9 MiB. The last one is due by time and by being the end, yet appears
  // once.
  EXPECT_EQ(reports_,
            (std::vector<Report>{
                {0, 9 * kMiB}, {kMiB, 9 * kMiB}, {5 * kMiB, 9 * kMiB}, {9 * kMiB, 9 * kMiB}}));
}

}  // namespace
}  // namespace moxel::smbfs
