// The walk of List and the write test over a share in memory.
#include <gtest/gtest.h>

#include <cerrno>

#include "smbfs/share.h"
#include "testing/memory_share.h"

namespace moxel::smbfs {
namespace {

using moxel::testing::MemoryShare;
using Op = MemoryShare::Op;

// An empty path means the root of the share, where ListShare skips its Stat and goes straight to
// ReadDir.
Target At(std::string path) {
  Target target;
  target.Host = "nas";
  target.Share = "Jogos";
  target.Path = std::move(path);
  return target;
}

// Adds entries a hostile server could send to the root's listing.
class OddNames final : public Share {
 public:
  // Holds a reference, so the inner share must outlive this object.
  explicit OddNames(MemoryShare& inner) : inner_(inner) {}
  Result<ShareStat> Stat(const std::string& path) override { return inner_.Stat(path); }
  Result<std::vector<ShareEntry>> ReadDir(const std::string& path) override {
    auto entries = inner_.ReadDir(path);
    // Subfolders and failed listings pass through unchanged.
    if (entries && path.empty()) {
      for (const char* name : {"a/b", "a\\b", ""}) entries->push_back({name, false, 1});
      // The explicit length keeps the bytes after the NUL. Built from a plain literal the string
      // would end at "nul", an ordinary name that the walk would rightly list.
      entries->push_back({std::string("nul\0x", 5), false, 1});
    }
    return entries;
  }
  Status MakeDir(const std::string& path) override { return inner_.MakeDir(path); }
  Result<std::unique_ptr<ShareFile>> OpenRead(const std::string& path) override {
    return inner_.OpenRead(path);
  }
  Result<std::unique_ptr<ShareFile>> OpenWrite(const std::string& path, WriteMode mode) override {
    return inner_.OpenWrite(path, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return inner_.Rename(from, to);
  }
  Status Unlink(const std::string& path) override { return inner_.Unlink(path); }

 private:
  MemoryShare& inner_;
};

TEST(ShareWalkTest, StopsAtTheFolderAndFileLimits) {
  MemoryShare many_folders;
  // One file per folder makes the item count equal the number of folders read. The root is not
  // counted against the limit of 2000, so the 2001st subfolder is the one left out, and the walk
  // still reads those already queued.
  for (int i = 0; i < 2001; ++i) many_folders.PutFile("d" + std::to_string(i) + "/f.bin", "x");
  Dir dir;
  ASSERT_TRUE(ListShare(Context::Background(), many_folders, At(""), dir));
  EXPECT_TRUE(dir.Truncated);
  EXPECT_EQ(dir.Items.size(), 2000u);

  MemoryShare many_files;
  for (int i = 0; i < 20001; ++i) many_files.PutFile("f" + std::to_string(i) + ".bin", "x");
  // The same dir can be used again because ListShare empties it first; otherwise the 2000 items
  // above would be added to these.
  ASSERT_TRUE(ListShare(Context::Background(), many_files, At(""), dir));
  EXPECT_TRUE(dir.Truncated);
  EXPECT_EQ(dir.Items.size(), 20000u);
}

TEST(ShareWalkTest, FolderFailures) {
  struct Case {
    std::string name;
    std::string folder;  // "" is the root
    int err;
    std::string want_error;  // "" when the walk succeeds without the folder
  };
  const Case cases[] = {
      {"deeper folder refused", "b", EACCES, ""},
      {"deeper folder gone", "b", ENOENT, ""},
      {"deeper folder drops the connection", "b", ECONNRESET, "opendir: Connection reset by peer"},
      {"root refused", "", EACCES, std::string(kAuthRequiredText)},
      {"root fails", "", EIO, "opendir: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing folder b lies between two good ones, so finding 3.bin shows that the walk went
    // on after the failure.
    MemoryShare share;
    share.PutFile("a/1.bin", "1");
    share.PutFile("b/2.bin", "2");
    share.PutFile("c/3.bin", "3");
    share.Fail(Op::kReadDir, c.folder, c.err);
    Dir dir;
    Status st = ListShare(Context::Background(), share, At(""), dir);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_EQ(dir.Items.size(), 2u);
      // The walk sorts entries by name, so the positions are fixed: a before c.
      EXPECT_EQ(dir.Items[0].Name, "1.bin");
      EXPECT_EQ(dir.Items[1].Name, "3.bin");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_error);
    }
  }
}

TEST(ShareWalkTest, CancelKeepsWhatWasFound) {
  MemoryShare share;
  share.PutFile("a/1.bin", "1");
  share.PutFile("b/2.bin", "2");
  const Context ctx = Context::WithCancel(Context::Background());
  share.SetHook([&](Op op, const std::string& path) {
    // The folders are read in the order root, a, b. ListShare checks the context again after
    // ReadDir, so b's entries are dropped even if the read itself succeeds.
    if (op == Op::kReadDir && path == "b") ctx.Cancel();
  });
  Dir dir;
  Status st = ListShare(ctx, share, At(""), dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsKind(st.error(), kCancelled));
  // Items are added to dir as they are found and an error does not clear them, so 1.bin from
  // folder a remains.
  ASSERT_EQ(dir.Items.size(), 1u);
  EXPECT_EQ(dir.Items[0].Name, "1.bin");
}

TEST(ShareWalkTest, NamesThatCannotAddressAFileAreSkipped) {
  MemoryShare inner;
  // The space and the '#' are legal in a name but must be escaped in the address: an unescaped '#'
  // would begin a fragment and cut the path short.
  inner.PutFile("ok #1.bin", "1");
  OddNames share(inner);
  Dir dir;
  ASSERT_TRUE(ListShare(Context::Background(), share, At(""), dir));
  ASSERT_EQ(dir.Items.size(), 1u);
  EXPECT_EQ(dir.Items[0].Name, "ok #1.bin");
  EXPECT_EQ(dir.Items[0].URL, "smb://nas/Jogos/ok%20%231.bin");
  // The path lists folder names from the root down. With an empty target path, the share's name
  // stands for the root.
  EXPECT_EQ(dir.Items[0].Path, std::vector<std::string>{"Jogos"});
}

TEST(ShareWriteTestTest, CreatesTheFolderAndLeavesNoProbe) {
  MemoryShare share;
  ASSERT_TRUE(TestWriteShare(Context::Background(), share, At("novo/sub")));
  // Both missing levels are created and stay. A leftover probe file would show up as a third path.
  EXPECT_EQ(share.Paths(), (std::vector<std::string>{"novo", "novo/sub"}));
  // Shows that the probe was really written, which the list of paths cannot tell.
  EXPECT_EQ(share.BytesWritten(), 2);

  MemoryShare refused;
  // Refusing the first of the two levels is enough: the failure must be reported as a refused
  // write.
  refused.Fail(Op::kMakeDir, "novo", EACCES);
  Status st = TestWriteShare(Context::Background(), refused, At("novo/sub"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsKind(st.error(), kWriteRefused));
  EXPECT_EQ(st.error().Text(), kWriteRefusedText);
}

}  // namespace
}  // namespace moxel::smbfs
