// The disk back end that writes the blocks of wanted files itself and hashes pieces from the
// blocks as they are written, in real sessions of the library fetching from BtSeeder on loopback.
#include "nativedl/bt_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <climits>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "nativedl/bt_test_support.h"
#include "testing/private_mount.h"

namespace moxel::nativedl::bttest {
namespace {

using ::testing::IsEmpty;

// A session set up as the engine's client is (plain writes, nothing beyond loopback) with the
// hashing back end, and what its alerts told.
class Client {
 public:
  Client() : counts_(std::make_shared<DiskCounts>()) {
    lt::settings_pack pack = moxel::testing::LoopbackSessionSettings();
    pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
    pack.set_int(lt::settings_pack::mmap_file_size_cutoff, INT_MAX);
    // Every seeder of a test listens on 127.0.0.1.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status |
                     lt::alert_category::storage | lt::alert_category::piece_progress);
    lt::session_params params(std::move(pack));
    params.disk_io_constructor = StreamHashingDisk(counts_);
    session_ = std::make_unique<lt::session>(std::move(params));
  }
  ~Client() { session_.reset(); }

  // Adds the torrent, to be saved under `folder`; all of it unless `priorities` are given.
  void Add(const Fixture& t, const fs::path& folder,
           std::vector<lt::download_priority_t> priorities = {}) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(t.bytes.data(), std::ssize(t.bytes)), lt::from_span);
    atp.save_path = folder.string();
    atp.file_priorities = std::move(priorities);
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    handle_ = session_->add_torrent(std::move(atp));
  }
  void Connect(const BtSeeder& seeder) {
    handle_.connect_peer(
        lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<uint16_t>(seeder.Port())));
  }

  // Drains the alerts until `done` holds (checked after every batch) or 60 s pass.
  bool Until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      Drain();
      if (done()) return true;
      session_->wait_for_alert(std::chrono::milliseconds(50));
    }
    Drain();
    return done();
  }
  bool Finished() {
    return Until([&] { return finished_; });
  }
  bool Saw(int alert_type) const { return seen_.contains(alert_type); }

  const DiskCounts& counts() const { return *counts_; }
  const std::set<int>& passed() const { return passed_; }
  const std::set<int>& failed() const { return failed_; }
  bool write_failed() const { return write_failed_; }
  // The last failed file operation: its error and the file's path.
  const lt::error_code& file_error() const { return file_error_; }
  const std::string& error_file() const { return error_file_; }
  lt::torrent_handle& handle() { return handle_; }
  int num_pieces() const { return handle_.torrent_file()->num_pieces(); }
  int piece_length() const { return handle_.torrent_file()->piece_length(); }

 private:
  void Drain() {
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (const lt::alert* a : alerts) {
      seen_.insert(a->type());
      if (const auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
        passed_.insert(static_cast<int>(p->piece_index));
      } else if (const auto* h = lt::alert_cast<lt::hash_failed_alert>(a)) {
        failed_.insert(static_cast<int>(h->piece_index));
      } else if (lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr) {
        finished_ = true;
      } else if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) {
        write_failed_ = true;
        file_error_ = e->error;
        error_file_ = e->filename();
      }
    }
  }

  std::shared_ptr<DiskCounts> counts_;
  std::unique_ptr<lt::session> session_;
  lt::torrent_handle handle_;
  std::set<int> passed_;
  std::set<int> failed_;
  std::set<int> seen_;
  bool finished_ = false;
  bool write_failed_ = false;
  lt::error_code file_error_;
  std::string error_file_;
};

using StreamHashingDiskTest = moxel::testing::TempDirTest;

void ExpectFilesMatch(const Fixture& t, const fs::path& folder) {
  for (const auto& f : t.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(ReadBytes(folder / f.path), f.content);
  }
}

std::vector<TorrentFileSpec> ManyFiles(int count, size_t size) {
  std::vector<TorrentFileSpec> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({"Many/f" + std::to_string(i) + ".bin", Content(size, 100 + i)});
  }
  return out;
}

