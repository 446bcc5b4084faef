/*
 * Tests the torrent side of the download engine from the bottom up: option and path parsing on
 * plain values, then the settings and address filter of a live client session, then whole jobs.
 * The job tests share one pattern: build a torrent in memory, start an engine on the fixture's
 * options, add the job, wait for a status and compare what is reported with what is on disk.
 * Restart tests close the first engine before opening a second on the same options, since saved
 * state is what passes between them. Transfer tests seed first, because the engine needs the
 * seeder's address in its options before it starts.
 */
#include "nativedl/bt.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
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
#include "base/paths.h"
#include "nativedl/bt_session.h"
#include "nativedl/bt_test_support.h"
#include "nativedl/engine.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl {
namespace {

namespace lt = libtorrent;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace bttest;  // NOLINT(google-build-using-namespace)

// Compared whole with the job's error message, so rewording the message in the engine means
// changing this too.
constexpr std::string_view kNoSeeders =
    "torrent: ninguém mandou a lista de arquivos (o torrent pode estar sem semeadores)";

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(SelectFile, ReadsNumbersAndRanges) {
  // A bad piece is dropped without spoiling its neighbours: "1-x,7" still gives 7. A backwards
  // range such as "3-1" gives nothing rather than being turned round. The pair ending in
  // 9223372036854775807 sits at the top of int64_t, where a loop that steps past its last number
  // would overflow; the 20-digit number does not fit at all and is dropped.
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
    // The set is already sorted and free of duplicates, so `want` must be written in ascending
    // order.
    EXPECT_THAT(std::vector<int64_t>(got.begin(), got.end()), ElementsAreArray(c.want));
  }
}

// A range that is too long is cut, not refused: the lowest numbers stay, from 1 up to the limit.
TEST(SelectFile, LongRangeStopsAtTheLimit) {
  const std::set<int64_t> got = ParseSelectFile("1-200000");
  ASSERT_EQ(got.size(), static_cast<size_t>(kMaxRangeNumbers));
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), kMaxRangeNumbers);
}

TEST(SelectFile, ManyRangesTogetherStopAtTheLimit) {
  // A few KiB of distinct ranges would otherwise make tens of millions of entries.
  std::string value;
  // Makes 30 ranges that touch but do not overlap, each exactly as long as the limit. The first
  // one alone uses it up, so the other 29 must add nothing even though none of them is too long by
  // itself.
  for (int64_t first = 1; first < 30 * kMaxRangeNumbers; first += kMaxRangeNumbers) {
    value += std::to_string(first) + "-" + std::to_string(first + kMaxRangeNumbers - 1) + ",";
  }
  // 5 lies in the first range, so it is taken already and changes neither the size nor the ends of
  // the result.
  value += "5";
  const std::set<int64_t> got = ParseSelectFile(value);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMaxRangeNumbers));
  EXPECT_EQ(*got.begin(), 1);
  // The highest number is still the end of the first range, which shows that the limit holds for
  // the whole value and not for each range.
  EXPECT_EQ(*got.rbegin(), kMaxRangeNumbers);
  // Numbers already taken do not count twice towards the limit.
  EXPECT_EQ(ParseSelectFile("1-3,2-4,3").size(), 4u);
}

TEST(NewBt, ReadsItsOptions) {
  auto bt = NewBt(
      {{"bt-metadata-only", "true"}, {"moxel-torrent", "/x/y.torrent"}, {"select-file", "2"}});
  EXPECT_TRUE(bt->metadata_only);
  EXPECT_EQ(bt->meta_path, "/x/y.torrent");
  EXPECT_THAT(bt->selected, ElementsAre(2));
  // The flag is compared exactly, so only lower-case "true" turns it on. The magnet scheme below
  // is looser: case and leading blanks do not matter, but it must come first in the text.
  EXPECT_FALSE(NewBt({{"bt-metadata-only", "TRUE"}})->metadata_only);
  EXPECT_TRUE(IsBtUri("  MAGNET:?xt=urn:btih:abc"));
  EXPECT_FALSE(IsBtUri("http://magnet:x"));
}

