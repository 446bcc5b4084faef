/*
 * Exercises name folding on its own, then the browser's crawl, search and file list against
 * folders scripted in memory. The tree tests script the lister first, build a browser over a
 * temporary directory, start an operation and compare its result with what was scripted. Gates
 * hold chosen listings back, so a test can look at a running crawl or cancel a wait at a known
 * point instead of racing it. Browsers made in one test share the directory, so a page loaded by
 * one can be found by the next.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "resolver/drive_browser.h"
#include "resolver/drive_fold.h"
#include "resolver/drive_test_lister.h"
#include "testing/eventually.h"
#include "testing/fake_drive.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono_literals;

// A letter with a separate combining mark folds like the precomposed one, and one letter may
// become two, as ß gives ss. Runs of other characters shrink to one space, dropped at the ends;
// the ² and the invalid byte 0xFF split words in the same way.
TEST(DriveFoldTest, FoldTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"São_Paulo (Disc 1).iso", "sao paulo disc 1 iso"},
      {"Sa\u0303o Paulo", "sao paulo"},
      {"Straße", "strasse"},
      {"ÅNGSTRÖM", "angstrom"},
      {"x²y", "x y"},
      {"!!!", ""},
      {"Çà et Là", "ca et la"},
      {"Pokémon\xff"
       "Ruby",
       "pokemon ruby"},
      {"  Ýÿñ  ", "yyn"},
  };
  for (const Case& c : cases) EXPECT_EQ(foldText(c.in), c.out) << c.in;
}

TEST(DriveFoldTest, AsciiNamesFoldAsThroughTheUnicodeTables) {
  // A leading "É" sends the whole name through composition and the Unicode tables; an ASCII
  // name alone takes the short way. Both must give the same words.
  std::vector<std::string> names = {"", "Disc 10", "ZELDA_(USA)[!].zip", "a-b_c.d",
                                    std::string("x\0y", 3)};
  std::string every;
  for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  names.push_back(every);
  // The fixed seed gives the same 500 names, each 0 to 23 bytes long, on each run, so a failure
  // can be repeated.
  std::mt19937 rng(11);
  for (int n = 0; n < 500; ++n) {
    std::string name(rng() % 24, ' ');
    for (char& c : name) c = static_cast<char>(rng() % 0x80);
    names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string ascii = foldText(name);
    // The added É is a word of its own and puts "e " in front; a name that folds to nothing leaves
    // just "e", without a trailing space.
    EXPECT_EQ(foldText("\u00c9 " + name), ascii.empty() ? "e" : "e " + ascii) << name;
  }
}

// Terms may come in any order. The space in a folded name counts, so the single term streetfighter
// is not found in street fighter.
TEST(DriveFoldTest, TermsMustAllOccurAsSubstrings) {
  EXPECT_TRUE(matchTerms(foldText("São_Paulo (Disc 1).iso"), foldTerms("sao paulo")));
  EXPECT_TRUE(matchTerms(foldText("Super Mario World"), foldTerms("MARIO, super")));
  EXPECT_FALSE(matchTerms(foldText("Street Fighter"), foldTerms("streetfighter")));
  EXPECT_FALSE(matchTerms(foldText("Super Mario"), foldTerms("mario kart")));
  EXPECT_TRUE(foldTerms("!!!").empty());
}

// A generated tree served through the scripted lister, 30 entries per batch.
class DriveTreeTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  ScriptedLister lister_;

  struct Expected {
    int folders = 0, files = 0;
    int64_t bytes = 0;
  };

  static int64_t SizeOf(const testing::DriveTree::Node& node) {
    return node.file.size >= 0 ? node.file.size : static_cast<int64_t>(node.file.content.size());
  }

  // Scripts every folder of the tree; `failing` folders fail with no entries, `partial` ones
  // give their entries marked partial. Returns what a crawl must count.
  Expected Script(const testing::DriveTree& tree, const std::string& root,
                  const std::set<std::string>& failing, const std::set<std::string>& partial,
                  bool gate_root = false) {
    Expected want;
    // No ids are remembered here, while the crawl takes each folder once, so the totals agree only
    // if the tree lists each folder under one parent.
    std::deque<std::string> queue{root};
    while (!queue.empty()) {
      std::string id = queue.front();
      queue.pop_front();
      ++want.folders;
      // The crawl counts this folder as failed and never learns its children, so they are neither
      // scripted nor added to the totals.
      if (failing.contains(id)) {
        lister_.Set(id, {.error = "HTTP 500"});
        continue;
      }
      ListScript script{.name = tree.Find(id)->name,
                        .partial = partial.contains(id),
                        .gated = gate_root && id == root};
      if (script.partial) script.error = "google drive: parcial";
      std::vector<gdriveEntry> batch;
      for (const auto* child : tree.Children(id)) {
        if (child->folder) {
          batch.push_back(Folder(child->id, child->name));
          queue.push_back(child->id);
        } else {
          batch.push_back(File(child->id, child->file.name, SizeOf(*child)));
          ++want.files;
          want.bytes += SizeOf(*child);
        }
        // Clearing after the move gives the vector a known empty state for the next batch. A
        // folder with 65 children becomes batches of 30, 30 and 5, the last one pushed after the
        // loop.
        if (batch.size() == 30) script.batches.push_back(std::move(batch)), batch.clear();
      }
      if (!batch.empty()) script.batches.push_back(std::move(batch));
      lister_.Set(id, std::move(script));
    }
    return want;
  }

  std::shared_ptr<DriveBrowser> Make(DriveLimits limits = {}) {
    return NewDriveBrowser(tmp_.path(), {.lister = lister_.Lister(), .limits = limits});
  }

  // A timeout is recorded as a failure but still returns the last status, so the caller's checks
  // run on it.
  static DriveCrawl Finish(DriveBrowser& browser, const std::string& root) {
    EXPECT_TRUE(testing::Eventually([&] { return !browser.CrawlStatus(root).first.Running; },
                                    std::chrono::minutes(2), 5ms));
    return browser.CrawlStatus(root).first;
  }
};

const testing::DriveTree& BigTree() {
  static const testing::DriveTree tree = testing::DriveTree::Generate(200, 20000, 4, 42);
  return tree;
}

// The gate on the root keeps the crawl at its first folder until Allow, so the early checks see a
// running crawl with just the root queued, however the threads are scheduled.
TEST_F(DriveTreeTest, CrawlCountsWhatTheTreeHoldsWithFailuresAndPartials) {
  const auto& tree = BigTree();
  const std::string root = tree.IdOf("Gerada");
  std::vector<std::string> subfolders;
  for (const auto* child : tree.Children(root)) {
    if (child->folder) subfolders.push_back(child->id);
  }
  ASSERT_GE(subfolders.size(), 3u);
  Expected want =
      Script(tree, root, {subfolders[0], subfolders[1]}, {subfolders[2]}, /*gate_root=*/true);
  auto browser = Make();

  DriveCrawl first = browser->Crawl(root, false);
  EXPECT_TRUE(first.Running);
  EXPECT_EQ(first.Queued, 1);
  DriveCrawl again = browser->Crawl(root, true);  // still running: the same crawl
  EXPECT_TRUE(again.Running);
  EXPECT_EQ(again.Queued, 1);
  lister_.Allow(root, 1000);

  DriveCrawl done = Finish(*browser, root);
  EXPECT_EQ(done.Folders, want.folders);
  EXPECT_EQ(done.Queued, want.folders);
  EXPECT_EQ(done.Files, want.files);
  EXPECT_EQ(done.Bytes, want.bytes);
  EXPECT_EQ(done.Failed, 2);
  EXPECT_EQ(done.Partial, 1);
  EXPECT_FALSE(done.Capped);
  EXPECT_GT(done.Finished, 0);
  EXPECT_LE(lister_.MaxInFlight(), 3);

  // Ended: without restart the finished record, with it a new crawl from zero.
  DriveCrawl kept = browser->Crawl(root, false);
  EXPECT_FALSE(kept.Running);
  EXPECT_EQ(kept.Finished, done.Finished);
  DriveCrawl fresh = browser->Crawl(root, true);
  // Crawl copies the new record before its thread starts, so this copy shows zero counts even
  // though the pages are already held.
  EXPECT_TRUE(fresh.Running);
  EXPECT_EQ(fresh.Folders, 0);
  EXPECT_EQ(fresh.Finished, 0);
  // Every page is finished now: the second crawl lists nothing again.
  const int calls = lister_.Calls();
  DriveCrawl second = Finish(*browser, root);
  EXPECT_EQ(second.Files, want.files);
  EXPECT_EQ(lister_.Calls(), calls);
}

