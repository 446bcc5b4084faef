// TheGamesDB client and the secrets and guard rules of every request, against the fakes.
#include <gtest/gtest.h>

#include "assets/boxart_path.h"
#include "assets/fetcher_test_fixture.h"
#include "base/log.h"
#include "config/service_keys.h"

namespace moxel::assets {
namespace {

namespace fs = std::filesystem;
using testing::TgdbGame;
using testing::TgdbImage;
using testing::TinyPng;

// A distinctive text, so that a plain substring search can tell whether the key leaked into an
// error or a log line.
constexpr const char* kKey = "SECRETKEY123";

// Starts each test with a working service: a key, one game with id 42, one box-art image for it
// and the image's bytes. A test then changes only the part it is about.
class TgdbTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    SetKey(config::kTheGamesDbApiKey, kKey);
    fakes_.tgdb.SetGames({{42, "Sonic the Hedgehog"}});
    // The image names only its file; type and side keep the defaults of TgdbImage, which the tests
    // below rely on being acceptable box art.
    fakes_.tgdb.SetImages(42, std::vector<TgdbImage>{{.filename = "boxart/front/42-1.jpg"}});
    fakes_.tgdb.SetImageFile("boxart/front/42-1.jpg", TinyPng(9, 9, 9));
  }
  // Runs even when an ASSERT ends a test early, so a logger started by one test does not carry
  // over into the next.
  void TearDown() override { log::Reset(); }

  // Uses a category whose platform id is 6, the number that the query test expects in the address.
  Result<std::string> Cover(std::string_view title = "Sonic The Hedgehog") {
    return fetcher_->GetTGDBCoverURL(Context::Background(), title, "ROMs/SNES");
  }
};

// The two entry points word the unmapped-category error differently, hence two expected texts per
// row. The missing key is reported identically by both.
TEST_F(TgdbTest, NoKeyOrNoPlatformFailsBeforeAnyRequest) {
  const fs::path target = snes_ / "x.png";
  struct Case {
    std::string key;
    std::string category;
    std::string want_fetch;
    std::string want_cover;
  } cases[] = {
      {"", "ROMs/SNES", "THEGAMESDB_API_KEY not set", "THEGAMESDB_API_KEY not set"},
      {kKey, "ROMs/PS3", "no TGDB platform for category: ROMs/PS3",
       "no TGDB platform for: ROMs/PS3"},
      {kKey, "Emuladores", "no TGDB platform for category: Emuladores",
       "no TGDB platform for: Emuladores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " key " + c.key);
    // Replaces the key set by SetUp, so the first row runs with an empty one.
    SetKey(config::kTheGamesDbApiKey, c.key);
    auto fetched =
        fetcher_->FetchBoxartFromTGDB(Context::Background(), "Sonic", c.category, target);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().Text(), c.want_fetch);
    auto cover = fetcher_->GetTGDBCoverURL(Context::Background(), "Sonic", c.category);
    ASSERT_FALSE(cover);
    EXPECT_EQ(cover.error().Text(), c.want_cover);
  }
  // Checked once after the loop, so it covers both calls of every row: neither a missing key nor
  // an unknown category may reach the service.
  EXPECT_TRUE(fakes_.tgdb.Requests().empty());
}

TEST_F(TgdbTest, QueriesAreFormEncodedInKeyOrder) {
  auto cover = Cover();
  ASSERT_TRUE(cover) << cover.error().Text();
  EXPECT_EQ(*cover, fakes_.tgdb.Origin() + "/images/original/boxart/front/42-1.jpg");
  auto requests = fakes_.tgdb.Requests();
  // One search and one image listing. A third request would mean that asking for the address also
  // downloads the image.
  ASSERT_EQ(requests.size(), 2u);
  // Commas appear as %2C, brackets as %5B and %5D, and spaces as "+". The comparison is on the raw
  // target, so a changed parameter order fails too.
  EXPECT_EQ(requests[0].target,
            "/v1/Games/ByGameName?apikey=SECRETKEY123&fields=id%2Cgame_title%2Cplatform&filter%"
            "5Bplatform%5D=6&name=Sonic+The+Hedgehog");
  EXPECT_EQ(requests[1].target,
            "/v1/Games/Images?apikey=SECRETKEY123&filter%5Btype%5D=boxart&games_id=42");
}

