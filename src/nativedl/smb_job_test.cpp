/*
 * Runs RunSmb against a scripted remote file and a real temporary folder, checking both the bytes
 * on disk and what the remote was asked for. The fixture wires the callback and counters of
 * TransferEnv to its own fields, so a test reads the chosen path, the total and the progress after
 * or during a run. Remote() must come before Run(), since it registers the script that the layer
 * opens for the link.
 */
#include "nativedl/smb_job.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "nativedl/test_support.h"
#include "testing/fake_smb.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FakeSmbFile;
using moxel::testing::ReadBytes;
using moxel::testing::WriteBytes;

constexpr const char* kLink = "smb://nas/Jogos/Zelda.iso";
constexpr int64_t kMiB = 1 << 20;

using test::Content;

class SmbJobTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    env_.uri = kLink;
    env_.set_path = [this](const std::string& path, int64_t total) {
      path_ = path;
      total_ = total;
    };
    env_.done_bytes = &done_;
    env_.conns = &conns_;
  }

  // The layer and the test share the script, so a test can set gates or failures before a run and
  // inspect seeks, reads and closes afterwards.
  std::shared_ptr<FakeSmbFile::Script> Remote(std::string content) {
    auto script = std::make_shared<FakeSmbFile::Script>("Zelda.iso", std::move(content));
    layer_.SetFile(kLink, script);
    return script;
  }

  Status Run(const std::string& path = "", const Context& ctx = Context::Background()) {
    return RunSmb(env_, layer_, ctx, folder_.string(), path);
  }

  fs::path folder_ = tmp_ / "jogos";
  moxel::testing::FakeSmbLayer layer_;
  TransferEnv env_;
  std::atomic<int64_t> done_{0};
  std::atomic<int32_t> conns_{0};
  std::string path_;
  int64_t total_ = 0;
};

TEST_F(SmbJobTest, ChoosesAFreeLocalName) {
  const std::string content = Content(5000, 1);
  auto remote = Remote(content);
  struct Case {
    std::string taken;  // a file already in the folder
    std::string want;
  };
  // A leftover "Zelda.iso.moxel" blocks the name just as the file itself does, so both cases move
  // on to "Zelda.1.iso".
  for (const Case& c : {Case{"", "Zelda.iso"}, Case{"Zelda.iso", "Zelda.1.iso"},
                        Case{"Zelda.iso.moxel", "Zelda.1.iso"}}) {
    SCOPED_TRACE(c.taken);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (!c.taken.empty()) WriteBytes(folder_ / c.taken, "outro");
    ASSERT_TRUE(Run());
    EXPECT_EQ(path_, (folder_ / c.want).string());
    EXPECT_EQ(total_, 5000);
    EXPECT_EQ(ReadBytes(folder_ / c.want), content);
    EXPECT_EQ(done_.load(), 5000);
    EXPECT_EQ(conns_.load(), 0);
  }
  // The name given in env wins over the remote's, and its "../" is stripped so the file stays
  // inside the folder.
  env_.out = "../Outro nome.iso";
  ASSERT_TRUE(Run());
  EXPECT_EQ(path_, (folder_ / "Outro nome.iso").string());
}

TEST_F(SmbJobTest, ResumesFromTheLocalFileOnlyWhenItStillMatches) {
  const std::string content = Content(3 * kMiB, 2);
  struct Case {
    std::string name;
    std::string local;
    int64_t want_seek;  // where the copy starts
  };
  std::string changed = content.substr(0, kMiB);
  // The flipped byte, 1048566, lies in the last 64 KiB before the cut, so the tail check must see
  // it.
  changed[kMiB - 10] ^= 1;
  const Case cases[] = {
      {"same size: complete without a transfer", content, 3 * kMiB},
      {"part of it", content.substr(0, kMiB), kMiB},
      {"larger than the remote", content + "xyz", 0},
      {"remote changed since", changed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = Remote(content);
    const fs::path local = folder_ / "Zelda.iso";
    WriteBytes(local, c.local);
    ASSERT_TRUE(Run(local.string()));
    EXPECT_EQ(ReadBytes(local), content);
    ASSERT_FALSE(remote->Seeks().empty());
    // The last seek is the one that positions the copy, after any made by the tail check.
    EXPECT_EQ(remote->Seeks().back(), c.want_seek);
    // The check reads at most 64 KiB; everything else read is the copy.
    EXPECT_LE(remote->BytesRead(), 3 * kMiB - c.want_seek + (64 << 10));
    EXPECT_EQ(remote->Closes(), 1);
  }
}

TEST_F(SmbJobTest, PausedCopyContinuesFromTheBytesOnDisk) {
  const std::string content = Content(4 * kMiB, 3);
  auto remote = Remote(content);
  // The gate holds the remote at that offset, so the cancel arrives at a known point: 1048676
  // bytes already written and the job waiting in a read.
  remote->GateAt(kMiB + 100);
  const Context first = Context::WithCancel(Context::Background());
  Status stopped;
  std::thread job([&] { stopped = Run("", first); });
  ASSERT_TRUE(remote->WaitUntilGated(std::chrono::seconds(20)));
  first.Cancel();
  job.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsKind(stopped.error(), kCancelled));
  // The first run chose this path itself; the second must be given it, because an empty path would
  // reserve a new file.
  const std::string local = path_;
  EXPECT_EQ(fs::file_size(local), static_cast<uintmax_t>(kMiB + 100));

  // The second run shows the bytes on disk as done before it reads anything new.
  remote->Release();
  // Gating again at the resume offset stops the second run before its first new byte, so the
  // counter can only hold what was on disk.
  remote->GateAt(kMiB + 100);
  std::thread again([&] { stopped = Run(local); });
  ASSERT_TRUE(remote->WaitUntilGated(std::chrono::seconds(20)));
  EXPECT_EQ(done_.load(), kMiB + 100);
  remote->Release();
  again.join();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(ReadBytes(local), content);
}

TEST_F(SmbJobTest, RemoteFailuresKeepThePartialFile) {
  const std::string content = Content(3 * kMiB, 4);
  auto dropping = Remote(content);
  dropping->FailAt(2 * kMiB + 5, ECONNRESET);
  Status dropped = Run();
  ASSERT_FALSE(dropped);
  // The message has the user text first and the cause after it, and the partial file keeps the
  // 2097157 bytes read before the reset.
  EXPECT_EQ(dropped.error().Text(),
            "conexão com a pasta compartilhada caiu: read: Connection reset by peer");
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(2 * kMiB + 5));

  auto short_file = Remote(content);
  // The remote still reports 3145728 bytes but ends after 1000 without an error, so only the final
  // count can notice.
  short_file->EndAt(1000);
  Status incomplete = Run();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Text(), "arquivo incompleto: 1000 de 3145728 bytes");

  layer_.SetOpenError(kLink, moxel::testing::FakeSmbLayer::AuthRequired());
  Status refused = Run();
  ASSERT_FALSE(refused);
  // An error from opening passes through unwrapped, so callers can still recognise its kind.
  EXPECT_TRUE(IsKind(refused.error(), smbfs::kAuthRequired));
}

}  // namespace
}  // namespace moxel::nativedl