// The root takes one of the 50 places, which leaves room for 49 folders below it. A level that
// exceeds the room is cut to fit and sets Capped; the folders already queued are still read, so
// Folders also reaches 50.
TEST_F(DriveTreeTest, CrawlStopsAtTheFolderCap) {
  const auto& tree = BigTree();
  const std::string root = tree.IdOf("Gerada");
  Script(tree, root, {}, {});
  DriveLimits limits;
  limits.crawl_folders = 50;
  auto browser = Make(limits);
  browser->Crawl(root, false);
  DriveCrawl done = Finish(*browser, root);
  EXPECT_TRUE(done.Capped);
  EXPECT_EQ(done.Queued, 50);
  EXPECT_EQ(done.Folders, 50);
}

TEST_F(DriveTreeTest, StopCrawlEndsItAndRequestsNothingNew) {
  std::vector<gdriveEntry> children;
  for (int i = 0; i < 20; ++i) children.push_back(Folder("child-" + std::to_string(i), "C"));
  lister_.Set("crawl-root", {.name = "R", .batches = {children}});
  lister_.GateAll(true);
  auto browser = Make();
  EXPECT_FALSE(browser->CrawlStatus("crawl-root").second);
  EXPECT_EQ(browser->CrawlStatus("crawl-root").first.Root, "crawl-root");
  browser->Crawl("crawl-root", false);
  // The first level holds the root alone, so three listings in flight mean the root has been
  // counted and its children are being loaded.
  ASSERT_TRUE(lister_.WaitInFlight(3));
  const std::vector<std::string> before = lister_.Called();
  browser->StopCrawl("crawl-root");
  // Stopped by the time StopCrawl returns.
  const DriveCrawl stopped = browser->CrawlStatus("crawl-root").first;
  EXPECT_FALSE(stopped.Running);
  EXPECT_GT(stopped.Finished, 0);
  EXPECT_EQ(stopped.Folders, 1);  // the root; the held children were not counted
  // With the gates open, a child still waiting for its turn would be listed now and show up as a
  // new call.
  lister_.AllowAll();
  browser->Close();
  EXPECT_EQ(lister_.Called(), before);
}