// Runs FilesPromoted and NoLinkOnTheWay over the same lists. The first tells whether the selected
// files are all in place and opens their mode from 0600 to 0644 when they are; the second only
// looks for obstacles, so a missing file is fine for it.
TEST(FilesPromoted, WalksWithoutFollowingLinks) {
  moxel::testing::TempDir tmp;
  const fs::path folder = tmp / "job";
  fs::create_directories(folder / "dir");
  fs::create_directories(tmp / "elsewhere");
  WriteBytes(folder / "here", "x", 0600);
  WriteBytes(tmp / "elsewhere/secret", "private", 0600);
  // Two ways out of the job's folder: a link that is itself the file, and a linked folder in the
  // middle of a path. The second is missed by a check that looks only at the last component.
  fs::create_symlink(tmp / "elsewhere/secret", folder / "link");
  fs::create_symlink(tmp / "elsewhere", folder / "linked");
  const std::string here = (folder / "here").string();
  const std::string gone = (folder / "gone").string();
  auto at = [&](const char* rel) { return (folder / rel).string(); };
  struct Case {
    std::string name;
    std::vector<aria2::FileInfo> files;
    // "no" is an ordinary answer, meaning some selected file is not there yet. Something other
    // than a regular file in the way is an error instead, naming the path relative to the folder.
    std::string want;  // "yes", "no", or the start of the error
  } cases[] = {
      {"all in place", {{1, here, 1, true}}, "yes"},
      {"a selected file missing", {{1, here, 1, true}, {2, gone, 1, true}}, "no"},
      {"missing but not selected", {{1, here, 1, true}, {2, gone, 1, false}}, "yes"},
      {"refused path is not checked", {{1, "", 1, true}, {2, here, 1, true}}, "yes"},
      {"a folder where the file goes", {{1, at("dir"), 1, true}}, "torrent: dir não é"},
      {"a link to a file outside",
       {{1, here, 1, true}, {2, at("link"), 1, true}},
       "torrent: link não é"},
      {"a linked folder on the way",
       {{1, at("linked/secret"), 1, true}},
       "torrent: linked/secret não é"},
      {"a file where a folder goes", {{1, at("here/x"), 1, true}}, "torrent: here/x não é"},
  };
  // A "yes" case leaves `here` at 0644, so each round sets it back to 0600 first; otherwise the
  // mode checks would depend on the order of the cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(here.c_str(), 0600);
    auto got = FilesPromoted(folder.string(), c.files);
    if (c.want == "yes" || c.want == "no") {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want == "yes");
      // Modes change only when the answer is yes. With one file present and another missing, the
      // present one must stay at 0600.
      EXPECT_EQ(moxel::testing::FileMode(here), c.want == "yes" ? 0644 : 0600);
      EXPECT_TRUE(NoLinkOnTheWay(folder.string(), c.files).has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
      EXPECT_THAT(got.error().Text(), EndsWith("não é um arquivo comum"));
      EXPECT_FALSE(NoLinkOnTheWay(folder.string(), c.files).has_value());
      // In the case of the link to a file outside, `here` comes first in the list and is fine, and
      // the link comes second. Its mode can only be unchanged if every file is checked before the
      // first chmod.
      EXPECT_EQ(moxel::testing::FileMode(here), 0600) << "a mode changed before a failure";
    }
    // chmod follows links, so a change of mode on this file would mean that a path through one of
    // the links had been accepted.
    EXPECT_EQ(moxel::testing::FileMode(tmp / "elsewhere/secret"), 0600);
  }
  // Paths not there yet are no obstacle before the download.
  EXPECT_TRUE(NoLinkOnTheWay(folder.string(), {{1, at("new/a.bin"), 1, true}}).has_value());
}

// ---------------------------------------------------------------------------------------------
// The client's settings and address filter