// In the first row the matching title wins although it is second in the list and differs in the
// case of "The". In the second row no title equals "Sonic", so the first game, 7, is taken. The
// empty list must give an error, not an id.
TEST_F(TgdbTest, GameChoice) {
  struct Case {
    std::vector<TgdbGame> games;
    std::string title;
    Result<int64_t> want;
  } cases[] = {
      {{{7, "Sonic the Hedgehog 2"}, {42, "Sonic the Hedgehog"}}, "Sonic The Hedgehog", 42},
      {{{7, "Sonic the Hedgehog 2"}, {42, "Sonic the Hedgehog"}}, "Sonic", 7},
      {{}, "Sonic", Fail("no results for: Sonic (platform 6)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fakes_.tgdb.SetGames(c.games);
    auto id = fetcher_->TgdbSearchGame(Context::Background(), kKey, c.title, 6);
    ASSERT_EQ(id.has_value(), c.want.has_value());
    if (id) {
      EXPECT_EQ(*id, *c.want);
    } else {
      EXPECT_EQ(id.error().Text(), c.want.error().Text());
    }
  }
  // The status is 200 but the id is a text, not a number, so the failure has to come from decoding
  // and carry that prefix.
  fakes_.tgdb.SetAnswer("search", 200, R"({"data": {"games": [{"id": "x"}]}})");
  auto garbled = fetcher_->TgdbSearchGame(Context::Background(), kKey, "Sonic", 6);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Text().starts_with("decode: ")) << garbled.error().Text();
}

// A front image is preferred whatever the case of its side, a back image is accepted when there is
// no front, and other image types do not count even when marked front. A missing list and an empty
// list give the same error.
TEST_F(TgdbTest, ImageChoiceAndBase) {
  const std::string host = fakes_.tgdb.Origin() + "/images/original/";
  struct Case {
    const char* name;
    std::optional<std::vector<TgdbImage>> images;
    // Only the last two rows set a base address. A nullopt row placed after them could no longer
    // count on the fake's own host, so such rows belong before them.
    std::optional<std::string> original;  // nullopt: the fake's own image host
    std::string want;                     // an address, or the error text
    bool ok;
  } cases[] = {
      {"FRONT after back",
       std::vector<TgdbImage>{{.side = "back", .filename = "b.jpg"},
                              {.type = "fanart", .side = "front", .filename = "f.jpg"},
                              {.side = "FRONT", .filename = "F.jpg"}},
       std::nullopt, host + "F.jpg", true},
      {"back only", std::vector<TgdbImage>{{.side = "back", .filename = "b.jpg"}}, std::nullopt,
       host + "b.jpg", true},
      {"no box art", std::vector<TgdbImage>{{.type = "screenshot", .filename = "s.jpg"}},
       std::nullopt, "no boxart found for game 42", false},
      {"no list", std::nullopt, std::nullopt, "no images for game 42", false},
      {"empty list", std::vector<TgdbImage>{}, std::nullopt, "no images for game 42", false},
      {"empty original: the built-in image host",
       std::vector<TgdbImage>{{.filename = "boxart/front/1-1.jpg"}}, "",
       fakes_.tgdb.Origin() + "/images/original/boxart/front/1-1.jpg", true},
      {"one slash between", std::vector<TgdbImage>{{.filename = "boxart/front/1-1.jpg"}},
       "https://cdn.example/base//", "https://cdn.example/base/boxart/front/1-1.jpg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.tgdb.SetImages(42, c.images);
    // An empty text is a set value, unlike nullopt: the service then answers with an empty base
    // and the client must fall back to its configured host. The last row checks that surplus
    // slashes at the end of a base shrink to one.
    if (c.original) fakes_.tgdb.SetOriginalBase(*c.original);
    auto url = fetcher_->TgdbGetBoxartURL(Context::Background(), kKey, 42);
    // The outcome is asserted first, since want holds an address in some rows and an error text in
    // others; comparing texts alone would not tell which one arrived.
    ASSERT_EQ(url.has_value(), c.ok) << (url ? *url : url.error().Text());
    EXPECT_EQ(url ? *url : url.error().Text(), c.want);
  }
}

// First a refused search must surface with its stage, status and body; then the same fake, working
// again, serves a whole refetch that ends in a stored file and a database row.
TEST_F(TgdbTest, RefusalAndSuccessThroughTheRefetch) {
  fakes_.tgdb.SetAnswer("search", 403, R"({"code":403,"status":"Forbidden"})");
  auto refused =
      fetcher_->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", snes_ / "x.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            R"(tgdb search: status 403: {"code":403,"status":"Forbidden"})");
  // Drops the forced 403, so the search answers from the games set in SetUp again.
  fakes_.tgdb.ClearAnswer("search");

  const int64_t id = FinishedDownload("Sonic The Hedgehog (USA).sfc");
  const fs::path game = snes_ / "Sonic The Hedgehog (USA).sfc";
  ASSERT_TRUE(fetcher_->FetchBoxartWithTitle(Context::Background(), id, game, "ROMs/SNES", *db_, "",
                                             nullptr));
  const fs::path art = BoxartFileFor(game);
  // The stored bytes must equal the fake's image, which shows that the file came from this service
  // and was not altered.
  EXPECT_EQ(testing::ReadBytes(art), TinyPng(9, 9, 9));
  auto assets = Assets(id);
  ASSERT_EQ(assets.size(), 1u);
  // The source is the service name plus the local path, not the address the image was read from.
  EXPECT_EQ(assets[0].Source, "thegamesdb:" + art.string());
  EXPECT_EQ(assets[0].Path, art.string());
  EXPECT_EQ(assets[0].MatchScore, 1.0);
  // The probe came first and missed; the index was never needed.
  EXPECT_EQ(fakes_.thumbnails.Count("raw"), 9);
  // The nine raw requests match the nine entries of ProbeSuffixes, one per suffix, so a longer
  // suffix list changes that number. Zero listings show that the service was asked without loading
  // the repository index.
  EXPECT_EQ(fakes_.thumbnails.Count("contents"), 0);
}

// No failure text and no log line ever holds the TheGamesDB key or the GitHub token.
TEST_F(TgdbTest, SecretsStayOutOfErrorsAndLogs) {
  // Logging starts before the first request, so that everything the failing calls write lands in
  // the file read back at the end.
  ASSERT_TRUE(log::Init(tmp_.path() / "logdata"));
  constexpr const char* kToken = "ghp_SECRETTOKEN456";
  SetKey(config::kGithubToken, kToken);
  FetcherLimits limits = TestLimits();
  // Keeps the held-answer stage short: each held call gives up after half a second.
  limits.timeout = std::chrono::milliseconds(500);
  auto quick = MakeFetcher(limits);
  std::vector<std::string> errors;
  // A failed ASSERT inside a lambda leaves only the lambda, not the test. A call that wrongly
  // succeeds is therefore also missing from errors, and the count check below notices it.
  auto collect = [&errors](const auto& r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error().Text());
  };
  const fs::path target = snes_ / "t.png";

  // A 403 whose body echoes the query, on both services.
  const std::string echo = std::string("you sent apikey=") + kKey + " and Bearer " + kToken;
  // A server that repeats the credentials is the hardest case, because the body of a refused
  // request is quoted in the error text.
  fakes_.tgdb.SetAnswer("search", 403, echo);
  fakes_.thumbnails.SetAnswer("contents", 403, echo);
  collect(quick->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target));
  collect(quick->FetchIndex(Context::Background(), kSnesRepo));
  // Proves that the quoted body was really there and had its secrets replaced. Without this, the
  // searches below could pass merely because the error left the body out.
  EXPECT_NE(errors.back().find("[redacted]"), std::string::npos) << errors.back();

  // An over-cap answer.
  fakes_.tgdb.SetAnswer("search", 200, std::string(70 << 10, ' '));
  // 70 << 10 is 71,680 bytes of spaces, so the size is what makes the answer fail, before its
  // content could matter.
  fakes_.thumbnails.SetAnswer("contents", 200, std::string(70 << 10, ' '));
  collect(quick->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target));
  collect(quick->FetchIndex(Context::Background(), kSnesRepo));

  // A blocked image address.
  fakes_.tgdb.ClearAnswer("search");
  // The search has to work again here, since the image address is used only after search and
  // listing have succeeded. The index has no such step, so this stage adds one error instead of
  // two.
  fakes_.tgdb.SetOriginalBase("http://169.254.169.254/i/");
  collect(quick->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target));

  // A held answer past the time-out.
  fakes_.tgdb.Hold();
  fakes_.thumbnails.Hold();
  collect(quick->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target));
  collect(quick->FetchIndex(Context::Background(), kSnesRepo));
  fakes_.tgdb.Release();
  fakes_.thumbnails.Release();

  // A refused connection.
  fakes_.tgdb.Stop();
  fakes_.thumbnails.Stop();
  collect(quick->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target));
  collect(quick->FetchIndex(Context::Background(), kSnesRepo));
  log::Reset();

  // Two errors each from the 403, over-cap, time-out and refused-connection stages, plus one from
  // the blocked address: 4 × 2 + 1 = 9. A new stage must raise this number.
  ASSERT_EQ(errors.size(), 9u);
  for (const auto& text : errors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
  // The log is searched as one text, so a secret is found on whatever line or level it was
  // written.
  const std::string log_text =
      testing::ReadBytes(tmp_.path() / "logdata" / "logs" / "moxel-downloader.log");
  EXPECT_EQ(log_text.find(kKey), std::string::npos);
  EXPECT_EQ(log_text.find(kToken), std::string::npos);
}

