// Box art from the thumbnail repositories, against FakeThumbnails and a real SQLite file.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "assets/boxart_path.h"
#include "assets/fetcher_test_fixture.h"
#include "base/json.h"
#include "config/service_keys.h"

namespace moxel::assets {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ListingEntry;
using testing::ReadBytes;
using testing::TinyPng;
using testing::WriteBytes;

// Adds helpers that build listings and pick out the listing requests the fake received. Counting
// those requests is how the tests tell a cached answer from a fetched one.
class BoxartTest : public FetcherTest {
 protected:
  // Names(3) gives "Game 0.png" to "Game 2.png" in that order, so the first decoded name is "Game
  // 0".
  std::vector<ListingEntry> Names(int count, std::string_view prefix = "Game") {
    std::vector<ListingEntry> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back({std::string(prefix) + " " + std::to_string(i) + ".png"});
    }
    return entries;
  }

  // The fake keeps listing and image requests in one log, and the path prefix tells them apart.
  // The log keeps growing within a test, so callers compare the size before and after a call.
  std::vector<testing::RecordedRequest> Listings() {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : fakes_.thumbnails.Requests()) {
      if (r.path.starts_with("/repos/")) out.push_back(r);
    }
    return out;
  }

  // Mirrors Fetcher::IndexCacheFile without its name cleaning, so it holds as long as the
  // repository name comes through that unchanged.
  fs::path IndexFile() { return cache_ / "thumbnails" / (std::string(kSnesRepo) + ".json"); }
};

TEST_F(BoxartTest, UnknownCategoryFailsBeforeAnyRequest) {
  const int64_t id = FinishedDownload("Game.iso");
  BoxartMatch match = fetcher_->FetchBoxartAndMatch(Context::Background(), id, snes_ / "Game.iso",
                                                    "ROMs/PS3", *db_, "", nullptr);
  ASSERT_FALSE(match.status);
  EXPECT_EQ(match.status.error().Text(), "no system map for category: ROMs/PS3");
  // Title and score keep their defaults, so a caller cannot take this for a match that failed
  // later.
  EXPECT_EQ(match.title, "");
  EXPECT_EQ(match.score, 0);
  Status with_title = fetcher_->FetchBoxartWithTitle(Context::Background(), id, snes_ / "Game.iso",
                                                     "ROMs/PS3", *db_, "Game", nullptr);
  ASSERT_FALSE(with_title);
  EXPECT_EQ(with_title.error().Text(), "no system map for category: ROMs/PS3");
  EXPECT_TRUE(fakes_.thumbnails.Requests().empty());
  // The category is looked up before the media folder is made, so a failed lookup leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(snes_ / ".media"));
}

// The nine probe names in order; an image named with a tag no suffix covers is found only
// through the index, and downloaded under its path-segment escape.
TEST_F(BoxartTest, ProbeOrderThenIndex) {
  // Stripping the extension and both trailing groups leaves "Some Game", so no probe asks for
  // "(Rev 1)".
  const std::string game = "Some Game (USA) (Rev 1).sfc";
  const int64_t id = FinishedDownload(game);
  fakes_.thumbnails.SetImage("Some Game (Rev 1).png", TinyPng());
  // The wrong title comes first, so taking the first listed name without comparing would fail the
  // test.
  fakes_.thumbnails.SetListing(std::string(kSnesRepo),
                               {{"Other Title.png"}, {"Some Game (Rev 1).png"}});

  BoxartMatch match = fetcher_->FetchBoxartAndMatch(Context::Background(), id, snes_ / game,
                                                    "ROMs/SNES", *db_, "", nullptr);
  ASSERT_TRUE(match.status) << match.status.error().Text();
  EXPECT_EQ(match.title, "Some Game (Rev 1)");

  std::vector<std::string> want;
  // These are the escaped forms the probe sends: a space becomes %20, while commas and parentheses
  // stay. The empty suffix at the end is the bare title.
  for (const char* suffix :
       {"%20(USA)", "%20(USA,%20Europe)", "%20(Japan)", "%20(Japan,%20USA)",
        "%20(Japan,%20USA,%20Europe)", "%20(Europe)", "%20(USA,%20Australia)", "%20(World)", ""}) {
    want.push_back("HEAD " + RawPath(std::string("Some%20Game") + suffix + ".png"));
  }
  // The name from the index is escaped more strictly, with %28 and %29 for the parentheses. It is
  // the one GET, as no probe hit.
  want.push_back("GET " + RawPath("Some%20Game%20%28Rev%201%29.png"));
  EXPECT_EQ(RawRequests(), want);
  // The image is named after the game file, not after the title it matched.
  EXPECT_EQ(ReadBytes(snes_ / ".media" / "Boxart" / "Some Game (USA) (Rev 1).png"), TinyPng());
}