// Brings up the loopback interface of a fresh network namespace.
bool LoopbackUp() {
  // The socket carries no traffic; the interface ioctls just need a descriptor to act on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  // The request was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting them back adds IFF_UP without clearing the
  // others. If the read fails, the write is skipped and the descriptor is still closed.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

bool Blocked(const lt::ip_filter& filter, const char* address) {
  // The filter returns a set of flag bits, so the blocked bit is masked out rather than the value
  // compared. make_address throws on text that is no address, so a typo in a test's list shows up
  // as a failure.
  return (filter.access(lt::make_address(address)) & lt::ip_filter::blocked) != 0;
}

TEST(BtClientTest, DefaultsKeepTheRouterAndTheLanOutAndTheMachineUnreachable) {
  // The defaults switch DHT on: the client runs in a network namespace of its own holding only
  // loopback, so its DHT can reach nothing beyond this machine. The threads libtorrent starts
  // from this thread on belong to it.
  if (::unshare(CLONE_NEWNET) != 0) {
    // Creating a network namespace needs privileges, so an ordinary user's run skips this test
    // instead of failing it.
    GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno) << " (needs root)";
  }
  // Loopback starts out down in a new namespace, and the clients below need it to have an
  // interface to listen on.
  ASSERT_TRUE(LoopbackUp());
  moxel::testing::TempDir tmp;
  Options defaults;
  defaults.Dir = tmp.path().string();
  auto client = BtClient::New(defaults);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  lt::session& session = (*client)->impl().session;
  const lt::settings_pack settings = session.get_settings();
  // UPnP and NAT-PMP would ask the router to open ports, and local service discovery would
  // announce torrents to the local network. DHT stays on, since magnets without trackers find
  // their peers through it.
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_upnp));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_natpmp));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_lsd));
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::enable_dht));
  // This and the cutoff below go together: files are written with plain writes, and no realistic
  // file size is large enough to be memory mapped.
  EXPECT_EQ(settings.get_int(lt::settings_pack::disk_write_mode), lt::settings_pack::always_pwrite);
  EXPECT_EQ(settings.get_int(lt::settings_pack::mmap_file_size_cutoff), INT_MAX);
  // Memory that does not follow a fast peer: a fixed socket receive buffer, and one disk thread.
  EXPECT_EQ(settings.get_int(lt::settings_pack::recv_socket_buffer_size), 512 << 10);
  EXPECT_EQ(settings.get_int(lt::settings_pack::aio_threads), 1);
  // Peers connected to within a tenth of a second of a torrent's add, not half a second.
  EXPECT_EQ(settings.get_int(lt::settings_pack::tick_interval), 100);
  // The library's own guards stay as they come.
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::apply_ip_filter_to_trackers));
  // Together with the tracker filter above, these are defaults of the library that the client must
  // not switch off when it builds its own settings.
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::ssrf_mitigation));
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::validate_https_trackers));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::allow_idna));

  const lt::ip_filter filter = session.get_ip_filter();
  // Loopback, link-local, unspecified and multicast addresses, in both families: none of them is a
  // peer out on the network.
  for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "169.254.169.254", "fe80::1",
                              "0.0.0.0", "::", "224.0.0.1", "239.255.255.250", "ff02::1"}) {
    EXPECT_TRUE(Blocked(filter, address)) << address;
  }
  // Private network addresses stay reachable, so a peer on the same network can still be used;
  // keeping the LAN out refers to discovery and port mapping, not to this filter. The last IPv6
  // entry lies just past the link-local block and catches a range that is one step too wide.
  for (const char* address :
       {"10.0.0.2", "192.168.1.10", "172.16.0.1", "8.8.8.8", "2001:db8::1", "fec0::1"}) {
    EXPECT_FALSE(Blocked(filter, address)) << address;
  }

  // allow_loopback lifts the loopback entries and nothing else.
  Options loopback = defaults;
  // The first client is still running, so this one asks for port 0 and gets whichever port is
  // free. With DHT off it also needs no other node.
  loopback.BitTorrent.dht = false;
  loopback.BitTorrent.allow_loopback = true;
  loopback.BitTorrent.listen_interfaces = "127.0.0.1:0";
  auto open = BtClient::New(loopback);
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  const lt::ip_filter lifted = (*open)->impl().session.get_ip_filter();
  // The last entry is loopback written as an IPv4-mapped IPv6 address. The IPv6 side of the filter
  // has to be lifted for it separately.
  for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(Blocked(lifted, address)) << address;
  }
  // Mostly neighbours of what was lifted: the addresses just before and after the IPv4 loopback
  // range, the same two in mapped form, and those on either side of the IPv6 loopback address. A
  // range off by one shows here.
  for (const char* address :
       {"126.255.255.255", "128.0.0.0", "::2", "169.254.169.254", "fe80::1", "0.0.0.0",
        "::", "224.0.0.1", "ff02::1", "10.0.0.2", "192.168.1.10", "8.8.8.8", "fe7f::1", "fec0::1",
        "::ffff:169.254.1.1", "::ffff:126.255.255.255", "::ffff:128.0.0.0"}) {
    // Compared with the default filter instead of a fixed answer, so the list can mix blocked and
    // open addresses.
    EXPECT_EQ(Blocked(lifted, address), Blocked(filter, address)) << address;
  }
}