// The image address comes from the service's answer, so it is checked like any outside input. The
// "tgdb download: " prefix shows that search and listing went through and only the last stage was
// refused.
TEST_F(TgdbTest, ImageAddressesGoThroughTheGuard) {
  const fs::path target = snes_ / "t.png";
  fakes_.tgdb.SetOriginalBase("http://169.254.169.254/i/");
  auto blocked = fetcher_->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("tgdb download: ")) << blocked.error().Text();
  EXPECT_TRUE(blocked.error().Text().ends_with("endereço interno bloqueado: 169.254.169.254"))
      << blocked.error().Text();

  // A scheme other than HTTP must be refused as well, so that an answer cannot make the client
  // read a local file.
  fakes_.tgdb.SetOriginalBase("file:///etc/");
  auto file = fetcher_->FetchBoxartFromTGDB(Context::Background(), "Sonic", "ROMs/SNES", target);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Text().starts_with("tgdb download: ")) << file.error().Text();
  // After both refusals neither the target nor a temporary file may remain.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(TempFiles().empty());

  // The shipped guard refuses the loopback fake before any packet leaves.
  FetcherOptions shipped;
  // Only the cache folder is set, so the guard keeps its default instead of the loopback-friendly
  // one that the fakes need.
  shipped.cache_dir = cache_;
  Fetcher real(shipped);
  Status refused =
      real.DownloadFile(Context::Background(),
                        fakes_.tgdb.Origin() + "/images/original/boxart/front/42-1.jpg", target);
  ASSERT_FALSE(refused);
  // The fake's image route was not reached by the two earlier attempts either, so zero holds for
  // the whole test and shows that the refusal came before the request.
  EXPECT_EQ(fakes_.tgdb.Count("image"), 0);
  EXPECT_FALSE(fs::exists(target));
}