TEST_F(DriveTreeTest, SearchFoldsNamesAndWalksHeldPagesOnly) {
  lister_.Set(
      "search-root",
      {.name = "Raiz", .batches = {{Folder("mid-folder", "Meio"), File("top-file", "Other.bin")}}});
  std::vector<gdriveEntry> many;
  for (int i = 0; i < 1000; ++i)
    many.push_back(File("game-" + std::to_string(i), "Game " + std::to_string(i)));
  many.push_back(Folder("deep-folder", "Fundo"));
  many.push_back(File("sf-alpha", "Streetfighter Alpha.zip"));
  many.push_back(File("sf-two", "Street Fighter II.zip"));
  lister_.Set("mid-folder", {.name = "Meio", .batches = {many}});
  lister_.Set("deep-folder",
              {.name = "Fundo", .batches = {{File("accented", "São_Paulo (Disc 1).iso")}}});
  {
    // The block ends this browser before a page file is removed, so the next one has only the
    // files on disk to go by.
    auto browser = Make();
    browser->Crawl("search-root", false);
    DriveCrawl done = Finish(*browser, "search-root");
    ASSERT_EQ(done.Folders, 3);

    auto [hits, pages] = browser->Search("search-root", "sao paulo", 400);
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].Item.ID, "accented");
    std::vector<std::string> trail;
    for (const DriveItem& folder : hits[0].Path) trail.push_back(folder.ID + ":" + folder.Name);
    EXPECT_EQ(trail, (std::vector<std::string>{"search-root:Raiz", "mid-folder:Meio",
                                               "deep-folder:Fundo"}));

    // The limit stops the collecting of hits at 400 of the 1000 matches, but the walk goes on
    // through the folders, so all three pages still count.
    auto [capped, all_pages] = browser->Search("search-root", "game", 400);
    EXPECT_EQ(capped.size(), 400u);
    EXPECT_EQ(all_pages, 3);
    // Long terms and short ones; a term never runs from one name into the next.
    struct Query {
      const char* text;
      std::vector<std::string> ids;
    } queries[] = {
        {"streetfighter", {"sf-alpha"}},
        {"STREETFIGHTER alpha", {"sf-alpha"}},
        {"fighter", {"sf-two", "sf-alpha"}},
        {"fighter ii zip", {"sf-two"}},
        {"alpha zip street", {"sf-alpha"}},
        {"zipstreet", {}},
        {"zipstreetfighter", {}},
    };
    // streetfighter has 13 bytes and takes the memmem branch of FindFrom; fighter has 7, below its
    // limit of 8, and takes the plain find. zipstreet would match if the name ending in zip ran
    // straight into the next one, Streetfighter Alpha.zip.
    for (const Query& q : queries) {
      auto [found, searched] = browser->Search("search-root", q.text, 400);
      std::vector<std::string> ids;
      // Order matters in the comparison: the page puts Street Fighter II before Streetfighter
      // Alpha, though they were scripted the other way round.
      for (const DriveHit& hit : found) ids.push_back(hit.Item.ID);
      EXPECT_EQ(ids, q.ids) << q.text;
      EXPECT_EQ(searched, 3) << q.text;
    }
    auto [none, no_pages] = browser->Search("search-root", "!!!", 400);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(no_pages, 0);
    EXPECT_EQ(browser->Search("never-listed", "game", 400).second, 0);
  }
  // A middle folder missing from the cache hides everything below it.
  std::filesystem::remove(tmp_.path() / "drive" / "mid-folder.json");
  auto browser = Make();
  auto [hits, pages] = browser->Search("search-root", "sao paulo", 400);
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(pages, 1);
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "drive" / "deep-folder.json"));
  EXPECT_EQ(lister_.Calls("mid-folder"), 1);
}