// ---------------------------------------------------------------------------------------------
// The engine

TEST_F(BtTest, AddTorrentListsFilesOfAPausedJob) {
  // The total covers chosen files only: with "1,3" it is 1,000 + 4,000 = 5,000, without the 2,000
  // of the middle file. Files are numbered from 1, so "0" chooses none and gives a total of 0, yet
  // a paused job is still accepted.
  struct Case {
    std::string name;
    std::vector<TorrentFileSpec> files;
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
    const Fixture t = Make(c.files);
    // The torrent travels as base64 text while options stay plain strings, the form in which the
    // engine also keeps them. The pause option keeps the run from starting, so what is checked
    // below comes from the add alone.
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
      // The index is the number that select-file uses, one more than the position in the list.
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
  // A job added from torrent bytes is still recorded under a magnet address, so the way back to
  // the full torrent is the moxel-torrent option checked below.
  EXPECT_THAT(rec["uri"].get<std::string>(), StartsWith("magnet:?xt=urn:btih:"));
  EXPECT_TRUE(rec["opts"].contains("follow-torrent"));
  // The metadata-only request is dropped for a job that already has its metadata; if it were kept,
  // a later run could stop without downloading. An option with no such effect, like
  // follow-torrent, is kept as given.
  EXPECT_FALSE(rec["opts"].contains("bt-metadata-only"));
  // The folder is taken from the same record, so the check holds whichever of the three jobs is
  // saved first.
  EXPECT_EQ(fs::path(rec["opts"]["moxel-torrent"].get<std::string>()).parent_path(), folder);
}

// Names a sender may put into a torrent, each one component of a file's path.
const std::vector<std::string> kHostileComponents = {"..",     "../evil",       "a\\b", ".hidden",
                                                     "x\x01y", "\u202Egpj.exe", "ok"};

// The hostile-names torrent: one file per component above, under a hidden top folder.
Fixture Hostile() {
  MakeTorrentOptions options;
  options.raw_name = ".Pack";
  std::vector<TorrentFileSpec> files;
  // The content is listed under a harmless path while raw_paths puts the hostile one into the
  // torrent: entry 0 is written as ".." followed by "f0.bin". Sizes and seeds differ per entry, so
  // no two files are alike.
  for (size_t i = 0; i < kHostileComponents.size(); ++i) {
    files.push_back({fmt::format("Pack/f{}.bin", i), Content(20'000 + i * 1'000, 10 + i)});
    options.raw_paths[i] = {kHostileComponents[i], fmt::format("f{}.bin", i)};
  }
  // One name alone, as the last element.
  files.push_back({"Pack/last.bin", Content(5'000, 30)});
  // Taken after the push, so size() - 1 is the index of the file just added: 7, after the seven
  // components above.
  options.raw_paths[files.size() - 1] = {"..", ".."};
  return Make(std::move(files), options);
}

// Every path strictly inside the folder, with no ".." and no hidden component.
void ExpectPlainPathsInside(const fs::path& folder, const std::vector<aria2::FileInfo>& files) {
  for (const auto& f : files) {
    SCOPED_TRACE(f.Path);
    // An empty path marks a file the engine refuses to place, which is a valid outcome for a
    // hostile name.
    if (f.Path.empty()) continue;
    EXPECT_TRUE(IsInside(folder, f.Path));
    // A path equal to its normal form has no "..", "." or doubled separator left in it.
    EXPECT_EQ(fs::path(f.Path).lexically_normal().string(), f.Path);
    // Only the part below the folder is checked for leading dots, since the folder's own path is
    // the test's choice and not the sender's.
    for (const auto& part : fs::path(f.Path).lexically_relative(folder)) {
      EXPECT_FALSE(part.string().starts_with('.')) << part;
    }
  }
}

// Checks how names in a torrent become paths under the job's folder, first with exact expectations
// for ordinary torrents, then with general rules for the hostile one, whose exact names are left
// open.
TEST_F(BtTest, FilesAreLaidOutByTheProgramsRule) {
  // A torrent named "-" gets no top folder: its files land directly in the job's folder, though
  // the reported name stays "-".
  MakeTorrentOptions unnamed;
  unnamed.name = "-";
  MakeTorrentOptions linked;
  linked.symlinks = {{"Pack/link.bin", "a.bin"}};
  // Both entries end up wanting the same name once the leading dot is removed from the first. The
  // first keeps "a.bin" and the second becomes "a (2).bin", with the number before the extension.
  MakeTorrentOptions colliding;
  colliding.raw_paths = {{0, {".a.bin"}}, {1, {"a.bin"}}};
  struct Case {
    std::string name;
    Fixture torrent;
    std::string top;  // BittorrentInfo.Name
    // Index in the info's list → path relative to the folder.
    std::vector<std::pair<int, std::string>> want;
  } cases[] = {
      {"single file", Make({{"Zelda.iso", Content(30'000, 5)}}), "Zelda.iso", {{1, "Zelda.iso"}}},
      {"a pack",
       Make({{"Pack/a.bin", Content(1'000, 1)}, {"Pack/sub/b.cue", Content(2'000, 2)}}),
       "Pack",
       {{1, "Pack/a.bin"}, {2, "Pack/sub/b.cue"}}},
      {"named -",
       Make({{"a.bin", Content(1'000, 1)}, {"b.bin", Content(2'000, 2)}}, unnamed),
       "-",
       {{1, "a.bin"}, {2, "b.bin"}}},
      {"collision",
       Make({{"Pack/x.bin", Content(1'000, 1)}, {"Pack/y.bin", Content(2'000, 2)}}, colliding),
       "Pack",
       {{1, "Pack/a.bin"}, {2, "Pack/a (2).bin"}}},
      {"hybrid", HybridPack(), "Pack", {{1, "Pack/a.bin"}, {3, "Pack/b.bin"}, {5, "Pack/c.bin"}}},
      {"symbolic link entry",
       Make({{"Pack/a.bin", Content(1'000, 1)}, {"Pack/b.bin", Content(2'000, 2)}}, linked),
       "Pack",
       {{1, "Pack/a.bin"}, {2, "Pack/b.bin"}}},
  };
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp_ / fmt::format("folder{}", n++);
    auto gid = e->AddTorrent(kCtx, EncodeBase64(c.torrent.bytes),
                             {{"pause", "true"}, {"dir", folder.string()}});
    ASSERT_TRUE(gid.has_value()) << gid.error().Text();
    const auto st = e->TellStatus(kCtx, *gid);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->BittorrentInfo.has_value());
    EXPECT_EQ(st->BittorrentInfo->Name, c.top);
    // Index and path are compared as pairs because the indexes may have gaps: in the hybrid
    // torrent the padding entries take 2 and 4 and are left out, so the real files keep 1, 3 and
    // 5.
    std::vector<std::pair<int, std::string>> got;
    int64_t total = 0;
    for (const auto& f : st->Files) {
      got.emplace_back(f.Index, fs::path(f.Path).lexically_relative(folder).string());
      EXPECT_TRUE(f.Selected);
      total += f.Length;
    }
    EXPECT_THAT(got, ElementsAreArray(c.want));
    // Without select-file every listed file is chosen, so the total must be the plain sum.
    EXPECT_EQ(st->TotalLength, total);
  }

  const fs::path folder = tmp_ / "hostile";
  const Fixture hostile = Hostile();
  auto gid = e->AddTorrent(kCtx, EncodeBase64(hostile.bytes),
                           {{"pause", "true"}, {"dir", folder.string()}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  const auto st = e->TellStatus(kCtx, *gid);
  // Refused files still take their place in the list, so its length matches the torrent's and the
  // numbers used by select-file do not shift.
  ASSERT_EQ(st->Files.size(), hostile.files.size());
  EXPECT_EQ(st->BittorrentInfo->Name, "Pack");
  ExpectPlainPathsInside(folder, st->Files);
  // Cleaning names can make different ones equal, and two files on one path would overwrite each
  // other. Empty paths are left out because several files may have one.
  std::set<std::string> distinct;
  for (const auto& f : st->Files) {
    if (!f.Path.empty()) {
      EXPECT_TRUE(distinct.insert(f.Path).second) << f.Path;
    }
  }
}

TEST_F(BtTest, MagnetTheClientRefusesFailsTheRun) {
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  // The hash is far too short, but adding an address does not parse it. The job is accepted and
  // the refusal comes later, as the run's error.
  auto gid = e->AddURI(kCtx, "magnet:?xt=urn:btih:abc", {});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "error");
  EXPECT_THAT(st.ErrorMessage, StartsWith("magnet inválido: "));
  EXPECT_TRUE(st.IsTorrent);
}

TEST_F(BtTest, AddTorrentRefusesWhatDoesNotRead) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  // Each case gets one step further than the one before: undecodable text, decoded bytes that are
  // no bencode, a valid dictionary with no info in it, and a real torrent cut in half. The last is
  // cut before encoding, so its base64 is still valid.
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
  // A refusal must leave nothing behind: the folder is not created and no job is queued.
  EXPECT_FALSE(fs::exists(tmp_ / "folder"));
  EXPECT_TRUE(e->TellWaiting(kCtx, 0, -1)->empty());
}

TEST_F(BtTest, SameTorrentIsRefusedWhileQueued) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto first = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  ASSERT_TRUE(first.has_value());
  const std::string saved = (fs::path(Opts().Dir) / (t.info_hash + ".torrent")).string();
  // Deleting the saved file makes a write by the refused add visible; otherwise the old file would
  // hide it.
  fs::remove(saved);

  auto again = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "esse torrent já está na fila");
  EXPECT_FALSE(fs::exists(saved)) << "a refused torrent wrote its file";

  // Removing the job frees its hash, so the same torrent is taken again under a new gid and its
  // file is written anew.
  ASSERT_TRUE(e->Remove(kCtx, *first).has_value());
  auto later = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_NE(*later, *first);
  EXPECT_TRUE(fs::exists(saved));
}

TEST_F(BtTest, ClosedEngineTakesNoTorrent) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  // The closed engine object still answers calls, with an error instead of a job.
  ASSERT_TRUE(e->Close().has_value());
  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {});
  ASSERT_FALSE(gid.has_value());
  EXPECT_EQ(gid.error().Text(), "nativedl: motor fechado");
}

TEST_F(BtTest, SessionBringsTheTorrentPartBack) {
  const Fixture t = Make({{"Pack/a.bin", Content(1'000, 1)}, {"Pack/b.bin", Content(3'000, 2)}});
  aria2::DownloadStatus before;
  std::string gid;
  {
    auto e = Start(Opts());
    ASSERT_NE(e, nullptr);
    gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}, {"select-file", "2"}})
              .value_or("");
    // Copied before closing, as the reference for what the second engine must rebuild from disk.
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
  // Only b.bin was chosen, so 3,000 and not 4,000 shows that the selection came back along with
  // the file list.
  EXPECT_EQ(after->TotalLength, 3'000);
  ASSERT_EQ(after->Files.size(), before.Files.size());
  for (size_t i = 0; i < before.Files.size(); ++i) {
    EXPECT_EQ(after->Files[i].Path, before.Files[i].Path);
    EXPECT_EQ(after->Files[i].Selected, before.Files[i].Selected);
    EXPECT_EQ(after->Files[i].Length, before.Files[i].Length);
  }
}

TEST_F(BtTest, RunFailsWithoutItsSavedFile) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  std::string gid;
  {
    auto e = Start(Opts());
    ASSERT_NE(e, nullptr);
    gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}}).value_or("");
    ASSERT_TRUE(e->Close().has_value());
  }
  // remove returns true only if something was deleted, so this also proves that the file had been
  // saved under its hash.
  ASSERT_TRUE(fs::remove(fs::path(Opts().Dir) / (t.info_hash + ".torrent")));
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  // The job comes back paused and does not miss the file until a run starts and needs it.
  ASSERT_TRUE(e->Unpause(kCtx, gid).has_value());
  const auto st = Wait(*e, gid, "error");
  EXPECT_THAT(st.ErrorMessage, StartsWith("torrent: o arquivo .torrent sumiu: "));
}

