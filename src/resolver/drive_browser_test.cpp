/*
 * Exercises the folder browser and its sorting and disk helpers with a scripted lister in place of
 * the Drive service. A browser test scripts what a folder returns, opens it through Page, Wait,
 * Prefetch or Crawl, and then checks the page, the stored file or the number of listings made.
 * Gates hold a listing between batches, so a test can look at a load halfway without depending on
 * timing. The fixture's clock moves only when a test sets it, which makes page age exact. Wait
 * ends when a load ends, while checks on files or final counts first end the browser so that its
 * threads are joined.
 */
#include "resolver/drive_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "resolver/drive_disk_cache.h"
#include "resolver/drive_order.h"
#include "resolver/drive_test_lister.h"
#include "testing/eventually.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;

// Where the fixture's clock starts, in Unix milliseconds. A page loaded before a test moves the
// clock carries exactly this value in Updated.
constexpr int64_t kT0 = 1'700'000'000'000;
// Matches the default `stale` limit in DriveLimits, so the two have to change together.
constexpr int64_t kSixHours = 6 * 3600 * 1000;

std::vector<std::string> Names(const DrivePage& page) {
  std::vector<std::string> out;
  for (const DriveItem& item : page.items()) out.push_back(item.Name);
  return out;
}

// IDs and names both come from the prefix and index: Files("a", 0, 2) gives a-0 named "a 0" and
// a-1 named "a 1". Batches of one folder use different prefixes so that their IDs do not collide.
std::vector<gdriveEntry> Files(const std::string& prefix, int from, int count) {
  std::vector<gdriveEntry> out;
  for (int i = from; i < from + count; ++i) {
    out.push_back(File(prefix + "-" + std::to_string(i), prefix + " " + std::to_string(i)));
  }
  return out;
}

// Browsers are locals of the tests, so they close and join their workers before the lister, clock
// and temporary folder they use are destroyed. A browser kept beyond the test body would break
// that order.
class DriveBrowserTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  ScriptedLister lister_;
  // Atomic because the browser may read the clock from its worker threads while the test moves it.
  std::atomic<int64_t> now_{kT0};

  DriveBrowserDeps Deps(DriveLimits limits = {}) {
    return {.lister = lister_.Lister(), .now_ms = [this] { return now_.load(); }, .limits = limits};
  }
  // Each call builds a new browser over the same cache folder, so a second call after the first
  // browser has ended acts as a restart.
  std::shared_ptr<DriveBrowser> Make(DriveLimits limits = {}) {
    return NewDriveBrowser(tmp_.path(), Deps(limits));
  }
  // Holds only for IDs that diskPath leaves unchanged. An ID such as abc.def-12345 loses its dot
  // in the file name.
  std::filesystem::path PageFile(const std::string& id) {
    return tmp_.path() / "drive" / (id + ".json");
  }
};

