#include "nativedl/bt.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "nativedl/engine.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl {
namespace {

namespace lt = libtorrent;
namespace fs = std::filesystem;
using moxel::testing::ReadBytes;
using moxel::testing::WriteBytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Context kCtx = Context::Background();
constexpr std::string_view kNoSeeders =
    "torrent: ninguém mandou a lista de arquivos (o torrent pode estar sem semeadores)";

std::string Content(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct TorrentFile {
  std::string path;  // inside the torrent, "/"-separated; a bare name makes a single-file torrent
  std::string content;
};

// A .torrent built by libtorrent over files written under `root`, without trackers; a v1 one has no
// padding entries, so its file numbers follow the list.
struct Fixture {
  std::string bytes;
  std::string info_hash;
  std::string magnet;
};

Fixture MakeFixture(const fs::path& root, const std::vector<TorrentFile>& files,
                    bool hybrid = false) {
  lt::file_storage storage;
  for (const auto& f : files) {
    fs::create_directories((root / f.path).parent_path());
    WriteBytes(root / f.path, f.content);
    storage.add_file(f.path, static_cast<int64_t>(f.content.size()));
  }
  // A hybrid torrent (v1 and v2) pads every file to a piece boundary with padding entries.
  lt::create_torrent ct(storage, 16 * 1024,
                        hybrid ? lt::create_flags_t{} : lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, root.string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  Fixture out;
  out.bytes.assign(buf.begin(), buf.end());
  const lt::torrent_info ti(lt::span<char const>(buf.data(), std::ssize(buf)), lt::from_span);
  std::ostringstream hash;
  hash << ti.info_hashes().v1;
  out.info_hash = hash.str();
  out.magnet = lt::make_magnet_uri(ti);
  return out;
}

// A second BitTorrent client on loopback that seeds fixtures from their files.
class Seeder {
 public:
  Seeder() {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_int(lt::settings_pack::alert_mask, 0);
    session_ = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
  }
  void Seed(const Fixture& t, const fs::path& root) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(t.bytes.data(), std::ssize(t.bytes)), lt::from_span);
    atp.save_path = root.string();
    atp.flags = lt::torrent_flags::seed_mode;
    session_->add_torrent(atp);
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", session_->listen_port()); }

 private:
  std::unique_ptr<lt::session> session_;
};

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(SelectFile, ReadsNumbersAndRanges) {
  struct Case {
    std::string value;
    std::vector<int64_t> want;
  } cases[] = {
      {"1,3-4", {1, 3, 4}},
      {"3-1", {}},
      {"x, 2", {2}},
      {"", {}},
      {"   ", {}},
      {"0", {0}},
      {" 2 - 3 , 5 ,", {2, 3, 5}},
      {"+4", {4}},
      {"-5", {}},
      {"1-x,7", {7}},
      {"9223372036854775806-9223372036854775807", {9223372036854775806, 9223372036854775807}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::set<int64_t> got = ParseSelectFile(c.value);
    EXPECT_THAT(std::vector<int64_t>(got.begin(), got.end()), ElementsAreArray(c.want));
  }
}

TEST(SelectFile, LongRangeStopsAtTheLimit) {
  const std::set<int64_t> got = ParseSelectFile("1-200000");
  ASSERT_EQ(got.size(), static_cast<size_t>(kMaxRangeNumbers));
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), kMaxRangeNumbers);
}

TEST(NewBt, ReadsItsOptions) {
  auto bt = NewBt(
      {{"bt-metadata-only", "true"}, {"moxel-torrent", "/x/y.torrent"}, {"select-file", "2"}});
  EXPECT_TRUE(bt->metadata_only);
  EXPECT_EQ(bt->meta_path, "/x/y.torrent");
  EXPECT_THAT(bt->selected, ElementsAre(2));
  EXPECT_FALSE(NewBt({{"bt-metadata-only", "TRUE"}})->metadata_only);
  EXPECT_TRUE(IsBtUri("  MAGNET:?xt=urn:btih:abc"));
  EXPECT_FALSE(IsBtUri("http://magnet:x"));
}

TEST(FilesPromoted, WantsEverySelectedFileInPlace) {
  moxel::testing::TempDir tmp;
  WriteBytes(tmp / "here", "x", 0600);
  const std::string here = (tmp / "here").string();
  const std::string gone = (tmp / "gone").string();
  fs::create_directories(tmp / "dir");
  struct Case {
    std::string name;
    std::vector<aria2::FileInfo> files;
    bool want;
  } cases[] = {
      {"all in place", {{1, here, 1, true}}, true},
      {"a selected file missing", {{1, here, 1, true}, {2, gone, 1, true}}, false},
      {"a folder where the file goes", {{1, (tmp / "dir").string(), 1, true}}, false},
      {"missing but not selected", {{1, here, 1, true}, {2, gone, 1, false}}, true},
      {"refused path is not checked", {{1, "", 1, true}, {2, here, 1, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(here.c_str(), 0600);
    EXPECT_EQ(FilesPromoted(c.files), c.want);
    EXPECT_EQ(moxel::testing::FileMode(here), c.want ? 0644 : 0600);
  }
}

// ---------------------------------------------------------------------------------------------
// The engine

class BtTest : public moxel::testing::TempDirTest {
 protected:
  Options Opts() {
    Options o;
    o.Dir = (tmp_ / "dl").string();
    o.SessionFile = (tmp_ / "session.json").string();
    o.BitTorrent.dht = false;
    o.BitTorrent.lsd = false;
    o.BitTorrent.upnp = false;
    o.BitTorrent.natpmp = false;
    o.BitTorrent.listen_interfaces = "127.0.0.1:0";
    o.BitTorrent.metadata_timeout = std::chrono::seconds(60);
    return o;
  }
  std::unique_ptr<Engine> Start(Options o) {
    auto made = Engine::New(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }
  static aria2::DownloadStatus Wait(Engine& e, const std::string& gid, std::string_view state) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    aria2::DownloadStatus st;
    while (std::chrono::steady_clock::now() < limit) {
      st = *e.TellStatus(kCtx, gid);
      if (st.Status == state || (aria2::IsFinishedState(st.Status) && st.Status != state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st.Status, state) << st.ErrorMessage;
    return st;
  }
  // "Pack/a.bin" (40000 bytes) and "Pack/sub/b.bin" (50000 bytes), seeded from `seed_root`.
  Fixture Pack(const fs::path& seed_root) {
    return MakeFixture(
        seed_root, {{"Pack/a.bin", Content(40'000, 1)}, {"Pack/sub/b.bin", Content(50'000, 2)}});
  }
};

TEST_F(BtTest, AddTorrentListsFilesOfAPausedJob) {
  struct Case {
    std::string name;
    std::vector<TorrentFile> files;
    std::string select;
    std::vector<std::string> paths;  // relative to the folder
    std::vector<bool> selected;
    int64_t total;
  } cases[] = {
      {"Zelda.iso", {{"Zelda.iso", Content(30'000, 5)}}, "", {"Zelda.iso"}, {true}, 30'000},
      {"Pack",
       {{"Pack/a.bin", Content(1'000, 1)},
        {"Pack/sub/b.bin", Content(2'000, 2)},
        {"Pack/c.bin", Content(4'000, 3)}},
       "1,3",
       {"Pack/a.bin", "Pack/sub/b.bin", "Pack/c.bin"},
       {true, false, true},
       5'000},
      {"Pack",
       {{"Pack/a.bin", Content(1'000, 1)}, {"Pack/b.bin", Content(2'000, 2)}},
       "0",
       {"Pack/a.bin", "Pack/b.bin"},
       {false, false},
       0},
  };
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.select);
    const fs::path seed = tmp_ / fmt::format("seed{}", n);
    const fs::path folder = tmp_ / fmt::format("folder{}", n++);
    const Fixture t = MakeFixture(seed, c.files);
    auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes),
                             {{"pause", "true"},
                              {"dir", folder.string()},
                              {"select-file", c.select},
                              {"bt-metadata-only", "true"},
                              {"follow-torrent", "false"}});
    ASSERT_TRUE(gid.has_value()) << gid.error().Text();
    auto st = e->TellStatus(kCtx, *gid);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Status, "paused");
    EXPECT_TRUE(st->IsTorrent);
    EXPECT_EQ(st->InfoHash, t.info_hash);
    ASSERT_TRUE(st->BittorrentInfo.has_value());
    EXPECT_EQ(st->BittorrentInfo->Name, c.name);
    EXPECT_EQ(st->TotalLength, c.total);
    EXPECT_EQ(st->CompletedLength, 0);
    ASSERT_EQ(st->Files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(st->Files[i].Index, static_cast<int>(i) + 1);
      EXPECT_EQ(st->Files[i].Path, (folder / c.paths[i]).string());
      EXPECT_EQ(st->Files[i].Length, static_cast<int64_t>(c.files[i].content.size()));
      EXPECT_EQ(st->Files[i].Selected, c.selected[i]);
    }
    // The .torrent is kept whole under its hash, where the file selection looks for it.
    EXPECT_EQ(ReadBytes(folder / (t.info_hash + ".torrent")), t.bytes);
  }

  // What the job keeps of its options, as the session shows it.
  ASSERT_TRUE(e->SaveSession(kCtx).has_value());
  auto doc = ParseJson(ReadBytes(tmp_ / "session.json"));
  ASSERT_TRUE(doc.has_value());
  const Json& rec = (*doc)["jobs"][0];
  const std::string folder = rec["opts"]["dir"].get<std::string>();
  EXPECT_THAT(rec["uri"].get<std::string>(), StartsWith("magnet:?xt=urn:btih:"));
  EXPECT_TRUE(rec["opts"].contains("follow-torrent"));
  EXPECT_FALSE(rec["opts"].contains("bt-metadata-only"));
  EXPECT_EQ(fs::path(rec["opts"]["moxel-torrent"].get<std::string>()).parent_path(), folder);
}

TEST_F(BtTest, PathsFromMetadataStayInsideTheFolder) {
  // A torrent whose names try to climb out, re-encoded by libtorrent's own bencoder.
  const Fixture good = MakeFixture(tmp_ / "seed", {{"Pack/a.bin", Content(1'000, 1)},
                                                   {"Pack/b.bin", Content(1'000, 2)},
                                                   {"Pack/c.bin", Content(1'000, 3)}});
  lt::entry meta(lt::bdecode(lt::span<char const>(good.bytes.data(), std::ssize(good.bytes))));
  lt::entry& info = meta["info"];
  info["name"] = "../../up";
  info["files"].list()[0]["path"] = lt::entry::list_type{"..", "..", "evil.bin"};
  info["files"].list()[1]["path"] = lt::entry::list_type{"/etc", "passwd"};
  info["files"].list()[2]["path"] = lt::entry::list_type{"ok", "..", "..", "c.bin"};
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), meta);

  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  const fs::path folder = tmp_ / "folder";
  auto gid = e->AddTorrent(kCtx, EncodeBase64(std::string(buf.begin(), buf.end())),
                           {{"pause", "true"}, {"dir", folder.string()}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  auto st = e->TellStatus(kCtx, *gid);
  ASSERT_EQ(st->Files.size(), 3u);
  for (const auto& f : st->Files) {
    SCOPED_TRACE(f.Path);
    if (f.Path.empty()) continue;
    const fs::path rel = fs::path(f.Path).lexically_normal().lexically_relative(folder);
    EXPECT_FALSE(rel.empty());
    EXPECT_NE(*rel.begin(), "..");
    EXPECT_EQ(fs::path(f.Path).lexically_normal(), fs::path(f.Path));
  }
}

TEST_F(BtTest, MagnetTheClientRefusesFailsTheRun) {
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto gid = e->AddURI(kCtx, "magnet:?xt=urn:btih:abc", {});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "error");
  EXPECT_THAT(st.ErrorMessage, StartsWith("magnet inválido: "));
  EXPECT_TRUE(st.IsTorrent);
}

TEST_F(BtTest, AddTorrentRefusesWhatDoesNotRead) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"not base64", "%%%%"},
      {"not bencode", EncodeBase64("hello world")},
      {"no info dictionary", EncodeBase64("d8:announce3:abce")},
      {"cut short", EncodeBase64(t.bytes.substr(0, t.bytes.size() / 2))},
  };
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gid = e->AddTorrent(kCtx, c.text, {{"dir", (tmp_ / "folder").string()}});
    ASSERT_FALSE(gid.has_value());
    EXPECT_THAT(gid.error().Text(), StartsWith("torrent inválido: "));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "folder"));
  EXPECT_TRUE(e->TellWaiting(kCtx, 0, -1)->empty());
}

TEST_F(BtTest, SameTorrentIsRefusedWhileQueued) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto first = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  ASSERT_TRUE(first.has_value());
  const std::string saved = (fs::path(Opts().Dir) / (t.info_hash + ".torrent")).string();
  fs::remove(saved);

  auto again = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "esse torrent já está na fila");
  EXPECT_FALSE(fs::exists(saved)) << "a refused torrent wrote its file";

  ASSERT_TRUE(e->Remove(kCtx, *first).has_value());
  auto later = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_NE(*later, *first);
  EXPECT_TRUE(fs::exists(saved));
}

TEST_F(BtTest, ClosedEngineTakesNoTorrent) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Close().has_value());
  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {});
  ASSERT_FALSE(gid.has_value());
  EXPECT_EQ(gid.error().Text(), "nativedl: motor fechado");
}

TEST_F(BtTest, SessionBringsTheTorrentPartBack) {
  const Fixture t = MakeFixture(
      tmp_ / "seed", {{"Pack/a.bin", Content(1'000, 1)}, {"Pack/b.bin", Content(3'000, 2)}});
  aria2::DownloadStatus before;
  std::string gid;
  {
    auto e = Start(Opts());
    ASSERT_NE(e, nullptr);
    gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}, {"select-file", "2"}})
              .value_or("");
    before = *e->TellStatus(kCtx, gid);
    ASSERT_TRUE(e->Close().has_value());
  }
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto after = e->TellStatus(kCtx, gid);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Status, "paused");
  EXPECT_TRUE(after->IsTorrent);
  EXPECT_EQ(after->InfoHash, t.info_hash);
  ASSERT_TRUE(after->BittorrentInfo.has_value());
  EXPECT_EQ(after->BittorrentInfo->Name, "Pack");
  EXPECT_EQ(after->TotalLength, 3'000);
  ASSERT_EQ(after->Files.size(), before.Files.size());
  for (size_t i = 0; i < before.Files.size(); ++i) {
    EXPECT_EQ(after->Files[i].Path, before.Files[i].Path);
    EXPECT_EQ(after->Files[i].Selected, before.Files[i].Selected);
    EXPECT_EQ(after->Files[i].Length, before.Files[i].Length);
  }
}

TEST_F(BtTest, RunFailsWithoutItsSavedFile) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  std::string gid;
  {
    auto e = Start(Opts());
    ASSERT_NE(e, nullptr);
    gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}}).value_or("");
    ASSERT_TRUE(e->Close().has_value());
  }
  ASSERT_TRUE(fs::remove(fs::path(Opts().Dir) / (t.info_hash + ".torrent")));
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Unpause(kCtx, gid).has_value());
  const auto st = Wait(*e, gid, "error");
  EXPECT_THAT(st.ErrorMessage, StartsWith("torrent: o arquivo .torrent sumiu: "));
}

TEST_F(BtTest, NoFileChosenFailsTheRun) {
  const Fixture t = MakeFixture(
      tmp_ / "seed", {{"Pack/a.bin", Content(1'000, 1)}, {"Pack/b.bin", Content(3'000, 2)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"select-file", "0"}});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "error");
  EXPECT_EQ(st.ErrorMessage, "torrent: nenhum arquivo escolhido");
}