TEST_F(DriveTreeTest, DriveFilesCapsFailsAndSkips) {
  // 25 folders of 1000 files under one root.
  std::vector<gdriveEntry> folders;
  for (int f = 0; f < 25; ++f) {
    const std::string id = "list-folder-" + std::to_string(f);
    folders.push_back(Folder(id, "F" + std::to_string(f)));
    std::vector<gdriveEntry> files;
    for (int i = 0; i < 1000; ++i) files.push_back(File(id + "-" + std::to_string(i), "x"));
    lister_.Set(id, {.name = "F", .batches = {files}});
  }
  lister_.Set("list-root", {.name = "Root", .batches = {folders}});
  auto browser = Make();
  const Context ctx = Context::Background();
  auto capped = browser->DriveFiles(ctx, "list-root", {"Jogos", "Root"});
  ASSERT_TRUE(capped);
  // The 25 folders hold 25,000 files; the walk returns at the very file that reaches the cap and
  // leaves the remaining folders unread.
  EXPECT_EQ(capped->items.size(), 20000u);
  EXPECT_TRUE(capped->capped);
  // The last part of the path is the name in the parent's entry, F0, not the F that the folder's
  // own listing reports.
  EXPECT_EQ(capped->items.front().Path, (std::vector<std::string>{"Jogos", "Root", "F0"}));

  lister_.Set("bad-root", {.error = "google drive: not found"});
  auto failed = browser->DriveFiles(ctx, "bad-root", {"X"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "google drive: not found");

  lister_.Set("mixed-root",
              {.name = "M",
               .batches = {{Folder("bad-sub", "B"), Folder("good-sub", "G"), File("top", "t")}}});
  lister_.Set("bad-sub", {.error = "HTTP 500"});
  lister_.Set("good-sub", {.name = "G", .batches = {{File("inner", "i")}}});
  auto mixed = browser->DriveFiles(ctx, "mixed-root", {"M"});
  ASSERT_TRUE(mixed);
  // top and inner are listed; bad-sub adds one skip, because a folder below the root may fail
  // without failing the walk.
  EXPECT_EQ(mixed->items.size(), 2u);
  EXPECT_EQ(mixed->skipped, 1);
  EXPECT_FALSE(mixed->capped);

  // A walk cut short by the caller is an error, not a shorter list.
  lister_.Set("slow-root", {.name = "S", .batches = {{Folder("held-sub", "H"), File("a", "a")}}});
  lister_.Set("held-sub", {.name = "H", .batches = {{File("b", "b")}}, .gated = true});
  const Context cut = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // The cancel waits until the gated folder has been requested, so it lands while the walk waits
    // for that page. A failed expectation does not end this thread, so the cancel still comes and
    // the walk is not left hanging.
    EXPECT_TRUE(testing::Eventually([&] { return lister_.Calls("held-sub") == 1; }));
    cut.Cancel();
  });
  auto shortened = browser->DriveFiles(cut, "slow-root", {"S"});
  // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a joinable
  // thread would end the program.
  canceller.join();
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error().Text(), "context canceled");
}

}  // namespace
}  // namespace moxel::resolver