// Digit runs compare by value, so 2 comes before 10. Leading zeros do not count: 007 and 7 are a
// tie, with neither less than the other, and "a1b" precedes "a01c" because 1 equals 01 and then b
// precedes c.
TEST(DriveOrderTest, NaturalLessTable) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"disc 2", "disc 10", true}, {"disc 10", "disc 2", false},
      {"007", "7", false},         {"7", "007", false},
      {"a", "ab", true},           {"ab", "a", false},
      {"a", "a", false},           {"x9y", "x10a", true},
      {"b", "a1", false},          {"a1b", "a01c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(DriveOrderTest, FoldersFirstThenNaturalOrderIgnoringCase) {
  std::vector<SortedDriveItem> items = {sortedDriveItem({"1", "Disc 10", false, 0}),
                                        sortedDriveItem({"2", "disc 2", false, 0}),
                                        sortedDriveItem({"3", "Extras", true, 0})};
  sortDriveItems(items);
  std::vector<std::string> names;
  for (const auto& s : items) names.push_back(s.item.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Extras", "disc 2", "Disc 10"}));
}

// Merging batch by batch must give the same list as sorting everything at once, or a page's order
// would depend on how the listing was cut up. The fixed seed keeps a failure repeatable.
TEST(DriveOrderTest, MergedBatchesEqualOneStableSort) {
  std::mt19937 rng(7);
  std::vector<SortedDriveItem> all;
  for (int i = 0; i < 2000; ++i) {
    // Few distinct names, so many ties test stability.
    std::string name =
        std::string(1, static_cast<char>('A' + rng() % 5)) + " " + std::to_string(rng() % 40);
    all.push_back(sortedDriveItem({std::to_string(i), name, rng() % 7 == 0, 0}));
  }
  std::vector<SortedDriveItem> merged;
  // Steps of 30 leave a short last batch: 66 full ones cover 1980 entries and the last holds 20.
  for (size_t i = 0; i < all.size(); i += 30) {
    std::vector<SortedDriveItem> batch(
        all.begin() + static_cast<long>(i),
        all.begin() + static_cast<long>(std::min(i + 30, all.size())));
    mergeDriveItems(merged, std::move(batch));
  }
  std::vector<SortedDriveItem> once = all;
  sortDriveItems(once);
  ASSERT_EQ(merged.size(), once.size());
  // IDs are compared, not names: the ID is the insertion index, so two entries with equal names in
  // the wrong order still show up.
  for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(merged[i].item.ID, once[i].item.ID) << i;
}

TEST_F(DriveBrowserTest, LongPollReturnsAtEachBatchAndAFinishedPageAtOnce) {
  const std::string id = "folder-long-poll";
  lister_.Set(id, {.name = "Jogos",
                   .batches = {Files("a", 0, 30), Files("b", 0, 30), Files("c", 0, 5)},
                   .gated = true});
  auto browser = Make();
  const Context ctx = Context::Background();

  // Opens the gate only once the load is in flight, while the main thread is already in or
  // entering Page, which starts that load.
  std::thread opener([&] { lister_.WaitInFlight(1), lister_.Allow(id, 1); });
  DrivePage first = browser->Page(ctx, id, 0, 30s, false);
  opener.join();
  EXPECT_FALSE(first.Done);
  EXPECT_GE(first.Version, 2);
  EXPECT_EQ(first.items().size(), 30u);
  EXPECT_EQ(first.Name, "Jogos");

  std::thread second_batch([&] { lister_.Allow(id, 2); });
  DrivePage second = browser->Page(ctx, id, first.Version, 30s, false);
  second_batch.join();
  EXPECT_GT(second.Version, first.Version);
  // Exactly two batches of 30. The third is still behind the gate, which is what lets the next
  // poll run out.
  EXPECT_EQ(second.items().size(), 60u);

  // Nothing changes while the third batch is held: the wait runs out with the same version.
  DrivePage unchanged = browser->Page(ctx, id, second.Version, 50ms, false);
  EXPECT_EQ(unchanged.Version, second.Version);
  EXPECT_FALSE(unchanged.Done);

  lister_.Allow(id, 4);
  DrivePage done = browser->Wait(ctx, id).value();
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(done.items().size(), 65u);
  // A finished page answers whatever version the caller holds: none, the current one, or one far
  // ahead. If any of them were held, the ten-minute wait would show it.
  for (int64_t version : {int64_t{0}, done.Version, int64_t{1'000'000}}) {
    DrivePage again = browser->Page(ctx, id, version, 10min, false);
    EXPECT_EQ(again.Version, done.Version);
    EXPECT_TRUE(again.Done);
  }
  // Every poll and the Wait shared the one load.
  EXPECT_EQ(lister_.Calls(id), 1);
}

TEST_F(DriveBrowserTest, RefreshShowsTheOldEntriesAndAFailedRefreshKeepsThem) {
  testing::TempDir logs;
  // A failed refresh leaves no error on the page, so the log is the only place the test can find
  // it.
  ASSERT_TRUE(log::Init(logs.path()));
  const std::string id = "folder-refresh";
  lister_.Set(id, {.name = "R", .batches = {{File("f1", "old")}}});
  auto browser = Make();
  const Context ctx = Context::Background();
  DrivePage old = browser->Wait(ctx, id).value();
  ASSERT_EQ(Names(old), std::vector<std::string>{"old"});

  lister_.Set(id, {.name = "R", .batches = {{File("f2", "new")}}, .gated = true});
  // The zero wait returns as soon as the refresh has started, and the gate keeps that refresh from
  // ending before the old entries are checked.
  DrivePage during = browser->Page(ctx, id, old.Version, 0ms, true);
  EXPECT_TRUE(during.Refreshing);
  EXPECT_TRUE(during.Done);
  EXPECT_EQ(Names(during), std::vector<std::string>{"old"});
  lister_.Allow(id, 2);
  // The refresh was started by Page; Wait only waits for it.
  DrivePage after = browser->Wait(ctx, id).value();
  EXPECT_EQ(Names(after), std::vector<std::string>{"new"});
  EXPECT_FALSE(browser->Page(ctx, id, 0, 0ms, false).Refreshing);

  // Moves the clock so that a failed refresh which stamped the page would give a different Updated
  // from the one compared below.
  now_ += 1000;
  lister_.Set(id, {.name = "R", .error = "boom"});
  browser->Page(ctx, id, 0, 0ms, true);
  DrivePage kept = browser->Wait(ctx, id).value();
  EXPECT_EQ(Names(kept), std::vector<std::string>{"new"});
  EXPECT_EQ(kept.Updated, after.Updated);
  EXPECT_TRUE(kept.Error.empty());
  log::Reset();
  std::ifstream in(logs.path() / "logs" / "moxel-downloader.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("drive: reler folder-refresh: boom"), std::string::npos) << text.str();
}

// Entries that arrived before the failure are kept and stored, unlike a failure with no entries.
// Wait succeeds here because it fails only for a page that has an error and nothing to show.
TEST_F(DriveBrowserTest, AnErrorAfterEntriesGivesAPartialPageWithTheError) {
  const std::string id = "folder-cut-short";
  lister_.Set(id, {.batches = {Files("a", 0, 3), Files("b", 0, 2)}, .error = "HTTP 500"});
  auto browser = Make();
  DrivePage page = browser->Wait(Context::Background(), id).value();
  EXPECT_TRUE(page.Done);
  EXPECT_TRUE(page.Partial);
  EXPECT_EQ(page.Error, "HTTP 500");
  EXPECT_EQ(page.items().size(), 5u);
  // Wait can return before the write has happened; Close joins the workers, so the file is
  // complete when it is read.
  browser->Close();  // the file is written after the page is published
  auto stored = ParseJson(testing::ReadBytes(PageFile(id))).value();
  EXPECT_EQ(stored["partial"], true);
  EXPECT_EQ(stored["error"], "HTTP 500");
}

TEST_F(DriveBrowserTest, AnErrorOnlyPageIsNotStoredAndIsLoadedAgainByPageOnly) {
  const std::string id = "folder-error-only";
  lister_.Set(id, {.error = "google drive: not found"});
  auto browser = Make();
  const Context ctx = Context::Background();
  auto failed = browser->Wait(ctx, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "google drive: not found");
  DrivePage page = *browser->Cached(id);
  EXPECT_TRUE(page.Done);
  EXPECT_EQ(page.Error, "google drive: not found");
  EXPECT_TRUE(page.items().empty());
  // No successful load, so no time stamp. Measured against kT0, a stamp of 0 is far older than six
  // hours.
  EXPECT_EQ(page.Updated, 0);
  EXPECT_FALSE(std::filesystem::exists(PageFile(id)));
  EXPECT_EQ(lister_.Calls(id), 1);

  // Wait returns the failure as it is.
  EXPECT_FALSE(browser->Wait(ctx, id));
  EXPECT_EQ(lister_.Calls(id), 1);
  // Page finds it stale and loads it again.
  browser->Page(ctx, id, 0, 0ms, false);
  (void)browser->Wait(ctx, id);
  EXPECT_EQ(lister_.Calls(id), 2);
}

TEST_F(DriveBrowserTest, DiskCacheSurvivesARestartForSixHours) {
  const std::string id = "folder-on-disk";
  lister_.Set(id, {.name = "Disco", .batches = {{File("f1", "a.iso", 10), Folder("d1", "Sub")}}});
  const Context ctx = Context::Background();
  {
    // The inner scope destroys this browser, which joins its workers, so the page is on disk
    // before the files are inspected and the second browser starts.
    auto browser = Make();
    ASSERT_TRUE(browser->Wait(ctx, id));
  }
  // The cached listings are readable by their owner only: 0700 for the folder, 0600 for the file.
  EXPECT_EQ(testing::FileMode(tmp_.path() / "drive") & 0777, 0700);
  EXPECT_EQ(testing::FileMode(PageFile(id)) & 0777, 0600);
  // Nothing but finished page files may remain in the folder, so a leftover temporary file would
  // fail here.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path() / "drive")) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }

  auto browser = Make();
  DrivePage page = browser->Page(ctx, id, 0, 1s, false);
  EXPECT_TRUE(page.Done);
  // A page read from disk starts at version 1, while one filled by a running load has already
  // reached at least 2 at its first batch.
  EXPECT_EQ(page.Version, 1);
  EXPECT_EQ(page.Name, "Disco");
  EXPECT_EQ(page.Updated, kT0);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Sub", "a.iso"}));
  EXPECT_EQ(lister_.Calls(id), 1);

  // The limit is inclusive: at exactly six hours the page is still fresh, and one millisecond
  // later it is reloaded with the old entries still showing.
  now_ = kT0 + kSixHours;
  EXPECT_FALSE(browser->Page(ctx, id, 0, 0ms, false).Refreshing);
  now_ = kT0 + kSixHours + 1;
  EXPECT_TRUE(browser->Page(ctx, id, 0, 0ms, false).Refreshing);
  ASSERT_TRUE(browser->Wait(ctx, id));
  EXPECT_EQ(lister_.Calls(id), 2);
}

TEST_F(DriveBrowserTest, ForeignOrBrokenFilesCountAsAbsent) {
  const std::filesystem::path dir = tmp_.path() / "drive";
  std::filesystem::create_directories(dir);
  DrivePage stored{.ID = "abcdef-12345",
                   .Name = "X",
                   .Items = std::make_shared<std::vector<DriveItem>>(
                       std::vector<DriveItem>{{"f", "file", false, 3}}),
                   .Done = true,
                   .Updated = kT0};
  writeDisk(dir / "abcdef-12345.json", stored);
  // Shows that the file is valid under its own ID and a large enough cap, so the refusals below
  // come from the ID or the cap and not from a bad file.
  ASSERT_TRUE(readDisk(dir / "abcdef-12345.json", "abcdef-12345", 1 << 20));
  // Two ids that reduce to one file name never answer for each other.
  EXPECT_EQ(*diskPath(dir, "abc.def-12345"), dir / "abcdef-12345.json");
  EXPECT_FALSE(readDisk(dir / "abcdef-12345.json", "abc.def-12345", 1 << 20));
  // Over the read cap.
  EXPECT_FALSE(readDisk(dir / "abcdef-12345.json", "abcdef-12345", 10));
  testing::WriteBytes(dir / "garbage.json", "{not json", 0600);
  EXPECT_FALSE(readDisk(dir / "garbage.json", "garbage", 1 << 20));
  // An ID that leaves no usable file name gets no path, and neither does any ID when the cache
  // folder is empty.
  EXPECT_FALSE(diskPath(dir, "!!!!"));
  EXPECT_FALSE(diskPath({}, "abcdef"));

  // The browser sees the same: a foreign file makes it load.
  const Context ctx = Context::Background();
  auto browser = Make();
  ASSERT_TRUE(browser->Wait(ctx, "abc.def-12345"));
  EXPECT_EQ(lister_.Calls("abc.def-12345"), 1);
  // A folder without a disk path still loads normally; it is just not stored, least of all under a
  // bare ".json".
  ASSERT_TRUE(browser->Wait(ctx, "!!!!"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".json"));
}

TEST_F(DriveBrowserTest, EvictionDropsAQuarterOfTheIdlePagesOldestFirst) {
  DriveLimits limits;
  limits.pages = 3000;
  auto browser = Make(limits);
  const Context ctx = Context::Background();
  ASSERT_TRUE(browser->Wait(ctx, "page-kept-on-disk"));
  // Cached starts no load but still leaves an idle entry in the page table for an unknown ID.
  // These 2999 and the loaded page fill the table to its limit of 3000.
  for (int i = 1; i < 3000; ++i) browser->Cached("idle-" + std::to_string(i));
  ASSERT_EQ(browser->PagesHeld(), 3000u);
  // One lookup more: 3000 idle pages, 3000 / 4 + 1 = 751 go, the oldest first.
  browser->Cached("one-more");
  EXPECT_EQ(browser->PagesHeld(), 3000u - 751u + 1u);
  // The oldest was the one loaded first; it comes back from disk without a listing.
  auto back = browser->Cached("page-kept-on-disk");
  ASSERT_TRUE(back);
  // Version 1 together with a single listing means the page was read back from disk and not loaded
  // again.
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(lister_.Calls("page-kept-on-disk"), 1);
}

TEST_F(DriveBrowserTest, EvictionKeepsLoadingPages) {
  DriveLimits limits;
  limits.pages = 8;
  auto browser = Make(limits);
  lister_.GateAll(true);
  // Only three background workers exist by default, so one of these four loads stays queued.
  // Queued counts as loading, so it must survive eviction too.
  for (int i = 0; i < 4; ++i) browser->Prefetch("loading-" + std::to_string(i));
  for (int i = 0; i < 4; ++i) browser->Cached("idle-" + std::to_string(i));
  browser->Cached("new");  // 4 idle: 4 / 4 + 1 = 2 go
  // Eight pages held, two idle ones dropped and the new one added: 8 - 2 + 1 = 7.
  EXPECT_EQ(browser->PagesHeld(), 7u);
  lister_.AllowAll();
  for (int i = 0; i < 4; ++i) {
    auto page = browser->Wait(Context::Background(), "loading-" + std::to_string(i));
    EXPECT_TRUE(page);
    // One listing each: a loading page that was evicted would be listed again by the Wait above.
    EXPECT_EQ(lister_.Calls("loading-" + std::to_string(i)), 1);
  }
}

TEST_F(DriveBrowserTest, LoadsNeverExceedTheirSlots) {
  lister_.GateAll(true);
  auto browser = Make();
  const Context ctx = Context::Background();
  for (int i = 0; i < 10; ++i) browser->Page(ctx, "fg-" + std::to_string(i), 0, 0ms, false);
  for (int i = 0; i < 10; ++i) browser->Prefetch("bg-" + std::to_string(i));
  // The defaults of 4 foreground and 3 background workers are all busy here, with the other 13
  // loads queued. Releasing the gates only after this point makes the maximum below meaningful.
  ASSERT_TRUE(lister_.WaitInFlight(7));
  lister_.AllowAll();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(browser->Wait(ctx, "fg-" + std::to_string(i)));
    ASSERT_TRUE(browser->Wait(ctx, "bg-" + std::to_string(i)));
  }
  EXPECT_EQ(lister_.MaxInFlight(), 7);
  EXPECT_EQ(lister_.Calls(), 20);
}

TEST_F(DriveBrowserTest, AQueuedLoadWhoseTimeOutRunsOutEndsWithTheDeadline) {
  DriveLimits limits;
  limits.foreground = 1;
  limits.load = 100ms;
  // This load has to keep the only foreground slot beyond its own 100 ms limit. If it ended on
  // time, the queued load could get the worker just before its own, slightly later, limit.
  lister_.Set("holds-the-slot", {.gated = true, .deaf = true});
  auto browser = Make(limits);
  const Context ctx = Context::Background();
  browser->Page(ctx, "holds-the-slot", 0, 0ms, false);
  ASSERT_TRUE(lister_.WaitInFlight(1));
  browser->Page(ctx, "waits-for-it", 0, 0ms, false);
  // Made after the queued load's own limit, so it ends after it.
  const Context later = Context::WithTimeout(Context::Background(), 150ms);
  // Returns when the context ends after 150 ms, not after the hour.
  later.WaitFor(std::chrono::hours(1));
  lister_.Allow("holds-the-slot", 1);
  auto waited = browser->Wait(ctx, "waits-for-it");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "context deadline exceeded");
  // The time spent queued used up the limit, so the load failed without the lister being asked.
  EXPECT_EQ(lister_.Calls("waits-for-it"), 0);
}