TEST_F(StreamHashingDiskTest, DownloadsVerifyFromTheWrittenBlocks) {
  struct Case {
    std::string name;
    std::vector<TorrentFileSpec> files;
    int piece_size;
    bool hybrid;
    bool streamed;  // pieces hashed from their blocks, not read back
    // Blocks the library's back end wrote: those touching a hybrid torrent's padding.
    bool library_writes;
  };
  const std::vector<Case> cases = {
      // Pieces straddle files, and the last piece is short.
      {"straddling",
       {{"Set/a.bin", Content(3 * kMiB + 5'000, 1)},
        {"Set/b.bin", Content(kMiB, 2)},
        {"Set/c.bin", Content(2 * kMiB + 123, 3)}},
       64 * 1024,
       false,
       true,
       false},
      // One block per piece.
      {"one block a piece", {{"Small.bin", Content(kMiB / 2, 4)}}, 16 * 1024, false, true, false},
      // Large pieces, of many blocks each, whose blocks come back in any order.
      {"large pieces", {{"Large.bin", Content(4 * kMiB, 5)}}, 1024 * 1024, false, true, false},
      // More files than the back end keeps open at once, a few blocks each.
      {"many files", ManyFiles(24, 40'000), 16 * 1024, false, true, false},
      // A hybrid torrent also wants each block's SHA-256: read back by the library's back end.
      {"hybrid",
       {{"Both/a.bin", Content(200'000, 6)}, {"Both/b.bin", Content(300'000, 7)}},
       64 * 1024,
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTorrentOptions options;
    options.piece_size = c.piece_size;
    options.hybrid = c.hybrid;
    const Fixture t = Make(c.files, options);
    BtSeeder seeder;
    ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
    const fs::path folder = tmp_ / c.name;
    fs::create_directories(folder);
    Client client;
    client.Add(t, folder);
    client.Connect(seeder);
    ASSERT_TRUE(client.Finished());
    ExpectFilesMatch(t, folder);
    EXPECT_GT(client.counts().written_direct, 0);
    EXPECT_EQ(client.counts().written_by_library > 0, c.library_writes);
    EXPECT_THAT(client.failed(), IsEmpty());
    EXPECT_EQ(std::ssize(client.passed()), client.num_pieces());
    EXPECT_EQ(client.counts().streamed + client.counts().read_back, client.num_pieces());
    if (c.streamed) {
      EXPECT_GT(client.counts().streamed, 0);
    } else {
      EXPECT_EQ(client.counts().streamed, 0);
    }
  }
}

TEST_F(StreamHashingDiskTest, CorruptPieceFailsAndComesAgainFromAGoodSource) {
  MakeTorrentOptions options;
  options.piece_size = 64 * 1024;
  const Fixture t = Make({{"Disc.iso", Content(2 * kMiB, 8)}}, options);
  constexpr int kBad = 5;
  std::vector<TorrentFileSpec> corrupt = t.files;
  corrupt[0].content[kBad * 64 * 1024 + 20'000] ^= 0x5a;
  BtSeeder liar;
  ASSERT_TRUE(liar.Seed(t.bytes, corrupt, {.unverified = true}).has_value());
  BtSeeder honest;
  ASSERT_TRUE(honest.Seed(t.bytes, t.files).has_value());

  Client client;
  client.Add(t, tmp_ / "dl");
  client.Connect(liar);
  // The piece the lying seeder changed fails, from the hash of the blocks as written.
  ASSERT_TRUE(client.Until([&] { return client.failed().contains(kBad); }));
  EXPECT_FALSE(client.passed().contains(kBad));
  EXPECT_EQ(client.failed(), std::set<int>{kBad});
  EXPECT_EQ(client.counts().read_back, 0);
  EXPECT_GT(client.counts().streamed, 0);

  // The library fetches it again, and the honest seeder's copy passes.
  client.Connect(honest);
  ASSERT_TRUE(client.Finished());
  EXPECT_TRUE(client.passed().contains(kBad));
  EXPECT_EQ(std::ssize(client.passed()), client.num_pieces());
  ExpectFilesMatch(t, tmp_ / "dl");
}

TEST_F(StreamHashingDiskTest, DataAlreadyOnDiskIsReadBackAndOnlyTheRestFetched) {
  MakeTorrentOptions options;
  options.piece_size = 64 * 1024;
  const Fixture t =
      Make({{"Pack/a.bin", Content(kMiB, 9)}, {"Pack/b.bin", Content(kMiB, 10)}}, options);
  // a.bin is there but one of its pieces was spoiled; b.bin is missing.
  const fs::path folder = tmp_ / "dl";
  std::string spoiled = t.files[0].content;
  spoiled[3 * 64 * 1024 + 7] ^= 0x01;
  fs::create_directories(folder / "Pack");
  WriteBytes(folder / "Pack/a.bin", spoiled);

  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  Client client;
  client.Add(t, folder);
  client.Connect(seeder);
  ASSERT_TRUE(client.Finished());
  ExpectFilesMatch(t, folder);
  // The check read a.bin's pieces back; the spoiled one and b.bin's came from the seeder.
  const int half = client.num_pieces() / 2;
  EXPECT_GE(client.counts().read_back, half);
  EXPECT_EQ(client.counts().streamed, half + 1);
  EXPECT_THAT(client.failed(), IsEmpty());
}

TEST_F(StreamHashingDiskTest, CompleteDataOnDiskFinishesWithoutAnyPeer) {
  MakeTorrentOptions options;
  options.piece_size = 32 * 1024;
  const Fixture t = Make({{"Done.bin", Content(kMiB + 999, 11)}}, options);
  const fs::path folder = tmp_ / "dl";
  fs::create_directories(folder);
  WriteBytes(folder / "Done.bin", t.files[0].content);
  Client client;
  client.Add(t, folder);
  ASSERT_TRUE(client.Finished());
  EXPECT_EQ(client.counts().read_back, client.num_pieces());
  EXPECT_EQ(client.counts().streamed, 0);
}

TEST_F(StreamHashingDiskTest, PieceWhoseWriteFailedNeverPasses) {
  // Before any thread exists: a private mount namespace holds a 2 MiB file system.
  const fs::path full = tmp_ / "full";
  fs::create_directories(full);
  if (const std::string why = moxel::testing::PrivateTmpfs(full, "2m"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  {
    MakeTorrentOptions options;
    options.piece_size = 64 * 1024;
    const Fixture t = Make({{"Big.iso", Content(6 * kMiB, 12)}}, options);
    BtSeeder seeder;
    ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
    Client client;
    client.Add(t, full);
    client.Connect(seeder);
    ASSERT_TRUE(client.Until([&] { return client.write_failed(); }));
    // The block that met the full disk was written again by the library's back end, which named
    // the file and the system's error.
    EXPECT_EQ(client.file_error().value(), ENOSPC);
    EXPECT_EQ(fs::path(client.error_file()), full / "Big.iso");
    EXPECT_GT(client.counts().written_direct, 0);
    EXPECT_GT(client.counts().written_by_library, 0);
    // Whatever passed before and after the disk filled is on disk exactly as the piece's hash
    // says; nothing passed that was not written.
    const std::string& want = t.files[0].content;
    const std::string got = ReadBytes(full / "Big.iso");
    const auto piece = static_cast<size_t>(client.piece_length());
    EXPECT_FALSE(client.passed().empty());
    EXPECT_LT(std::ssize(client.passed()), client.num_pieces());
    EXPECT_GT(client.counts().streamed, 0);
    for (const int p : client.passed()) {
      SCOPED_TRACE(p);
      const size_t at = static_cast<size_t>(p) * piece;
      ASSERT_LE(at + piece, got.size());
      EXPECT_TRUE(got.compare(at, piece, want, at, piece) == 0);
    }
  }
  ::umount2(full.c_str(), MNT_DETACH);
}

// Paths of this process's open files under `folder`.
std::vector<std::string> OpenFilesUnder(const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(prefix)) out.push_back(target);
  }
  return out;
}

TEST_F(StreamHashingDiskTest, UnwantedNeighboursStayInThePartFile) {
  MakeTorrentOptions options;
  options.piece_size = 64 * 1024;
  const Fixture t = Make({{"Set/a.bin", Content(3 * kMiB + 5'000, 13)},
                          {"Set/b.bin", Content(kMiB, 14)},
                          {"Set/c.bin", Content(2 * kMiB + 123, 15)}},
                         options);
  BtSeeder seeder;
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  const fs::path folder = tmp_ / "dl";
  fs::create_directories(folder);
  Client client;
  client.Add(t, folder, {lt::default_priority, lt::dont_download, lt::default_priority});
  client.Connect(seeder);
  ASSERT_TRUE(client.Finished());
  EXPECT_EQ(ReadBytes(folder / "Set/a.bin"), t.files[0].content);
  EXPECT_EQ(ReadBytes(folder / "Set/c.bin"), t.files[2].content);
  // The pieces b.bin shares with its neighbours went to the library's part file, never to b.bin.
  EXPECT_FALSE(fs::exists(folder / "Set/b.bin"));
  EXPECT_EQ(PartFiles(folder).size(), 1u);
  EXPECT_GT(client.counts().written_direct, 0);
  EXPECT_GT(client.counts().written_by_library, 0);
  EXPECT_THAT(client.failed(), IsEmpty());
}

TEST_F(StreamHashingDiskTest, ChangesMidDownloadCloseOrReRouteTheWrites) {
  enum class Change { kPause, kRelease, kRename, kMove };
  struct Case {
    std::string name;
    Change change;
  };
  const std::vector<Case> cases = {
      {"pause", Change::kPause},
      {"release", Change::kRelease},
      {"rename", Change::kRename},
      {"move", Change::kMove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTorrentOptions options;
    options.piece_size = 64 * 1024;
    const Fixture t =
        Make({{"Set/a.bin", Content(2 * kMiB, 16)}, {"Set/b.bin", Content(kMiB, 17)}}, options);
    BtSeeder seeder;
    // Slow until the change is made, so that it comes in the middle of the download.
    ASSERT_TRUE(seeder.Seed(t.bytes, t.files, {.upload_limit = 64 * 1024}).has_value());
    const fs::path folder = tmp_ / c.name / "dl";
    fs::create_directories(folder);
    Client client;
    client.Add(t, folder);
    client.Connect(seeder);
    ASSERT_TRUE(client.Until([&] { return !client.passed().empty(); }));

    fs::path final_folder = folder;
    std::string a_path = "Set/a.bin";
    switch (c.change) {
      case Change::kPause:
        client.handle().pause();
        ASSERT_TRUE(client.Until([&] { return client.Saw(lt::torrent_paused_alert::alert_type); }));
        // Stopped, the torrent holds none of its files open.
        EXPECT_THAT(OpenFilesUnder(folder), IsEmpty());
        client.handle().resume();
        client.Connect(seeder);
        break;
      case Change::kRelease:
        client.handle().flush_cache();
        ASSERT_TRUE(client.Until([&] { return client.Saw(lt::cache_flushed_alert::alert_type); }));
        break;
      case Change::kRename:
        a_path = "Set/a-renamed.bin";
        client.handle().rename_file(lt::file_index_t(0), a_path);
        ASSERT_TRUE(client.Until([&] { return client.Saw(lt::file_renamed_alert::alert_type); }));
        break;
      case Change::kMove:
        final_folder = tmp_ / c.name / "moved";
        client.handle().move_storage(final_folder.string());
        ASSERT_TRUE(client.Until([&] { return client.Saw(lt::storage_moved_alert::alert_type); }));
        break;
    }
    const int64_t direct_after_change = client.counts().written_direct;
    const int64_t library_after_change = client.counts().written_by_library;
    ASSERT_TRUE(seeder.SetUploadLimit(t.info_hash, 0).has_value());
    ASSERT_TRUE(client.Finished());

    EXPECT_EQ(ReadBytes(final_folder / a_path), t.files[0].content);
    EXPECT_EQ(ReadBytes(final_folder / "Set/b.bin"), t.files[1].content);
    EXPECT_EQ(Tree(final_folder), (std::set<std::string>{"Set", "Set/b.bin", a_path}));
    EXPECT_THAT(client.failed(), IsEmpty());
    EXPECT_EQ(std::ssize(client.passed()), client.num_pieces());
    if (c.change == Change::kMove) {
      // Moved storage is the library's alone, and nothing is left behind in the old folder.
      EXPECT_EQ(client.counts().written_direct, direct_after_change);
      EXPECT_GT(client.counts().written_by_library, library_after_change);
      for (const std::string& name : Tree(folder)) {
        EXPECT_FALSE(fs::is_regular_file(folder / name)) << name;
      }
    } else {
      // The rest of the blocks were written directly again, by the file's current name.
      EXPECT_GT(client.counts().written_direct, direct_after_change);
    }
  }
}

TEST_F(StreamHashingDiskTest, WritesNeverFollowALink) {
  struct Case {
    std::string name;
    std::string link;  // under the download folder, to `outside`
    bool to_folder;
    int error;  // what opening it without following the link says
  };
  const std::vector<Case> cases = {
      {"file", "Set/a.bin", false, ELOOP},
      {"folder", "Set", true, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTorrentOptions options;
    options.piece_size = 64 * 1024;
    const Fixture t = Make({{"Set/a.bin", Content(kMiB, 18)}}, options);
    BtSeeder seeder;
    ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
    const fs::path folder = tmp_ / c.name / "dl";
    const fs::path outside = tmp_ / c.name / "outside";
    fs::create_directories(folder / "Set");
    fs::create_directories(outside);
    WriteBytes(outside / "a.bin", "private");
    fs::remove(folder / c.link);
    fs::create_symlink(c.to_folder ? outside : outside / "a.bin", folder / c.link);

    Client client;
    client.Add(t, folder);
    client.Connect(seeder);
    ASSERT_TRUE(client.Until([&] { return client.write_failed(); }));
    EXPECT_EQ(client.file_error().value(), c.error);
    EXPECT_EQ(fs::path(client.error_file()), folder / "Set/a.bin");
    // Refused outright, not handed to the library's back end, which would follow the link.
    EXPECT_EQ(client.counts().written_direct, 0);
    EXPECT_EQ(client.counts().written_by_library, 0);
    EXPECT_THAT(client.passed(), IsEmpty());
    EXPECT_EQ(ReadBytes(outside / "a.bin"), "private");
    EXPECT_EQ(Tree(outside), std::set<std::string>{"a.bin"});
  }
}

}  // namespace
}  // namespace moxel::nativedl::bttest
