/*
 * Checks the parts of the engine contract that need no engine: the windowing of lists, the set of
 * finished states, the header option text and the starting values of the records. Most tests are
 * tables whose rows carry a name, which SCOPED_TRACE prints when a row fails.
 */
#include "aria2/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel::aria2 {
namespace {

TEST(WindowTest, Table) {
  const std::vector<int> list = {10, 11, 12, 13, 14};
  struct Case {
    const char* name;
    int offset;
    int count;
    std::vector<int> want;
  };
  // The row with the int limit guards the order of the arithmetic: Window first cuts the count
  // down to the 4 entries left after offset 1, so it never adds the offset to a huge count.
  const Case cases[] = {
      {"whole list", 0, 5, {10, 11, 12, 13, 14}},
      {"middle", 1, 2, {11, 12}},
      {"negative offset counts as 0", -3, 2, {10, 11}},
      {"offset at the end", 5, 2, {}},
      {"offset past the end", 9, -1, {}},
      {"count -1 gives the rest", 2, -1, {12, 13, 14}},
      {"any negative count gives the rest", 3, -100, {13, 14}},
      {"count larger than what is left", 3, 100, {13, 14}},
      {"count at the int limit", 1, 2147483647, {11, 12, 13, 14}},
      {"count 0", 1, 0, {}},
      {"last entry", 4, 1, {14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Window(list, c.offset, c.count), c.want);
  }
  // With an empty list both the start and the number taken come out as 0, whatever the arguments.
  EXPECT_TRUE(Window(std::vector<int>{}, 0, -1).empty());
  EXPECT_TRUE(Window(std::vector<int>{}, -1, 3).empty());
}

TEST(WindowTest, KeepsWholeRecordsInOrder) {
  std::vector<DownloadStatus> jobs(4);
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Fifteen zeros and one digit give the 16 characters of a GID.
    jobs[i].GID = std::string(15, '0') + std::to_string(i);
    jobs[i].Status = kStateWaiting;
    jobs[i].Files.push_back({1, "/tmp/f" + std::to_string(i), 7, true});
  }
  jobs[2].BittorrentInfo = BittorrentInfo{"name"};

  // Window takes its list by value. Here it starts at 1 and takes 2, so it cuts the tail from
  // index 3 and then the first entry, leaving jobs 1 and 2.
  std::vector<DownloadStatus> got = Window(jobs, 1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].GID, "0000000000000001");
  EXPECT_EQ(got[1].GID, "0000000000000002");
  ASSERT_EQ(got[1].Files.size(), 1u);
  EXPECT_EQ(got[1].Files[0].Path, "/tmp/f2");
  ASSERT_TRUE(got[1].BittorrentInfo.has_value());
  EXPECT_EQ(got[1].BittorrentInfo->Name, "name");
  // The caller's list is its own: windowing a copy leaves it whole.
  EXPECT_EQ(jobs.size(), 4u);
}

TEST(StateTest, OnlyCompleteErrorAndRemovedAreFinished) {
  struct Case {
    std::string_view state;
    bool finished;
  };
  // The last rows show that the match is exact: neither another letter case nor a longer word
  // counts.
  const Case cases[] = {
      {kStateWaiting, false}, {kStateActive, false}, {kStatePaused, false}, {kStateComplete, true},
      {kStateError, true},    {kStateRemoved, true}, {"", false},           {"Complete", false},
      {"completed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    EXPECT_EQ(IsFinishedState(c.state), c.finished);
  }
}

// A bad header is dropped whole, not repaired, and the others stay. A colon is refused only in
// names, since the first one on a line ends the name.
TEST(HeaderOptionTest, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"one header, no trailing line feed", {{"Cookie", "a=1; b=2"}}, "Cookie: a=1; b=2"},
      {"sorted by name",
       {{"User-Agent", "x/1"}, {"Cookie", "c"}, {"Referer", "https://e.test/"}},
       "Cookie: c\nReferer: https://e.test/\nUser-Agent: x/1"},
      {"value may hold ':' and blanks", {{"Referer", "http://h:8/ a"}}, "Referer: http://h:8/ a"},
      {"empty value kept", {{"X-Empty", ""}}, "X-Empty: "},
      {"name with CR dropped", {{"A\rB", "v"}, {"Ok", "1"}}, "Ok: 1"},
      {"name with LF dropped", {{"A\nCookie", "v"}, {"Ok", "1"}}, "Ok: 1"},
      {"name with ':' dropped", {{"Cookie: x", "v"}, {"Ok", "1"}}, "Ok: 1"},
      {"empty name dropped", {{"", "v"}, {"Ok", "1"}}, "Ok: 1"},
      {"value with CR dropped", {{"Cookie", "a\r"}, {"Ok", "1"}}, "Ok: 1"},
      {"value with LF smuggling a header dropped",
       {{"Cookie", "a\nAuthorization: x"}, {"Ok", "1"}},
       "Ok: 1"},
      {"all dropped", {{"A:", "1"}, {"B", "\n"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatHeaderOption(c.headers), c.want);
  }
}

// The records are plain structs, so these zeros come from their member initialisers; without
// those, a local record would hold indeterminate numbers.
TEST(RecordsTest, StartEmpty) {
  const DownloadStatus s;
  EXPECT_EQ(s.TotalLength, 0);
  EXPECT_EQ(s.CompletedLength, 0);
  EXPECT_EQ(s.DownloadSpeed, 0);
  EXPECT_EQ(s.Connections, 0);
  EXPECT_FALSE(s.IsTorrent);
  EXPECT_TRUE(s.Files.empty());
  EXPECT_FALSE(s.BittorrentInfo.has_value());
  const GlobalStat g;
  EXPECT_EQ(g.NumActive + g.NumWaiting + g.NumStopped, 0);
  EXPECT_EQ(g.DownloadSpeed + g.UploadSpeed, 0);
}

}  // namespace
}  // namespace moxel::aria2
