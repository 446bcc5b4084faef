/*
 * Exercises parsing and saving of .torrent files with torrents generated on the spot, in a
 * temporary folder. Good inputs are checked against a hash taken from a test helper and against
 * the bytes and modes on disk. Bad inputs must fail alike in ReadTorrent and SaveMeta and leave
 * the folder empty. Path building is tested apart, without touching the disk.
 */
#include "torrent/metainfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include "testing/file_helpers.h"
#include "testing/make_torrent.h"
#include "testing/temp_dir.h"

namespace moxel::torrent {
namespace {

using moxel::testing::MakeTorrent;
using moxel::testing::ReadBytes;
using moxel::testing::TempDirTest;
using moxel::testing::TorrentFileSpec;
using moxel::testing::V1InfoHash;
using moxel::testing::WriteBytes;

// Gives well-formed bencoding of any structure, so a case can be wrong in its content alone.
std::string Bencode(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// Lists every entry, not only .torrent files, so a leftover temporary file shows up too. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> TorrentFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class MetainfoTest : public TempDirTest {};

TEST_F(MetainfoTest, SaveMetaKeepsTheBytesUnderTheirV1InfoHash) {
  struct Case {
    const char* what;
    std::vector<TorrentFileSpec> files;
    std::vector<std::string> want_paths;
  };
  const std::string big(40 * 1024 + 7, 'x');  // spans several pieces
  // The last case has no common top folder, so its paths are expected under "files"; its empty
  // c.txt also checks that a file of size 0 keeps its place in the list.
  const Case cases[] = {
      {"one top folder",
       {{"Game/a.bin", "alpha"}, {"Game/sub/b.cue", big}},
       {"Game/a.bin", "Game/sub/b.cue"}},
      {"single file", {{"solo.iso", "iso bytes"}}, {"solo.iso"}},
      {"different top folders go under the name",
       {{"X/a.bin", "1"}, {"Y/b.bin", "22"}, {"c.txt", ""}},
       {"files/X/a.bin", "files/Y/b.bin", "files/c.txt"}},
  };
  // Gives each case its own folder, case0/temp, case1/temp and so on, so the listing below can
  // demand exactly one file.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = MakeTorrent(c.files);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    // Comes from the helper rather than ReadTorrent, so the code under test is not compared with
    // itself.
    auto independent = V1InfoHash(*bytes);
    ASSERT_TRUE(independent) << independent.error().Text();

    // A folder that does not exist yet, two levels deep.
    const auto folder = tmp_ / ("case" + std::to_string(n++)) / "temp";
    auto hash = SaveMeta(folder, *bytes);
    ASSERT_TRUE(hash) << hash.error().Text();
    EXPECT_EQ(*hash, *independent);
    EXPECT_EQ(ReadBytes(MetaPath(folder, *hash)), *bytes);
    EXPECT_EQ(moxel::testing::FileMode(MetaPath(folder, *hash)), 0644);
    EXPECT_EQ(moxel::testing::FileMode(folder), 0755);
    // An exact match also shows that the atomic write left no temporary file behind.
    EXPECT_EQ(TorrentFiles(folder), std::vector<std::string>{*hash + ".torrent"});

    auto meta = ReadTorrent(*bytes);
    ASSERT_TRUE(meta) << meta.error().Text();
    EXPECT_EQ(meta->info_hash, *independent);
    EXPECT_EQ(meta->paths, c.want_paths);
    std::vector<int64_t> want_sizes;
    for (const auto& f : c.files) want_sizes.push_back(static_cast<int64_t>(f.content.size()));
    EXPECT_EQ(meta->sizes, want_sizes);
  }
}

TEST_F(MetainfoTest, SaveMetaReplacesAnOlderCopy) {
  auto bytes = MakeTorrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "beta"}});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto hash = V1InfoHash(*bytes);
  ASSERT_TRUE(hash);
  // Both content and mode differ from what SaveMeta writes, so the checks below fail if the old
  // file, or just its 0600 mode, survives.
  WriteBytes(MetaPath(tmp_.path(), *hash), "stale half-written copy", 0600);

  auto saved = SaveMeta(tmp_.path(), *bytes);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(ReadBytes(MetaPath(tmp_.path(), *hash)), *bytes);
  EXPECT_EQ(moxel::testing::FileMode(MetaPath(tmp_.path(), *hash)), 0644);
}