TEST_F(BoxartTest, ListingPagesEntriesAndHeaders) {
  struct Case {
    const char* name;
    std::vector<ListingEntry> entries;
    std::string token;
    size_t want_requests;
    size_t want_names;
  };
  // Three images, a folder and two other files make 6 entries but 3 names.
  std::vector<ListingEntry> mixed = Names(3);
  mixed.push_back({"Boxarts", "dir"});
  mixed.push_back({".gitkeep"});
  mixed.push_back({"notes.txt"});
  // A page of 100 is full and forces a second request even though nothing is left; 99 ends at
  // once; 150 comes as 100 and 50.
  const Case cases[] = {
      {"100 then 0", Names(100), "", 2, 100},
      {"99", Names(99), "", 1, 99},
      {"150", Names(150), "ghp_TOKEN", 2, 150},
      {"dirs and other files", mixed, "ghp_TOKEN", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the index cached by the case before would answer and no request would be
    // counted.
    fs::remove_all(cache_);
    fakes_.thumbnails.SetListing(std::string(kSnesRepo), c.entries);
    SetKey(config::kGithubToken, c.token);
    const size_t before = Listings().size();

    auto names = fetcher_->FetchIndex(Context::Background(), kSnesRepo);
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(names->size(), c.want_names);
    EXPECT_EQ(names->front(), "Game 0");
    auto listings = Listings();
    ASSERT_EQ(listings.size() - before, c.want_requests);
    for (size_t i = before; i < listings.size(); ++i) {
      const auto& r = listings[i];
      // Page numbers restart at 1 for each case, hence the offset from before.
      EXPECT_EQ(r.target,
                "/repos/libretro-thumbnails/" + std::string(kSnesRepo) +
                    "/contents/Named_Boxarts?per_page=100&page=" + std::to_string(i - before + 1));
      EXPECT_EQ(r.headers.find("Accept")->second, "application/vnd.github+json");
      if (c.token.empty()) {
        EXPECT_FALSE(r.headers.contains("Authorization"));
      } else {
        EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer " + c.token);
      }
    }
    // Cached as a JSON array in listing order.
    auto cached = fetcher_->LoadCachedIndex(IndexFile());
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *names);
  }

  // The raw host never sees the token.
  const int64_t id = FinishedDownload("Game 7.sfc");
  fakes_.thumbnails.SetImage("Game 7.png", TinyPng());
  // The last case left its token set, so a missing header here shows that the token is kept from
  // this host and not merely absent.
  ASSERT_TRUE(fetcher_->FetchBoxartWithTitle(Context::Background(), id, snes_ / "Game 7.sfc",
                                             "ROMs/SNES", *db_, "", nullptr));
  for (const auto& r : fakes_.thumbnails.Requests()) {
    if (r.path.starts_with("/libretro-thumbnails/")) {
      EXPECT_FALSE(r.headers.contains("Authorization")) << r.target;
    }
  }
}