TEST_F(BtTest, NoFileChosenFailsTheRun) {
  const Fixture t = Make({{"Pack/a.bin", Content(1'000, 1)}, {"Pack/b.bin", Content(3'000, 2)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  // The same empty selection is accepted for a paused job in AddTorrentListsFilesOfAPausedJob; it
  // is the run that refuses to go on with nothing to fetch.
  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"select-file", "0"}});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "error");
  EXPECT_EQ(st.ErrorMessage, "torrent: nenhum arquivo escolhido");
}

TEST_F(BtTest, MagnetWithoutPeersTimesOut) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  Options o = Opts();
  // Short enough to keep the test quick; with nobody to send the metadata, the wait can only end
  // through this limit.
  o.BitTorrent.metadata_timeout = std::chrono::milliseconds(300);
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);
  auto gid = e->AddURI(kCtx, t.magnet, {{"bt-metadata-only", "true"}});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "error");
  EXPECT_EQ(st.ErrorMessage, kNoSeeders);
  EXPECT_TRUE(st.IsTorrent);
  // The file list comes from the metadata, which never arrived, so the job knows it is a torrent
  // but not what is in it.
  EXPECT_TRUE(st.Files.empty());
}

TEST_F(BtTest, ClientThatCannotListenFailsEveryTorrentJob) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  Options o = Opts();
  // A documentation address no interface of this machine holds.
  o.BitTorrent.listen_interfaces = "192.0.2.1:0";
  auto e = Start(std::move(o));
  // The engine itself starts although the client cannot listen, so only torrent jobs fail.
  ASSERT_NE(e, nullptr);
  auto a = e->AddURI(kCtx, t.magnet, {});
  ASSERT_TRUE(a.has_value());
  const auto first = Wait(*e, *a, "error");
  EXPECT_THAT(first.ErrorMessage, StartsWith("torrent: não deu para abrir a porta de conexão: "));
  auto b = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {});
  ASSERT_TRUE(b.has_value());
  // The second job comes in as a torrent and not as a magnet, yet must report the very same text:
  // both kinds of job run into the one listening failure.
  EXPECT_EQ(Wait(*e, *b, "error").ErrorMessage, first.ErrorMessage);
}