TEST_F(MetainfoTest, InvalidBytesAreRefusedAndNothingIsWritten) {
  auto good = MakeTorrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "beta"}});
  ASSERT_TRUE(good) << good.error().Text();

  lt::entry deep = lt::entry::list_type{};
  // Wrapping the empty list 500 times gives 501 levels against a decode limit of 100, while the
  // bytes remain valid bencoding of about a kilobyte.
  for (int i = 0; i < 500; ++i) deep = lt::entry::list_type{deep};
  lt::entry no_info = lt::entry::dictionary_type{};
  no_info["announce"] = "http://tracker.test/announce";
  lt::entry bad_info = lt::entry::dictionary_type{};
  bad_info["info"] = lt::entry::dictionary_type{};
  std::string oversized = *good;
  // The cap's worth of spaces comes on top of the torrent itself, so the total is over the limit
  // whatever the torrent's size.
  oversized.append(kMaxTorrentBytes, ' ');

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"plain text", "this is not a torrent"},
      {"truncated", good->substr(0, good->size() / 2)},
      {"nested past the depth limit", Bencode(deep)},
      {"a list, not a dictionary", Bencode(lt::entry::list_type{lt::entry("x")})},
      {"no info dictionary", Bencode(no_info)},
      {"empty info dictionary", Bencode(bad_info)},
      {"larger than the upload cap", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = ReadTorrent(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Text().starts_with("arquivo .torrent inválido: "))
        << read.error().Text();
    // Something must follow the prefix, so that the user also learns the cause.
    EXPECT_GT(read.error().Text().size(), std::string("arquivo .torrent inválido: ").size());

    auto saved = SaveMeta(tmp_.path(), c.bytes);
    ASSERT_FALSE(saved);
    // Equal texts show that SaveMeta passes the parse error on unchanged.
    EXPECT_EQ(saved.error().Text(), read.error().Text());
    // Checked after each case in the same folder, so the trace names the case that left a file
    // behind.
    EXPECT_TRUE(TorrentFiles(tmp_.path()).empty());
  }
}

TEST_F(MetainfoTest, SaveMetaReportsAFolderItCannotMake) {
  auto bytes = MakeTorrent({{"Game/a.bin", "alpha"}, {"Game/b.bin", "beta"}});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // A regular file in the middle of the path makes creating the folder fail even for root, which
  // permission bits would not stop.
  WriteBytes(tmp_ / "plain-file", "x");
  auto saved = SaveMeta(tmp_ / "plain-file" / "temp", *bytes);
  ASSERT_FALSE(saved);
  // The torrent is valid, so the error must come from the folder step and must not blame the file.
  EXPECT_FALSE(saved.error().Text().starts_with("arquivo .torrent inválido"))
      << saved.error().Text();
}

TEST(MetaPathTest, JoinsTheLowerCasedHash) {
  // Covers a trailing slash, which must not be doubled, and a relative folder, which must stay
  // relative. The short hashes show that the length is not checked.
  const struct {
    std::string folder, hash, want;
  } cases[] = {
      {"/tmp/t", "ABCDEF0123456789ABCDEF0123456789ABCDEF01",
       "/tmp/t/abcdef0123456789abcdef0123456789abcdef01.torrent"},
      {"/tmp/t/", "00ff", "/tmp/t/00ff.torrent"},
      {"rel", "Aa", "rel/aa.torrent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(MetaPath(c.folder, c.hash).string(), c.want);
  }
}

}  // namespace
}  // namespace moxel::torrent
