// Real transfers between the engine's client and a BtSeeder on loopback.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/paths.h"
#include "nativedl/bt_test_support.h"
#include "nativedl/test_support.h"
#include "testing/eventually.h"
#include "testing/fake_http_server.h"

namespace moxel::nativedl::bttest {
namespace {

using moxel::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Bytes the file system holds for the folder's files, part file included.
int64_t StoredBytes(const fs::path& folder) {
  int64_t total = 0;
  std::error_code ec;
  // The error_code overloads keep a missing folder from throwing: it counts as 0, and an error
  // during the walk ends it with the total so far. Files may appear and vanish while a transfer
  // runs.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links, so a link's target is never counted. An entry that vanished
    // since the walk listed it fails here and is skipped.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // st_blocks counts allocated units of 512 bytes, so 8 of them are 4096 bytes. Holes in a
      // sparse file add nothing, which lets the sum show data being written even where the file
      // size would already be final.
      total += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// Twelve chosen files of 256 KiB, each followed by a 1000-byte file left out, in 64 KiB pieces:
// about every other piece is shared with a file left out, so the library's part file appears
// with the first pieces. "select-file" is kOddFiles.
constexpr const char* kOddFiles = "1,3,5,7,9,11,13,15,17,19,21,23";
// File numbers start at 1, so keepNN is number 2*NN+1 and skipNN the next even one, which is why
// kOddFiles picks the keep files. With 65536-byte pieces keep00 fills pieces 0 to 3, skip00 opens
// piece 4, and keep01 goes on in that piece from offset 1000. The chosen files add up to 3 MiB,
// about 12 seconds at the 256 KiB/s of StartSlow, which leaves the tests time to act in
// mid-transfer.
Fixture Interleaved() {
  std::vector<TorrentFileSpec> files;
  for (int i = 0; i < 12; ++i) {
    // Each file has its own seed, so data written to the wrong path fails the content comparison.
    files.push_back({fmt::format("Mix/keep{:02}.bin", i), Content(256 * 1024, 100 + i)});
    files.push_back({fmt::format("Mix/skip{:02}.bin", i), Content(1'000, 200 + i)});
  }
  MakeTorrentOptions options;
  options.piece_size = 64 * 1024;
  return Make(std::move(files), options);
}

// Holds one seeder and one engine for the tests that step into a running transfer. They begin with
// StartSlow, act on `gid_`, and most call Unthrottle before waiting for the end. Other tests build
// their own seeder and use only StartWith and ExpectChosenFiles.
class BtTransferTest : public BtTest {
 protected:
  // An engine whose client connects to the seeder first thing.
  std::unique_ptr<Engine> StartWith(const BtSeeder& seeder, Options o) {
    // Replaces the peer list, and must come before Start because the engine is built from these
    // options.
    o.BitTorrent.peers = {seeder.Address()};
    return Start(std::move(o));
  }
  // The interleaved torrent seeded at 256 KiB/s, and an engine fetching its chosen files: the job
  // is `gid_` on `engine_`, its folder `folder_`.
  void StartSlow() {
    slow_ = Interleaved();
    slow_seeder_ = std::make_unique<BtSeeder>();
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
    // check HasFatalFailure() before they touch `engine_` or `gid_`.
    ASSERT_TRUE(
        slow_seeder_->Seed(slow_.bytes, slow_.files, {.upload_limit = 256 * 1024}).has_value());
    engine_ = StartWith(*slow_seeder_, Opts());
    ASSERT_NE(engine_, nullptr);
    auto gid = engine_->AddTorrent(kCtx, EncodeBase64(slow_.bytes), {{"select-file", kOddFiles}});
    ASSERT_TRUE(gid.has_value()) << gid.error().Text();
    gid_ = *gid;
  }
  // Lifts the seeder's limit, so what follows a check under way ends quickly.
  void Unthrottle() { ASSERT_TRUE(slow_seeder_->SetUploadLimit(slow_.info_hash, 0).has_value()); }

  // Every chosen file in place with the seeder's content and mode 0644.
  static void ExpectChosenFiles(const Fixture& t, const aria2::DownloadStatus& st) {
    for (const auto& f : st.Files) {
      SCOPED_TRACE(f.Path);
      // Index counts from 1 in the torrent's own file list, so this lookup holds only for torrents
      // without padding entries. In HybridPack c.bin is number 5 while `files` has three elements,
      // and the lookup would run past the end.
      const auto& spec = t.files[static_cast<size_t>(f.Index - 1)];
      if (!f.Selected) {
        // Stricter than checking for an empty file: pieces shared with a chosen file do bring
        // bytes of this one, yet nothing may appear under its name.
        EXPECT_FALSE(fs::exists(f.Path));
        continue;
      }
      EXPECT_EQ(ReadBytes(f.Path), spec.content);
      EXPECT_EQ(moxel::testing::FileMode(f.Path), 0644);
    }
  }

  // Initialized after the base classes, so Opts() can already use `tmp_`. It is the default "dir"
  // of each engine started with Opts().
  const fs::path folder_ = Opts().Dir;
  Fixture slow_;
  std::unique_ptr<BtSeeder> slow_seeder_;  // outlives engine_
  // Members are destroyed in reverse order, so being declared after the seeder makes the engine go
  // first.
  std::unique_ptr<Engine> engine_;
  // Stays valid across engines that share a session file.
  std::string gid_;
};

TEST_F(BtTransferTest, LoopbackTargetsOfATorrentAreNeverReached) {
  moxel::testing::FakeHttpServer web;
  // A valid tracker answer with an empty peer list. The seeder can thus be reached only through
  // the peers option, and a connection to it says nothing about the tracker.
  web.ServeText("/announce", "d8:intervali60e5:peers0:e");
  BtSeeder seeder;
  MakeTorrentOptions options;
  options.trackers = {web.Url("/announce")};
  options.web_seeds = {web.Url("/seed/Zelda.iso")};
  const Fixture t = Make({{"Zelda.iso", Content(200'000, 3)}}, options);
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());

  {
    Options o = Opts();
    // The one setting under test; tracker, web seed and peer are all on loopback and all reachable
    // otherwise.
    o.BitTorrent.allow_loopback = false;
    auto e = StartWith(seeder, std::move(o));
    ASSERT_NE(e, nullptr);
    auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"dir", (tmp_ / "blocked").string()}});
    ASSERT_TRUE(gid.has_value()) << gid.error().Text();
    // The job must be running before the silence means anything; a job still queued would make no
    // requests either.
    Wait(*e, *gid, "active");
    // Nothing to wait for: the filter must keep every attempt from happening at all.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const auto& r : web.Requests()) ADD_FAILURE() << "request for " << r.target;
    EXPECT_EQ(seeder.Connections(), 0);
    EXPECT_EQ(e->TellStatus(kCtx, *gid)->CompletedLength, 0);
  }

  // The same torrent with loopback allowed reaches all three, so the silence above was the
  // filter's doing.
  Options o = Opts();
  // A session file of its own keeps this engine from taking up the job the blocked one left
  // behind, and the separate "dir" makes it start with no data.
  o.SessionFile = (tmp_ / "open-session.json").string();
  auto e = StartWith(seeder, std::move(o));
  ASSERT_NE(e, nullptr);
  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"dir", (tmp_ / "open").string()}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  EXPECT_TRUE(Eventually([&] { return !web.RequestsFor("/announce").empty(); }));
  EXPECT_TRUE(Eventually([&] { return !web.RequestsFor("/seed/Zelda.iso").empty(); }));
  EXPECT_TRUE(Eventually([&] { return seeder.Connections() > 0; }));
  Wait(*e, *gid, "complete");
}

TEST_F(BtTransferTest, ChosenFilesCompleteAndTheOneLeftOutIsNeverWritten) {
  // Sizes off the piece size, so pieces straddle the files.
  MakeTorrentOptions options;
  options.piece_size = 64 * 1024;
  // With 65536-byte pieces, one.bin ends 1000 bytes into piece 48 and two.bin ends 3000 bytes into
  // piece 64. Those two pieces must be fetched for files 1 and 3 although they also carry bytes of
  // file 2.
  const Fixture t = Make({{"Set/one.bin", Content(3 * kMiB + 1'000, 1)},
                          {"Set/two.bin", Content(1 * kMiB + 2'000, 2)},
                          {"Set/three.bin", Content(2 * kMiB + 3'000, 3)}},
                         options);
  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  auto e = StartWith(seeder, Opts());
  ASSERT_NE(e, nullptr);

  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"select-file", "1,3"}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  const auto st = Wait(*e, *gid, "complete");
  // The lengths count only the selected files: 3146728 + 2100152 = 5246880 bytes, without the
  // 1050576 of two.bin.
  const int64_t chosen = 3 * kMiB + 1'000 + 2 * kMiB + 3'000;
  EXPECT_EQ(st.TotalLength, chosen);
  EXPECT_EQ(st.CompletedLength, chosen);
  ASSERT_EQ(st.Files.size(), 3u);
  // A file left out stays in the list, merely unselected, so positions still match the torrent.
  EXPECT_FALSE(st.Files[1].Selected);
  ExpectChosenFiles(t, st);
  EXPECT_THAT(PartFiles(Opts().Dir), IsEmpty());
}

TEST_F(BtTransferTest, ThrottledTransferShowsProgressPausesAndResumes) {
  StartSlow();
  ASSERT_FALSE(HasFatalFailure());
  Engine& e = *engine_;
  aria2::DownloadStatus st;
  int64_t first = -1;
  ASSERT_TRUE(Eventually([&] {
    st = *e.TellStatus(kCtx, gid_);
    if (st.Status != "active" || st.CompletedLength <= 0) return false;
    // The first nonzero reading becomes the baseline and cannot pass the comparison below on the
    // same poll. Success therefore takes at least two polls with growth between them.
    if (first < 0) first = st.CompletedLength;
    return st.CompletedLength > first && st.DownloadSpeed > 0 && st.Connections >= 1 &&
           st.NumSeeders == 1 && !PartFiles(folder_).empty();
  })) << st.Status
      << " " << st.CompletedLength << " speed " << st.DownloadSpeed << " conns " << st.Connections
      << " seeders " << st.NumSeeders;
  EXPECT_LT(st.CompletedLength, st.TotalLength) << "the throttle did not hold";

  ASSERT_TRUE(e.Pause(kCtx, gid_).has_value());
  // Measured right after Pause returns, with no grace period: by then the job must have stopped
  // writing.
  const int64_t paused_at = StoredBytes(folder_);
  const auto parts = PartFiles(folder_);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(StoredBytes(folder_), paused_at) << "files grew while paused";
  EXPECT_EQ(PartFiles(folder_), parts);
  EXPECT_EQ(parts.size(), 1u);

  // Comes after the paused checks, since the slow rate is what kept the job from finishing before
  // the pause.
  Unthrottle();
  ASSERT_TRUE(e.Unpause(kCtx, gid_).has_value());
  st = Wait(e, gid_, "complete");
  EXPECT_EQ(st.CompletedLength, st.TotalLength);
  ExpectChosenFiles(slow_, st);
  EXPECT_THAT(PartFiles(folder_), IsEmpty());
}

TEST_F(BtTransferTest, ClosedMidTransferANewEngineFinishesTheJob) {
  StartSlow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] {
    return engine_->TellStatus(kCtx, gid_)->CompletedLength > 0 && !PartFiles(folder_).empty();
  }));
  ASSERT_TRUE(engine_->Close().has_value());
  // A closed engine still answers TellStatus, which gives the job's final numbers before the
  // object is destroyed.
  const auto closed = *engine_->TellStatus(kCtx, gid_);
  EXPECT_LT(closed.CompletedLength, closed.TotalLength) << "the throttle did not hold";
  // The old engine has to be gone before another one opens the same session file and folder.
  engine_.reset();
  EXPECT_EQ(PartFiles(folder_).size(), 1u) << "a closed engine must keep the part file";

  Unthrottle();
  // The same Opts() means the same session file, from which the new engine restores the job under
  // its old gid. No torrent is added again.
  engine_ = StartWith(*slow_seeder_, Opts());
  ASSERT_NE(engine_, nullptr);
  const auto st = Wait(*engine_, gid_, "complete");
  EXPECT_EQ(st.CompletedLength, st.TotalLength);
  ExpectChosenFiles(slow_, st);
  EXPECT_THAT(PartFiles(folder_), IsEmpty());
}

TEST_F(BtTransferTest, RemovingAnActiveJobKeepsItsDataAndDropsThePartFile) {
  StartSlow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] {
    return engine_->TellStatus(kCtx, gid_)->CompletedLength > 0 && !PartFiles(folder_).empty();
  }));
  const std::set<std::string> before = Tree(folder_ / "Mix");
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(engine_->Remove(kCtx, gid_).has_value());
  EXPECT_EQ(engine_->TellStatus(kCtx, gid_)->Status, "removed");
  // Checked once, without Eventually: the part file must be gone by the time Remove returns.
  EXPECT_THAT(PartFiles(folder_), IsEmpty());
  EXPECT_EQ(Tree(folder_ / "Mix"), before) << "removing deleted data";
}

TEST_F(BtTransferTest, RemovingAPausedJobDropsThePartFileItsRunKept) {
  StartSlow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return !PartFiles(folder_).empty(); }));
  ASSERT_TRUE(engine_->Pause(kCtx, gid_).has_value());
  // Pausing keeps the part file for a later resume. No run is active at this point, so the Remove
  // below has to clean up by itself.
  ASSERT_EQ(PartFiles(folder_).size(), 1u);
  ASSERT_TRUE(engine_->Remove(kCtx, gid_).has_value());
  EXPECT_THAT(PartFiles(folder_), IsEmpty());
}

TEST_F(BtTransferTest, HybridMagnetSavesItsMetadataUnderTheInfoHash) {
  const Fixture t = HybridPack();
  ASSERT_THAT(t.magnet, HasSubstr("urn:btmh:"));
  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  // Plain Start sets no peers, so the address inside the magnet is the only way to the seeder.
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  // The seeder is reached through the magnet's own peer address.
  const std::string magnet = t.magnet + "&x.pe=" + seeder.Address();

  const fs::path meta = tmp_ / "meta";
  auto gid = e->AddURI(kCtx, magnet, {{"bt-metadata-only", "true"}, {"dir", meta.string()}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  auto st = Wait(*e, *gid, "complete");
  EXPECT_EQ(st.InfoHash, t.info_hash);
  // Metadata only: the folder holds the .torrent file, named by the v1 hash, and no content.
  EXPECT_EQ(Tree(meta), std::set<std::string>{t.info_hash + ".torrent"});
  std::vector<int> indices;
  for (const auto& f : st.Files) indices.push_back(f.Index);
  // Numbers 2 and 4 are padding entries; they keep their numbers but are not listed.
  EXPECT_THAT(indices, ElementsAre(1, 3, 5));

  const fs::path all = tmp_ / "all";
  gid = e->AddURI(kCtx, magnet, {{"dir", all.string()}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  st = Wait(*e, *gid, "complete");
  // 20000 + 5000 + 30000; padding is not counted.
  EXPECT_EQ(st.CompletedLength, 55'000);
  // The exact set also rules out padding files, a leftover part file and a saved .torrent.
  EXPECT_EQ(Tree(all), (std::set<std::string>{"Pack", "Pack/a.bin", "Pack/b.bin", "Pack/c.bin"}));
  for (const auto& spec : t.files) EXPECT_EQ(ReadBytes(all / spec.path), spec.content);
}

TEST_F(BtTransferTest, LinksAtSelectedPathsFailTheJob) {
  const Fixture t = Pack();
  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  auto e = StartWith(seeder, Opts());
  ASSERT_NE(e, nullptr);
  struct Case {
    std::string name;
    // Chooses when the paths become known: with the .torrent as the job is added, or for a magnet
    // only after the peer has sent the metadata.
    bool magnet;
    // Makes the trap under the job's folder, pointing at `outside`.
    std::function<void(const fs::path& folder, const fs::path& outside)> trap;
    std::string path;  // as the message names it
  } cases[] = {
      {"a link at a chosen file", false,
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder / "Pack");
         fs::create_symlink(outside / "a.bin", folder / "Pack/a.bin");
       },
       "Pack/a.bin"},
      {"a linked top folder", false,
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder);
         // Here the link is a parent folder, so looking at the last path component alone would
         // find nothing wrong.
         fs::create_symlink(outside, folder / "Pack");
       },
       "Pack/a.bin"},
      {"a link found once a magnet's metadata came", true,
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder / "Pack");
         fs::create_symlink(outside / "a.bin", folder / "Pack/a.bin");
       },
       "Pack/a.bin"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp_ / fmt::format("job{}", n);
    // The increment sits in the second name so that both share a number: job0 goes with private0.
    const fs::path outside = tmp_ / fmt::format("private{}", n++);
    fs::create_directories(outside);
    // The content and the 0600 mode are both markers: writing through the link would change the
    // first, and giving the file the usual 0644 would change the second.
    WriteBytes(outside / "a.bin", "private data", 0600);
    c.trap(folder, outside);
    auto gid = c.magnet ? e->AddURI(kCtx, t.magnet, {{"dir", folder.string()}})
                        : e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"dir", folder.string()}});
    ASSERT_TRUE(gid.has_value()) << gid.error().Text();
    const auto st = Wait(*e, *gid, "error");
    // The message names the path inside the torrent, not the link's target or the job's folder.
    EXPECT_EQ(st.ErrorMessage, "torrent: " + c.path + " não é um arquivo comum");
    EXPECT_EQ(ReadBytes(outside / "a.bin"), "private data");
    EXPECT_EQ(moxel::testing::FileMode(outside / "a.bin"), 0600);
    EXPECT_EQ(Tree(outside), std::set<std::string>{"a.bin"});
  }
}