TEST_F(BoxartTest, ListingFailures) {
  // A refusal quotes at most the first 200 bytes of the answer, never half a character, and
  // nothing is cached.
  const std::string body = std::string(199, 'a') + "\u00e9" + std::string(100, 'b');
  // The é takes bytes 200 and 201, so a cut at 200 would split it. The quote therefore ends after
  // the 199 letters before it.
  fakes_.thumbnails.SetAnswer("contents", 403, body);
  auto refused = fetcher_->FetchIndex(Context::Background(), kSnesRepo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "github api status: 403 — " + std::string(199, 'a'));
  EXPECT_FALSE(fs::exists(IndexFile()));
  // The canned refusal would otherwise answer the listings of the cases below.
  fakes_.thumbnails.ClearAnswer("contents");

  // The expected texts are prefixes. They show which step failed: the status check, the decoding
  // or the request itself, as with the body of 71,680 bytes.
  struct Case {
    const char* name;
    int page;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"page 2 refused", 2, 502, "bad gateway", "github api status: 502 — bad gateway"},
      {"page 2 garbled", 2, 200, "{\"not\": \"a list\"}", "decode page 2: not a JSON array"},
      {"page 1 entry of the wrong type", 1, 200, R"([{"name": 7, "type": "file"}])",
       "decode page 1: "},
      {"page 2 over the cap", 2, 200, std::string(70 << 10, ' '), "github api page 2: GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A full first page makes the fetcher go on to page 2, where three of the four cases fail.
    fakes_.thumbnails.SetListing(std::string(kSnesRepo), Names(100));
    fakes_.thumbnails.SetPageAnswer(c.page, c.status, c.body);
    auto failed = fetcher_->FetchIndex(Context::Background(), kSnesRepo);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with(c.want)) << failed.error().Text();
    // In the page 2 cases 100 good names were already collected, and they must not be cached as if
    // they were the whole listing.
    EXPECT_FALSE(fs::exists(IndexFile()));
    fakes_.thumbnails.SetPageAnswer(c.page, 0, "");
  }

  // Endless pages stop at the page limit without asking for the page after it.
  fakes_.thumbnails.SetEndlessPages(true);
  FetcherLimits limits = TestLimits();
  // A small limit keeps the endless listing to three requests.
  limits.max_listing_pages = 3;
  const size_t before = Listings().size();
  auto endless = MakeFetcher(limits)->FetchIndex(Context::Background(), kSnesRepo);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Text(), "github api page 4: more than 3 pages");
  EXPECT_EQ(Listings().size() - before, 3u);
  EXPECT_FALSE(fs::exists(IndexFile()));

  // An empty listing.
  fakes_.thumbnails.SetEndlessPages(false);
  // One entry but no image name: the failure depends on the names, not on the number of entries.
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Boxarts", "dir"}});
  auto empty = fetcher_->FetchIndex(Context::Background(), kSnesRepo);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no boxart entries found for system: " + std::string(kSnesRepo));
}

TEST_F(BoxartTest, CacheFreshnessAndUnusableFiles) {
  // The server says "Listed" and the files below say "Cached", so the value returned shows where
  // it came from.
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Listed.png"}});
  fs::create_directories(IndexFile().parent_path());
  auto listings = [&] { return Listings().size(); };

  // Fresh: no request.
  WriteBytes(IndexFile(), R"(["Cached"])");
  // The age is set against the fixture's Now() instead of the real time. Six days still count as
  // fresh here, and the eight days below do not.
  fs::last_write_time(IndexFile(),
                      fs::file_time_type::clock::from_sys(Now() - std::chrono::hours(24 * 6)));
  auto fresh = fetcher_->FetchIndex(Context::Background(), kSnesRepo);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, std::vector<std::string>{"Cached"});
  EXPECT_EQ(listings(), 0u);

  // Apart from the first case the files are brand new, so it is their content that makes them
  // unusable. The garbled one lacks its closing bracket, and the last holds a single text of
  // 71,680 characters.
  struct Case {
    const char* name;
    std::string content;
    int age_days;
  } cases[] = {
      {"8 days old", R"(["Cached"])", 8},
      {"garbage", "[\"Cached\"", 0},
      {"empty list", "[]", 0},
      {"not texts", "[1, 2]", 0},
      {"over the cap", "[\"" + std::string(70 << 10, 'x') + "\"]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(IndexFile(), c.content);
    fs::last_write_time(IndexFile(), fs::file_time_type::clock::from_sys(
                                         Now() - std::chrono::hours(24 * c.age_days)));
    const size_t before = listings();
    auto names = fetcher_->FetchIndex(Context::Background(), kSnesRepo);
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(*names, std::vector<std::string>{"Listed"});
    EXPECT_EQ(listings() - before, 1u);
    // The unusable file is replaced by the new listing, so a later call can be served from the
    // cache.
    EXPECT_EQ(ReadBytes(IndexFile()), R"(["Listed"])");
    EXPECT_EQ(testing::FileMode(IndexFile()), 0644);
  }
}

