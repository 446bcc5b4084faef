/*
 * Exercises the file helpers against a fresh temporary folder, comparing contents, permission bits
 * and the names left behind. Bytes are planted and read back through the test helpers rather than
 * through the functions under test, so a fault in one helper cannot hide in another. The
 * atomic-write cases cover replacement, temporary naming and failures, and several of them list
 * the folder afterwards to catch stray temporaries. The remaining cases cover folder creation, a
 * failed read and descriptor copying.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel {
namespace {

using testing::FileMode;
using testing::ReadBytes;
using testing::WriteBytes;

// Fixture whose `tmp_` folder holds everything a test writes, so a listing of it shows exactly
// what a write left.
class FilesTest : public testing::TempDirTest {
 protected:
  // Names in the folder other than the given one (left-over temporaries).
  std::vector<std::string> Others(const std::filesystem::path& dir, const std::string& keep) {
    // The names come in directory order, which is unspecified, so tests compare against an empty
    // or a one-name list.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename());
    }
    return names;
  }
};

// The old file has 0644 and the write asks for 0600; ending with 0600 shows that the mode comes
// from the options and not from the file replaced.
TEST_F(FilesTest, AtomicWriteSetsModeOverOlderFile) {
  auto target = tmp_ / "secret";
  WriteBytes(target, "old", 0644);
  AtomicWriteOptions options;
  options.mode = 0600;
  ASSERT_TRUE(WriteFileAtomic(target, "new", options));
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_EQ(FileMode(target), 0600);
  EXPECT_TRUE(Others(tmp_.path(), "secret").empty());
}

TEST_F(FilesTest, AtomicWriteWithoutDurabilityStillReplacesWhole) {
  auto target = tmp_ / "cache.json";
  WriteBytes(target, "old", 0600);
  AtomicWriteOptions options;
  options.durable = false;
  ASSERT_TRUE(WriteFileAtomic(target, "[\"new\"]", options));
  EXPECT_EQ(ReadBytes(target), "[\"new\"]");
  // The options leave `mode` at its default 0644, so the 0600 of the replaced file is not carried
  // over.
  EXPECT_EQ(FileMode(target), 0644);
  EXPECT_TRUE(Others(tmp_.path(), "cache.json").empty());
  // A failing rename still removes the temporary file.
  std::filesystem::create_directories(tmp_ / "dir" / "inner");
  // A regular file cannot be renamed over a directory, so this fails at the last step, when the
  // temporary already exists.
  EXPECT_FALSE(WriteFileAtomic(tmp_ / "dir", "x", options));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "dir"));
  EXPECT_EQ(Others(tmp_.path(), "cache.json"), std::vector<std::string>{"dir"});
}

TEST_F(FilesTest, AtomicWriteWithNamedTemporary) {
  auto target = tmp_ / "smb.json";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_name = "smb.json.tmp";
  ASSERT_TRUE(WriteFileAtomic(target, "{}", options));
  EXPECT_EQ(ReadBytes(target), "{}");
  // The rename consumes the named temporary, so its name is free again after success.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "smb.json.tmp"));
}

TEST_F(FilesTest, AtomicWriteWithPatternUsesExclusiveRandomName) {
  auto target = tmp_ / "index.json";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_pattern = ".index-XXXXXX.json";
  // A file already holding the pattern's literal name is never reused or touched.
  WriteBytes(tmp_ / ".index-XXXXXX.json", "foreign");
  ASSERT_TRUE(WriteFileAtomic(target, "{}", options));
  EXPECT_EQ(ReadBytes(target), "{}");
  EXPECT_EQ(FileMode(target), 0600);
  EXPECT_EQ(ReadBytes(tmp_ / ".index-XXXXXX.json"), "foreign");
  // The planted file is the only other name left, so the random sibling was renamed away.
  EXPECT_EQ(Others(tmp_.path(), "index.json"), std::vector<std::string>{".index-XXXXXX.json"});
}

TEST_F(FilesTest, AtomicWriteRefusesBadPatterns) {
  // The rows are a pattern without the six X's, one that contains a folder separator, and a valid
  // pattern combined with `temp_name`.
  struct Case {
    const char* name;
    const char* pattern;
  } cases[] = {{"", "no-placeholder.json"}, {"", "sub/x-XXXXXX"}, {"both.tmp", ".x-XXXXXX"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    AtomicWriteOptions options;
    options.temp_name = c.name;
    options.temp_pattern = c.pattern;
    EXPECT_FALSE(WriteFileAtomic(tmp_ / "out", "x", options));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "out"));
  }
}

TEST_F(FilesTest, AtomicWriteOverDirectoryFailsAndLeavesNothing) {
  auto target = tmp_ / "dir";
  std::filesystem::create_directories(target / "inner");
  WriteBytes(target / "inner" / "keep", "kept");
  // The options are omitted here, so this takes the durable path, unlike the directory case above.
  EXPECT_FALSE(WriteFileAtomic(target, "new"));
  EXPECT_EQ(ReadBytes(target / "inner" / "keep"), "kept");
  EXPECT_TRUE(Others(tmp_.path(), "dir").empty());
}

// The parent of the target is a regular file, so no sibling can be created there and the write
// fails before any rename.
TEST_F(FilesTest, AtomicWriteUnderRegularFileFails) {
  WriteBytes(tmp_ / "plain", "old");
  auto r = WriteFileAtomic(tmp_ / "plain" / "x", "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(ReadBytes(tmp_ / "plain"), "old");
  EXPECT_TRUE(Others(tmp_.path(), "plain").empty());
}

TEST_F(FilesTest, MakeDirsCreatesEveryLevelWithMode) {
  auto deep = tmp_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_EQ(FileMode(tmp_ / "a"), 0700);
  EXPECT_EQ(FileMode(deep), 0700);
  // An existing folder keeps its mode.
  ASSERT_TRUE(MakeDirs(deep, 0755));
  EXPECT_EQ(FileMode(deep), 0700);
}

TEST_F(FilesTest, MakeDirsUnderRegularFileFails) {
  WriteBytes(tmp_ / "plain", "x");
  EXPECT_FALSE(MakeDirs(tmp_ / "plain" / "sub", 0755));
}

TEST_F(FilesTest, ReadFileMissingFails) {
  auto r = ReadFile(tmp_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("missing"), std::string::npos);
}

// The copy loop both file copies use: the rest of the source from its offset, across several
// buffers, and the side that failed named in the error.
TEST_F(FilesTest, CopyStreamCopiesTheRestAndNamesTheFailingSide) {
  std::string bytes;
  // Counting numbers make a lost or repeated block visible. The text ends between 3145745 and
  // 3145751 bytes, so after skipping 5 there are 12 to 18 bytes beyond three full 1 MiB buffers.
  for (int i = 0; bytes.size() < (3u << 20) + 17; ++i) bytes += std::to_string(i) + ",";
  WriteBytes(tmp_ / "src", bytes);
  UniqueFd in(::open((tmp_ / "src").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  // Skips "0,1,2", so the copy has to begin with ",3," and must not rewind the source.
  ASSERT_EQ(::lseek(in.get(), 5, SEEK_SET), 5);
  UniqueFd out(::open((tmp_ / "dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  ASSERT_TRUE(CopyStream(in.get(), out.get()));
  EXPECT_EQ(ReadBytes(tmp_ / "dst"), bytes.substr(5));

  // A directory can be opened for reading but read() on it fails, which makes the source the
  // failing side.
  UniqueFd folder(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd sink(::open((tmp_ / "sink").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto unreadable = CopyStream(folder.get(), sink.get());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Text().starts_with("read: ")) << unreadable.error().Text();

  UniqueFd again(::open((tmp_ / "src").c_str(), O_RDONLY | O_CLOEXEC));
  // Writing to a descriptor opened read-only fails, while the source still reads well, so the
  // error has to name the write side.
  UniqueFd read_only(::open((tmp_ / "dst").c_str(), O_RDONLY | O_CLOEXEC));
  auto unwritable = CopyStream(again.get(), read_only.get());
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().Text().starts_with("write: ")) << unwritable.error().Text();
}

}  // namespace
}  // namespace moxel