TEST_F(BtTest, MagnetWithoutPeersTimesOut) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  Options o = Opts();
  o.BitTorrent.metadata_timeout = std::chrono::milliseconds(300);
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);
  auto gid = e->AddURI(kCtx, t.magnet, {{"bt-metadata-only", "true"}});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "error");
  EXPECT_EQ(st.ErrorMessage, kNoSeeders);
  EXPECT_TRUE(st.IsTorrent);
  EXPECT_TRUE(st.Files.empty());
}

TEST_F(BtTest, ClientThatCannotListenFailsEveryTorrentJob) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  Options o = Opts();
  // A documentation address no interface of this machine holds.
  o.BitTorrent.listen_interfaces = "192.0.2.1:0";
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);
  auto a = e->AddURI(kCtx, t.magnet, {});
  ASSERT_TRUE(a.has_value());
  const auto first = Wait(*e, *a, "error");
  EXPECT_THAT(first.ErrorMessage, StartsWith("torrent: não deu para abrir a porta de conexão: "));
  auto b = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Wait(*e, *b, "error").ErrorMessage, first.ErrorMessage);
}

TEST_F(BtTest, PauseAndRemoveEndAMetadataWait) {
  const Fixture t = MakeFixture(tmp_ / "seed", {{"Zelda.iso", Content(20'000, 1)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto gid = e->AddURI(kCtx, t.magnet, {});
  ASSERT_TRUE(gid.has_value());
  // Each round adds the torrent to the client again after the previous run dropped it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Wait(*e, *gid, "active");
    ASSERT_TRUE(e->Pause(kCtx, *gid).has_value());
    EXPECT_EQ(e->TellStatus(kCtx, *gid)->Status, "paused");
    ASSERT_TRUE(e->Unpause(kCtx, *gid).has_value());
  }
  Wait(*e, *gid, "active");
  ASSERT_TRUE(e->Remove(kCtx, *gid).has_value());
  EXPECT_EQ(e->TellStatus(kCtx, *gid)->Status, "removed");
  EXPECT_EQ(e->TellStatus(kCtx, *gid)->ErrorMessage, "");
}

// ---------------------------------------------------------------------------------------------
// Real transfers from a seeder on loopback

TEST_F(BtTest, DownloadsTheChosenFileFromAPeer) {
  Seeder seeder;
  const Fixture t = Pack(tmp_ / "seed");
  seeder.Seed(t, tmp_ / "seed");
  Options o = Opts();
  o.BitTorrent.peers = {seeder.Address()};
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);

  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"select-file", "2"}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  const auto st = Wait(*e, *gid, "complete");
  EXPECT_EQ(st.TotalLength, 50'000);
  EXPECT_EQ(st.CompletedLength, 50'000);
  ASSERT_EQ(st.Files.size(), 2u);
  const fs::path dir = Opts().Dir;
  EXPECT_EQ(st.Files[1].Path, (dir / "Pack/sub/b.bin").string());
  EXPECT_EQ(ReadBytes(st.Files[1].Path), Content(50'000, 2));
  EXPECT_EQ(moxel::testing::FileMode(st.Files[1].Path), 0644);
  // The file left out is never fully fetched.
  EXPECT_NE(ReadBytes(st.Files[0].Path), Content(40'000, 1));

  // Once the job is over the same torrent may be queued again.
  auto again = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(BtTest, HybridTorrentCompletesWithoutItsPadding) {
  Seeder seeder;
  const Fixture t = MakeFixture(tmp_ / "seed",
                                {{"Pack/a.bin", Content(20'000, 1)},
                                 {"Pack/b.bin", Content(5'000, 2)},
                                 {"Pack/c.bin", Content(30'000, 3)}},
                                /*hybrid=*/true);
  seeder.Seed(t, tmp_ / "seed");
  Options o = Opts();
  o.BitTorrent.peers = {seeder.Address()};
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);

  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  const auto st = Wait(*e, *gid, "complete");
  EXPECT_EQ(st.TotalLength, 55'000);
  EXPECT_EQ(st.CompletedLength, 55'000);
  std::vector<std::string> real;
  int padding = 0;
  for (const auto& f : st.Files) {
    if (f.Path.empty()) {
      ++padding;
      EXPECT_FALSE(f.Selected);
      continue;
    }
    EXPECT_TRUE(f.Selected);
    real.push_back(fs::path(f.Path).filename().string());
  }
  EXPECT_GT(padding, 0) << "the fixture has no padding entries";
  EXPECT_THAT(real, ElementsAre("a.bin", "b.bin", "c.bin"));
  EXPECT_EQ(ReadBytes(Opts().Dir + "/Pack/c.bin"), Content(30'000, 3));
}

TEST_F(BtTest, MetadataOnlyMagnetSavesTheTorrent) {
  Seeder seeder;
  const Fixture t = Pack(tmp_ / "seed");
  seeder.Seed(t, tmp_ / "seed");
  Options o = Opts();
  o.BitTorrent.peers = {seeder.Address()};
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);

  const fs::path folder = tmp_ / "meta";
  auto gid = e->AddURI(kCtx, t.magnet, {{"bt-metadata-only", "true"}, {"dir", folder.string()}});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "complete");
  EXPECT_EQ(st.TotalLength, 0);
  EXPECT_EQ(st.CompletedLength, 0);
  EXPECT_EQ(st.InfoHash, t.info_hash);
  ASSERT_TRUE(st.BittorrentInfo.has_value());
  EXPECT_EQ(st.BittorrentInfo->Name, "Pack");
  ASSERT_EQ(st.Files.size(), 2u);
  EXPECT_EQ(st.Files[0].Path, (folder / "Pack/a.bin").string());
  EXPECT_EQ(st.Files[1].Path, (folder / "Pack/sub/b.bin").string());
  EXPECT_TRUE(st.Files[0].Selected && st.Files[1].Selected);
  EXPECT_FALSE(fs::exists(folder / "Pack")) << "a metadata-only job downloaded data";

  // The saved file is a whole .torrent of the same torrent, ready for AddTorrent.
  const std::string saved = ReadBytes(folder / (t.info_hash + ".torrent"));
  auto facts = ReadTorrent(saved, folder.string());
  ASSERT_TRUE(facts.has_value()) << facts.error().Text();
  EXPECT_EQ(facts->info_hash, t.info_hash);
  auto next = e->AddTorrent(kCtx, EncodeBase64(saved), {{"select-file", "1"}});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  const auto done = Wait(*e, *next, "complete");
  EXPECT_EQ(ReadBytes(Opts().Dir + "/Pack/a.bin"), Content(40'000, 1));
  EXPECT_EQ(done.CompletedLength, 40'000);
}

}  // namespace
}  // namespace moxel::nativedl