TEST_F(DriveBrowserTest, OpeningAPrefetchedFolderMovesItToAForegroundSlot) {
  lister_.GateAll(true);
  auto browser = Make();
  const Context ctx = Context::Background();
  // 3 background loads held, 20 more queued behind them.
  for (int i = 0; i < 23; ++i) browser->Prefetch("sub-" + std::to_string(i));
  ASSERT_TRUE(lister_.WaitInFlight(3));
  browser->Page(ctx, "sub-22", 0, 0ms, false);
  // The fourth listing can only come from a foreground worker, as all three background ones are
  // held.
  ASSERT_TRUE(lister_.WaitInFlight(4));
  EXPECT_EQ(lister_.Calls("sub-22"), 1);
  // sub-0 to sub-2 hold the background slots and sub-22 was opened; the rest must still be queued,
  // so opening one folder moves that folder alone.
  for (int i = 3; i < 22; ++i) EXPECT_EQ(lister_.Calls("sub-" + std::to_string(i)), 0) << i;
  lister_.AllowAll();
  // It keeps its background flag: its subfolders are not prefetched when it ends.
  ASSERT_TRUE(browser->Wait(ctx, "sub-22"));
}

// Prefetching goes one level deep. Without that rule, opening one folder would walk the whole tree
// below it.
TEST_F(DriveBrowserTest, PrefetchLoadsTheSubfoldersOfAnOpenedFolderOnly) {
  lister_.Set(
      "top",
      {.batches = {{Folder("s1", "A"), Folder("s2", "B"), Folder("s3", "C"), File("f", "x")}}});
  for (const char* s : {"s1", "s2", "s3"}) {
    lister_.Set(s, {.batches = {{Folder(std::string(s) + "-child", "deep")}}});
  }
  auto browser = Make();
  const Context ctx = Context::Background();
  browser->Page(ctx, "top", 0, 0ms, false);
  // Page returns before the load of "top" ends, and the prefetches are queued only after that, so
  // the test has to poll for them.
  ASSERT_TRUE(testing::Eventually([&] {
    return lister_.Calls("s1") == 1 && lister_.Calls("s2") == 1 && lister_.Calls("s3") == 1;
  }));
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(browser->Wait(ctx, s));
  // Cached and Wait reload nothing; the prefetched pages prefetch nothing in turn.
  ASSERT_TRUE(browser->Wait(ctx, "top"));
  EXPECT_TRUE(browser->Cached("top"));
  // After Close no thread is left to start a listing, so the counts below are final, the zeros
  // included.
  browser->Close();
  EXPECT_EQ(lister_.Calls("top"), 1);
  for (const char* s : {"s1", "s2", "s3"}) {
    EXPECT_EQ(lister_.Calls(s), 1);
    EXPECT_EQ(lister_.Calls(std::string(s) + "-child"), 0);
  }
}