TEST_F(BtTransferTest, HostileNamesLandExactlyWhereReported) {
  MakeTorrentOptions options;
  options.raw_name = ".Pack";
  std::vector<TorrentFileSpec> files;
  // The list mixes parent references, both kinds of separator, a leading dot, a control character
  // and a text-direction override. ".hidden" occurs twice, so files 3 and 6 ask for the same path
  // and must still end up as two files.
  const std::vector<std::string> hostile = {"..",     "../evil",       "a\\b",   ".hidden",
                                            "x\x01y", "\u202Egpj.exe", ".hidden"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    // Size and seed differ per file, so the content read back tells which file landed at a path.
    files.push_back({fmt::format("Pack/f{}.bin", i), Content(20'000 + i * 1'000, 10 + i)});
    // Each path gets three components, with ".." in the middle as well, so a harmless first name
    // is no way around the check.
    options.raw_paths[i] = {hostile[i], "..", "f.bin"};
  }
  const Fixture t = Make(std::move(files), options);
  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  auto e = StartWith(seeder, Opts());
  ASSERT_NE(e, nullptr);
  auto outside = [&] {
    std::set<std::string> out;
    for (const auto& name : Tree(tmp_.path())) {
      // Names are relative to the temp folder, so the prefix "job" drops both job folders with
      // everything under them. What remains should not change during the transfers.
      if (!name.starts_with("job") && !name.starts_with("session.json")) out.insert(name);
    }
    return out;
  };
  // Taken once the engine is up, so that whatever it creates at startup is not mistaken for an
  // escaped file.
  const std::set<std::string> before = outside();

  // From the .torrent the paths are set when it is added; from the magnet once its metadata came.
  for (const bool magnet : {false, true}) {
    SCOPED_TRACE(magnet ? "magnet" : ".torrent");
    const fs::path folder = tmp_ / (magnet ? "job-magnet" : "job-torrent");
    auto gid = magnet ? e->AddURI(kCtx, t.magnet, {{"dir", folder.string()}})
                      : e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"dir", folder.string()}});
    ASSERT_TRUE(gid.has_value()) << gid.error().Text();
    const auto st = Wait(*e, *gid, "complete");
    ASSERT_EQ(st.Files.size(), t.files.size());
    std::set<std::string> want;
    // A job added from a .torrent keeps a copy in its folder, named by the hash; the magnet job
    // leaves none.
    if (!magnet) want.insert(t.info_hash + ".torrent");
    for (const auto& f : st.Files) {
      SCOPED_TRACE(f.Path);
      ASSERT_TRUE(IsInside(folder, f.Path));
      EXPECT_EQ(ReadBytes(f.Path), t.files[static_cast<size_t>(f.Index - 1)].content);
      // Climbs from the file to the top folder, so "a/b/f.bin" adds itself, "a/b" and "a". The
      // path is relative, so parent_path() ends up empty and stops the loop. The IsInside check
      // above has to come first.
      for (fs::path p = fs::path(f.Path).lexically_relative(folder); !p.empty();
           p = p.parent_path()) {
        want.insert(p.string());
        EXPECT_FALSE(p.filename().string().starts_with('.')) << p;
      }
    }
    // Equality works both ways: each reported path exists, and nothing unreported was written.
    EXPECT_EQ(Tree(folder), want);
    EXPECT_EQ(outside(), before);
  }
}