TEST_F(BtTest, PauseAndRemoveEndAMetadataWait) {
  const Fixture t = Make({{"Zelda.iso", Content(20'000, 1)}});
  auto e = Start(Opts());
  ASSERT_NE(e, nullptr);
  auto gid = e->AddURI(kCtx, t.magnet, {});
  ASSERT_TRUE(gid.has_value());
  // Each round adds the torrent to the client again after the previous run dropped it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Waiting for "active" makes sure that the pause interrupts a run that has begun, not a job
    // still waiting its turn.
    Wait(*e, *gid, "active");
    ASSERT_TRUE(e->Pause(kCtx, *gid).has_value());
    // Read without waiting: the new status must be visible as soon as Pause returns.
    EXPECT_EQ(e->TellStatus(kCtx, *gid)->Status, "paused");
    ASSERT_TRUE(e->Unpause(kCtx, *gid).has_value());
  }
  Wait(*e, *gid, "active");
  ASSERT_TRUE(e->Remove(kCtx, *gid).has_value());
  EXPECT_EQ(e->TellStatus(kCtx, *gid)->Status, "removed");
  // A run ended by its user is not a failed run, so the interrupted wait must leave no error
  // message.
  EXPECT_EQ(e->TellStatus(kCtx, *gid)->ErrorMessage, "");
}

// ---------------------------------------------------------------------------------------------
// Real transfers from a seeder on loopback

TEST_F(BtTest, DownloadsTheChosenFileFromAPeer) {
  BtSeeder seeder;
  const Fixture t = Pack();
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  Options o = Opts();
  // Naming the peer directly lets the transfer start without a tracker or DHT having to find it.
  o.BitTorrent.peers = {seeder.Address()};
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);

  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"select-file", "2"}});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  const auto st = Wait(*e, *gid, "complete");
  EXPECT_EQ(st.TotalLength, 50'000);
  // Both lengths count the chosen file alone, so the job completes although the 40,000 bytes of
  // the other file are not all there.
  EXPECT_EQ(st.CompletedLength, 50'000);
  ASSERT_EQ(st.Files.size(), 2u);
  const fs::path dir = Opts().Dir;
  EXPECT_EQ(st.Files[1].Path, (dir / "Pack/sub/b.bin").string());
  EXPECT_EQ(ReadBytes(st.Files[1].Path), Content(50'000, 2));
  // The final mode 0644 is the one FilesPromoted sets, so the finished file is readable by other
  // users too.
  EXPECT_EQ(moxel::testing::FileMode(st.Files[1].Path), 0644);
  // The file left out is never fully fetched.
  EXPECT_NE(ReadBytes(st.Files[0].Path), Content(40'000, 1));

  // Once the job is over the same torrent may be queued again.
  auto again = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {{"pause", "true"}});
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(BtTest, HybridTorrentCompletesWithoutItsPadding) {
  BtSeeder seeder;
  const Fixture t = HybridPack();
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  Options o = Opts();
  o.BitTorrent.peers = {seeder.Address()};
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);

  auto gid = e->AddTorrent(kCtx, EncodeBase64(t.bytes), {});
  ASSERT_TRUE(gid.has_value()) << gid.error().Text();
  const auto st = Wait(*e, *gid, "complete");
  // The sum of the three real files. Padding counted in either length would make it larger, and a
  // job waiting for padding might never complete.
  EXPECT_EQ(st.TotalLength, 55'000);
  EXPECT_EQ(st.CompletedLength, 55'000);
  std::vector<std::string> real;
  for (const auto& f : st.Files) {
    EXPECT_TRUE(f.Selected);
    ASSERT_FALSE(f.Path.empty()) << "a padding entry is listed";
    real.push_back(fs::path(f.Path).filename().string());
  }
  EXPECT_THAT(real, ElementsAre("a.bin", "b.bin", "c.bin"));
  for (size_t i = 0; i < t.files.size(); ++i) {
    // Compares every real file byte for byte, which also catches data written at an offset shifted
    // by the padding.
    EXPECT_EQ(ReadBytes(fs::path(Opts().Dir) / t.files[i].path), t.files[i].content);
  }
  // ElementsAre with no arguments matches only an empty list.
  EXPECT_THAT(PartFiles(Opts().Dir), ElementsAre());
}

TEST_F(BtTest, MetadataOnlyMagnetSavesTheTorrent) {
  BtSeeder seeder;
  const Fixture t = Pack();
  ASSERT_TRUE(seeder.Seed(t.bytes, t.files).has_value());
  Options o = Opts();
  o.BitTorrent.peers = {seeder.Address()};
  auto e = Start(std::move(o));
  ASSERT_NE(e, nullptr);

  const fs::path folder = tmp_ / "meta";
  auto gid = e->AddURI(kCtx, t.magnet, {{"bt-metadata-only", "true"}, {"dir", folder.string()}});
  ASSERT_TRUE(gid.has_value());
  const auto st = Wait(*e, *gid, "complete");
  // The job ends with the file list known and every file marked as chosen, yet both lengths are 0,
  // as it was never going to fetch their content.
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
  // Reads the bytes back through the engine's own parser: the hash must survive the trip from the
  // peer to the saved file.
  auto facts = ReadTorrent(saved, folder.string());
  ASSERT_TRUE(facts.has_value()) << facts.error().Text();
  EXPECT_EQ(facts->info_hash, t.info_hash);
  // The same hash is accepted because the metadata job is over. No dir is given, so this download
  // goes to the engine's default folder and not to the one of the metadata job.
  auto next = e->AddTorrent(kCtx, EncodeBase64(saved), {{"select-file", "1"}});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  const auto done = Wait(*e, *next, "complete");
  EXPECT_EQ(ReadBytes(Opts().Dir + "/Pack/a.bin"), Content(40'000, 1));
  // Only the first file was chosen, so the count stops at its 40,000 bytes.
  EXPECT_EQ(done.CompletedLength, 40'000);
}

}  // namespace
}  // namespace moxel::nativedl