TEST_F(DriveBrowserTest, CloseEndsLoadsPollsCrawlsAndPrefetches) {
  lister_.Set("root", {.batches = {{Folder("c1", "A"), Folder("c2", "B")}}});
  lister_.GateAll(true);
  auto browser = Make();
  const Context ctx = Context::Background();
  // All listings are gated by now, so the root needs its own allowance to finish while its
  // subfolders stay held.
  lister_.Allow("root", 5);
  ASSERT_TRUE(browser->Wait(ctx, "root"));
  browser->Page(ctx, "root", 0, 0ms, false);  // prefetches c1, c2 (held)
  browser->Crawl("root", false);
  browser->Page(ctx, "held", 0, 0ms, false);
  std::thread poll([&] {
    // With an hour to wait and a gate that stays shut, the join below returns promptly only if
    // Close wakes this caller.
    DrivePage page = browser->Page(ctx, "held", 0, std::chrono::hours(1), false);
    // Either the close itself or the load it cancelled ended the wait.
    EXPECT_TRUE(!page.Done || page.Error == "context canceled") << page.Error;
  });
  // The three are c1, c2 and "held". The crawl adds none, since it works on the same page table
  // and a page that is already loading is not loaded twice.
  ASSERT_TRUE(lister_.WaitInFlight(3));
  browser->Close();
  poll.join();
  // The crawl's record can still be read after Close, and it must no longer say that it is
  // running.
  EXPECT_FALSE(browser->CrawlStatus("root").first.Running);
}

}  // namespace
}  // namespace moxel::resolver