TEST_F(BtTransferTest, FullDiskEndsTheJobAndOthersGoOn) {
  // Before any thread exists: a private mount namespace holds a 4 MiB file system.
  const fs::path full = tmp_ / "full";
  fs::create_directories(full);
  if (const std::string why = nativedl::test::PrivateTmpfs(full, "4m"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  {
    // Twice the size of the file system, so the job is sure to run out of space. The enclosing
    // block destroys the engine and the seeder before the unmount.
    const Fixture big = Make({{"Big.iso", Content(8 * kMiB, 4)}});
    const Fixture small = Pack();
    BtSeeder seeder;
    ASSERT_TRUE(seeder.Seed(big.bytes, big.files).has_value());
    ASSERT_TRUE(seeder.Seed(small.bytes, small.files).has_value());
    auto e = StartWith(seeder, Opts());
    ASSERT_NE(e, nullptr);
    auto stuck = e->AddTorrent(kCtx, EncodeBase64(big.bytes), {{"dir", full.string()}});
    ASSERT_TRUE(stuck.has_value()) << stuck.error().Text();
    // Same engine and seeder but a folder outside the small file system, so only the first job can
    // hit the full disk.
    auto other =
        e->AddTorrent(kCtx, EncodeBase64(small.bytes), {{"dir", (tmp_ / "other").string()}});
    ASSERT_TRUE(other.has_value()) << other.error().Text();

    const auto failed = Wait(*e, *stuck, "error");
    EXPECT_EQ(failed.ErrorMessage, "torrent: Big.iso: No space left on device");
    EXPECT_TRUE(fs::exists(full / "Big.iso")) << "the data written so far must stay";
    // Waited for after the failure, to show that one job's disk error leaves the shared client
    // working.
    const auto done = Wait(*e, *other, "complete");
    ExpectChosenFiles(small, done);
  }
  ::umount2(full.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace moxel::nativedl::bttest