TEST_F(BoxartTest, TwoListingsOfOneRepositoryAtOnce) {
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), Names(40));
  // Holding the answers keeps both calls in flight, so neither can find an index the other has
  // already written.
  fakes_.thumbnails.Hold();
  auto a = std::async(std::launch::async,
                      [&] { return fetcher_->FetchIndex(Context::Background(), kSnesRepo); });
  auto b = std::async(std::launch::async,
                      [&] { return fetcher_->FetchIndex(Context::Background(), kSnesRepo); });
  // Releasing before both requests have arrived would let one call finish first and the other read
  // its cache.
  ASSERT_TRUE(fakes_.thumbnails.WaitForHeld(2, milliseconds(5000)));
  fakes_.thumbnails.Release();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(ra->size(), 40u);
  auto cached = fetcher_->LoadCachedIndex(IndexFile());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *ra);
  // The index is the first entry the folder yields, and no temporary file remains from either
  // writer.
  EXPECT_EQ(fs::directory_iterator(IndexFile().parent_path())->path(), IndexFile());
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(BoxartTest, MatchAfterDownloadProbeHit) {
  const int64_t id = FinishedDownload("some_game.sfc");
  fakes_.thumbnails.SetImage("Some Game (USA).png", TinyPng());
  EventChannel events(4);

  // The given title is searched for, not the file name. "Some Game (Rev 1)" is stripped to "Some
  // Game", and the "(USA)" probe finds the image.
  BoxartMatch match =
      fetcher_->FetchBoxartAndMatch(Context::Background(), id, snes_ / "some_game.sfc", "ROMs/SNES",
                                    *db_, "Some Game (Rev 1)", &events);
  ASSERT_TRUE(match.status) << match.status.error().Text();
  // The title reported is that of the image found, without the "(Rev 1)" that was passed in.
  EXPECT_EQ(match.title, "Some Game (USA)");
  EXPECT_EQ(match.score, 0.95);
  // The file still follows the game's own name, whatever title was used for the search.
  const fs::path art = snes_ / ".media" / "Boxart" / "some_game.png";
  EXPECT_EQ(ReadBytes(art), TinyPng());
  EXPECT_EQ(testing::FileMode(art), 0644);
  EXPECT_EQ(testing::FileMode(art.parent_path()), 0755);
  auto assets = Assets(id);
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].AssetType, "boxart");
  // The source is the very address the probe hit, so its parentheses are not escaped.
  EXPECT_EQ(assets[0].Source, fakes_.thumbnails.Origin() + RawPath("Some%20Game%20(USA).png"));
  EXPECT_EQ(assets[0].Path, art.string());
  EXPECT_EQ(assets[0].MatchScore, 0.95);
  ASSERT_EQ(events.Size(), 1u);
  Event event = *events.TryPop();
  EXPECT_EQ(event.type, "asset_ready");
  EXPECT_EQ(event.download_id, id);
  EXPECT_EQ(event.gid, "");
  EXPECT_FALSE(event.ts.has_value());
  // The event carries the same path and score as the row, so a listener need not read the
  // database.
  EXPECT_EQ(*event.data, (Json{{"asset_type", "boxart"}, {"path", art.string()}, {"score", 0.95}}));
}