// A listing redirected to another host loses its token on the way; the target is still read.
TEST_F(TgdbTest, GithubTokenNeverFollowsARedirectToAnotherHost) {
  SetKey(config::kGithubToken, "ghp_SECRETTOKEN456");
  // A second loopback address makes the redirect target a different host, not just a different
  // port.
  testing::FakeHttpServer elsewhere("127.0.0.2");
  elsewhere.ServeText("/page", R"([{"name": "Moved.png", "type": "file"}])");
  testing::FakeHttpServer api;
  // The handler holds a reference to elsewhere, so elsewhere is declared first and is destroyed
  // after api.
  api.SetFallback([&elsewhere](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere.Url("/page"));
  });
  FetcherOptions options;
  options.cache_dir = cache_;
  // Both servers are on loopback, so the guard has to admit it or the request would fail before
  // any redirect.
  options.guard = testing::LoopbackGuard();
  options.endpoints.github_api = api.Origin();
  options.service_key = [](std::string_view name) {
    return name == config::kGithubToken ? std::string("ghp_SECRETTOKEN456") : std::string();
  };
  Fetcher redirected(std::move(options));
  auto names = redirected.FetchIndex(Context::Background(), kSnesRepo);
  ASSERT_TRUE(names) << names.error().Text();
  // "Moved.png" is listed as "Moved": the index holds names without the image extension. It also
  // proves that the redirect was followed to the end.
  EXPECT_EQ(*names, std::vector<std::string>{"Moved"});
  ASSERT_EQ(api.RequestCount(), 1u);
  // Shows that the token was sent to the first host at all; otherwise its absence at the second
  // would prove nothing.
  EXPECT_TRUE(api.Requests()[0].headers.contains("Authorization"));
  ASSERT_EQ(elsewhere.RequestCount(), 1u);
  EXPECT_FALSE(elsewhere.Requests()[0].headers.contains("Authorization"));
}

}  // namespace
}  // namespace moxel::assets