TEST_F(BoxartTest, MatchAfterDownloadFailures) {
  const int64_t id = FinishedDownload("Some Game (USA).sfc");
  const fs::path game = snes_ / "Some Game (USA).sfc";
  const fs::path art = BoxartFileFor(game);

  // A row that cannot be written is reported with the title and score; the image stays.
  fakes_.thumbnails.SetImage("Some Game (USA).png", TinyPng());
  // The trigger makes each insert into rom_assets fail with the text "refused", which comes back
  // behind "save asset: ". Being temporary it belongs to this connection, and it is dropped again
  // before the next step.
  MustExec(
      "CREATE TEMP TRIGGER refuse_asset BEFORE INSERT ON rom_assets "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  BoxartMatch refused = fetcher_->FetchBoxartAndMatch(Context::Background(), id, game, "ROMs/SNES",
                                                      *db_, "", nullptr);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Text(), "save asset: refused");
  EXPECT_EQ(refused.title, "Some Game (USA)");
  EXPECT_EQ(refused.score, 0.95);
  EXPECT_TRUE(fs::exists(art));
  MustExec("DROP TRIGGER refuse_asset");
  // Removed so that the check for a missing file below cannot be upset by this image.
  fs::remove(art);

  // A probe miss goes to the index; an image answered 404 there leaves no file and no row.
  fakes_.thumbnails.SetHeadMisses(true);
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Some Game (Europe).png"}});
  // This refuses the image alone. The listing still answers, so the match succeeds and the
  // download fails.
  fakes_.thumbnails.SetAnswer("raw", 404, "gone");
  BoxartMatch missing = fetcher_->FetchBoxartAndMatch(Context::Background(), id, game, "ROMs/SNES",
                                                      *db_, "", nullptr);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Text(), "download boxart: download status: 404");
  // The title was set before the download, so it survives the failure.
  EXPECT_EQ(missing.title, "Some Game (Europe)");
  EXPECT_GT(missing.score, 0.55);
  EXPECT_FALSE(fs::exists(art));
  EXPECT_TRUE(Assets(id).empty());
  EXPECT_TRUE(TempFiles().empty());

  // The same through the index when the image is there.
  fakes_.thumbnails.ClearAnswer("raw");
  // An image unlike the first one proves that the bytes on disk come from the index's name.
  fakes_.thumbnails.SetImage("Some Game (Europe).png", TinyPng(0, 255, 0));
  BoxartMatch indexed = fetcher_->FetchBoxartAndMatch(Context::Background(), id, game, "ROMs/SNES",
                                                      *db_, "", nullptr);
  ASSERT_TRUE(indexed.status) << indexed.status.error().Text();
  EXPECT_EQ(ReadBytes(art), TinyPng(0, 255, 0));
  ASSERT_EQ(Assets(id).size(), 1u);
  // The row must hold the score the caller was given, not the fixed 0.95 of a probe hit.
  EXPECT_EQ(Assets(id)[0].MatchScore, indexed.score);
  EXPECT_TRUE(Assets(id)[0].Source.ends_with("/Some%20Game%20%28Europe%29.png"));

  // Nothing that matches.
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Completely Different.png"}});
  // The index cached by the steps above still names "Some Game (Europe)" and would hide the new
  // listing.
  fs::remove_all(cache_);
  BoxartMatch none = fetcher_->FetchBoxartAndMatch(Context::Background(), id, snes_ / "Zzz.sfc",
                                                   "ROMs/SNES", *db_, "", nullptr);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().Text(), "no boxart match for: Zzz.sfc");
  EXPECT_EQ(none.title, "");
}

TEST_F(BoxartTest, WithTitleFirstNamePerKeyAndTheGamesDbFallThrough) {
  const int64_t id = FinishedDownload("Game.sfc");
  const fs::path game = snes_ / "Game.sfc";
  // Both names share one key, but an image is set for the first alone, so choosing the second
  // would end in a failed download.
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Game (USA).png"}, {"Game (Europe).png"}});
  fakes_.thumbnails.SetImage("Game (USA).png", TinyPng(1, 2, 3));
  fakes_.thumbnails.SetHeadMisses(true);

  // Without a key TheGamesDB is never asked. The probe misses and the index's first name of the
  // key "game" is downloaded.
  ASSERT_TRUE(fetcher_->FetchBoxartWithTitle(Context::Background(), id, game, "ROMs/SNES", *db_,
                                             "Game (Japan)", nullptr));
  EXPECT_EQ(fakes_.tgdb.Count("search"), 0);
  EXPECT_EQ(RawRequests().back(), "GET " + RawPath("Game%20%28USA%29.png"));
  // "Game (Japan)" is reduced to "game", which equals the key of the listed names, so the score is
  // a full 1.0 although the regions differ.
  EXPECT_EQ(Assets(id)[0].MatchScore, 1.0);

  // With a key it is asked after the probe misses; its failure falls through to the index.
  SetKey(config::kTheGamesDbApiKey, "SECRETKEY123");
  fakes_.tgdb.SetAnswer("search", 500, "down");
  // The index is already cached from the first call, so the fall through needs no new listing.
  ASSERT_TRUE(fetcher_->FetchBoxartWithTitle(Context::Background(), id, game, "ROMs/SNES", *db_,
                                             "Game (Japan)", nullptr));
  EXPECT_EQ(fakes_.tgdb.Count("search"), 1);
  EXPECT_EQ(RawRequests().back(), "GET " + RawPath("Game%20%28USA%29.png"));

  // Everything failing: the probe's and the index's errors together.
  fakes_.thumbnails.SetAnswer("contents", 500, "broken");
  // With the cached index in place the listing would not be asked for and the 500 would go unseen.
  fs::remove_all(cache_);
  // The key is still set and the search still fails, yet the expected text does not mention it:
  // TheGamesDB errors are dropped.
  Status failed = fetcher_->FetchBoxartWithTitle(Context::Background(), id, snes_ / "X.sfc",
                                                 "ROMs/SNES", *db_, "", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "direct probe failed (no direct match found for: X); index also failed: github api "
            "status: 500 — broken");
  // The cause keeps the index error by itself, without the text about the probe.
  ASSERT_NE(failed.error().Cause(), nullptr);
  EXPECT_EQ(failed.error().Cause()->Text(), "github api status: 500 — broken");
}

TEST_F(BoxartTest, EventsNeverBlockAndConcurrentFetchesLeaveOneWholeImage) {
  const int64_t id = FinishedDownload("Some Game.sfc");
  const fs::path game = snes_ / "Some Game.sfc";
  fakes_.thumbnails.SetImage("Some Game (USA).png", TinyPng());

  // A full channel drops the record; the fetch still succeeds at once.
  EventChannel full(1);
  // One record fills a channel of size 1, so there is no room for the asset_ready event. Finding
  // the filler afterwards shows that the older record was not pushed out.
  ASSERT_TRUE(full.TryPush(Event{.type = "filler"}));
  ASSERT_TRUE(fetcher_->FetchBoxartWithTitle(Context::Background(), id, game, "ROMs/SNES", *db_, "",
                                             &full));
  EXPECT_EQ(full.Size(), 1u);
  EXPECT_EQ(full.TryPop()->type, "filler");
  // Without a channel there is nobody to tell, and the fetch must work all the same.
  ASSERT_TRUE(fetcher_->FetchBoxartWithTitle(Context::Background(), id, game, "ROMs/SNES", *db_, "",
                                             nullptr));

  // Two fetches of one download held at the image together.
  fs::remove(BoxartFileFor(game));
  fakes_.thumbnails.Hold();
  auto fetch = [&] {
    return fetcher_->FetchBoxartWithTitle(Context::Background(), id, game, "ROMs/SNES", *db_, "",
                                          nullptr);
  };
  auto a = std::async(std::launch::async, fetch);
  auto b = std::async(std::launch::async, fetch);
  // Waiting for both requests makes the two fetches overlap instead of running one after the
  // other.
  ASSERT_TRUE(fakes_.thumbnails.WaitForHeld(2, milliseconds(5000)));
  fakes_.thumbnails.Release();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(ReadBytes(BoxartFileFor(game)), TinyPng());
  // The download has been saved four times in this test, twice at once, and still has a single
  // row.
  EXPECT_EQ(Assets(id).size(), 1u);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(BoxartTest, ImageOverTheCapIsRefusedAndRemoved) {
  const fs::path target = snes_ / ".media" / "Boxart" / "Big.png";
  fs::create_directories(target.parent_path());
  // 4097 bytes, one more than the limit named in the error.
  fakes_.thumbnails.SetImage("Big.png", std::string((4 << 10) + 1, 'x'));
  // DownloadFile is called directly, so the refusal is its own and no probe or index lookup plays
  // a part.
  Status big = fetcher_->DownloadFile(Context::Background(),
                                      fakes_.thumbnails.Origin() + RawPath("Big.png"), target);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().ends_with(": image larger than 4096 bytes")) << big.error().Text();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(TempFiles().empty());
  // An empty folder rules out a partial image under any other name as well.
  EXPECT_TRUE(fs::is_empty(target.parent_path()));
}

}  // namespace
}  // namespace moxel::assets
