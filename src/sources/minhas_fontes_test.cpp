/*
 * Tests the own-source searcher against a scripted lister, a link list and a clock that the test
 * controls. Make builds a searcher whose three callbacks read the fixture's state, so a test sets
 * links and answers, runs Search, and then checks the candidates, the call counters and the saved
 * JSON file. Tests of overlapping work hold a link, run Search on a second thread and wait on the
 * lister's counters instead of sleeping. That order matters: wait until the listing is in flight,
 * act on it, release it, then join before reading the result the thread wrote.
 */
#include "sources/minhas_fontes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "sources/score.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scripted lister: answers per link, gates, counters. Waits are bounded only by ctest.
class Lister {
 public:
  // Replaces an earlier answer for the same link, so a test can turn a working link into a failing
  // one between two searches.
  void Set(const std::string& link, Result<Arquivos> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(link, std::move(answer));
  }
  // Calls for a held link block until Release or until their context ends. Hold must come before
  // the search, because a call that found the link free has already gone on to its answer.
  void Hold(const std::string& link) {
    std::lock_guard lock(mu_);
    held_.insert(link);
  }
  // An empty link releases every held link at once.
  void Release(const std::string& link = "") {
    std::lock_guard lock(mu_);
    if (link.empty()) {
      held_.clear();
    } else {
      held_.erase(link);
    }
    cv_.notify_all();
  }
  // Returns once n calls are inside the lister at the same moment. With held links they stay
  // there, so the test can act while the listing is surely running.
  void WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ >= n; });
  }
  // Counts finished calls over all links, failed and cancelled ones included. It says that the
  // lister is done, not that the searcher has already stored the answer.
  void WaitCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ >= n; });
  }
  int Calls(const std::string& link) {
    std::lock_guard lock(mu_);
    return calls_[link];
  }
  int TotalCalls() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [_, c] : calls_) n += c;
    return n;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  bool SawCancel() {
    std::lock_guard lock(mu_);
    return saw_cancel_;
  }

  Result<Arquivos> operator()(const Context& ctx, const std::string& link) {
    // Registered before taking the lock: for a context already cancelled it runs at once.
    auto woken = ctx.OnCancel([this] {
      // Taking the mutex before notifying closes the gap between a waiter's check of ctx.Done()
      // and its going to sleep; without it the wake-up could fall in that gap and be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Declared after the cancel registration, so it is unlocked before that registration is
    // destroyed and a callback running at that moment can still get the mutex.
    std::unique_lock lock(mu_);
    ++calls_[link];
    ++in_flight_;
    // Recorded on entry, while the call still counts as in flight, so the peak shows how many
    // listings really overlapped.
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.contains(link) || ctx.Done(); });
    --in_flight_;
    // The lock stays held from here until the answer is chosen. A test woken by WaitCalls
    // therefore cannot cancel this call before its ctx.Done() check below.
    ++finished_;
    cv_.notify_all();
    // Cancellation wins over a scripted answer, even when the link was released at the same time.
    if (ctx.Done()) {
      saw_cancel_ = true;
      return Fail(ctx.Err().error());
    }
    auto it = answers_.find(link);
    // An unscripted link succeeds with a default Arquivos. The cache test relies on this being
    // distinct from a listing made from an empty vector.
    if (it == answers_.end()) return Arquivos{};
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Result<Arquivos>> answers_;
  std::set<std::string> held_;
  std::map<std::string, int> calls_;
  int in_flight_ = 0, max_in_flight_ = 0, finished_ = 0;
  bool saw_cancel_ = false;
};

class MinhasFontesTest : public testing::TempDirTest {
 protected:
  // Only composes the path; neither the directory nor the file is created here.
  void SetUp() override { cache_ = (tmp_.path() / "cache" / "minhas-fontes.json").string(); }

  // Overwrites any clock passed in options and leaves the other options alone. The clock and link
  // callbacks capture the fixture, so the searcher must not call them after the fixture is gone;
  // the lister is held by shared pointer instead.
  std::shared_ptr<MinhasFontes> Make(std::string cache_file, MinhasFontesOptions options = {}) {
    options.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    return std::make_shared<MinhasFontes>(
        [this] {
          std::lock_guard lock(mu_);
          return links_;
        },
        std::move(cache_file),
        [lister = lister_](const Context& ctx, const std::string& link) {
          return (*lister)(ctx, link);
        },
        options);
  }
  void SetLinks(std::vector<FonteLink> links) {
    std::lock_guard lock(mu_);
    links_ = std::move(links);
  }
  // Moves only the clock that stamps and ages listings. Context timeouts still run in real time.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // Needed because the searcher may call the link and clock callbacks from other threads while the
  // test body changes the values.
  std::mutex mu_;
  std::vector<FonteLink> links_;  // guarded by mu_
  // A whole second, so the time compares equal after being written to the cache file as text and
  // parsed back.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<Lister> lister_ = std::make_shared<Lister>();
  std::string cache_;
};

// For "Super Mario World" in ROMs/SNES the tests expect only the first and last entries. The order
// is part of the contract: the cache test looks at index 0, which has a size and no category, and
// at index 4, the one entry with a category.
std::vector<ArquivoFonte> SnesFiles() {
  return {
      {.URL = "http://nas/snes/Super%20Mario%20World%20(USA).sfc",
       .Nome = "Super Mario World (USA).sfc",
       .Size = 524288},
      {.URL = "http://nas/snes/smw2.sfc", .Nome = "Super Mario World 2 - Yoshi's Island (USA).sfc"},
      {.URL = "http://nas/nes/smw.nes", .Nome = "Super Mario World.nes"},
      {.URL = "http://nas/snes/leia.txt", .Nome = "Super Mario World.txt"},
      {.URL = "http://nas/pasta/smw.zip", .Nome = "Super Mario World [b].zip", .Cat = "ROMs/SNES"},
  };
}

TEST_F(MinhasFontesTest, ScoresFilesOfTheCategoryIntoCandidates) {
  SetLinks({{"NAS", "http://nas/"}, {"Espelho", "http://mirror/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  // The same file link through a second source gives no second candidate.
  lister_->Set("http://mirror/", Arquivos(std::vector<ArquivoFonte>{SnesFiles()[0]}));
  auto m = Make(cache_);
  auto found = m->Search(Context::Background(), "Super Mario World", "ROMs/SNES");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->incomplete);
  ASSERT_EQ(found->candidates.size(), 2u);
  const Candidate& best = found->candidates[0];
  EXPECT_EQ(best.Title, "Super Mario World (USA)");
  EXPECT_EQ(best.Console, "ROMs/SNES");
  EXPECT_EQ(best.URL, "http://nas/snes/Super%20Mario%20World%20(USA).sfc");
  // Either link may be credited, since the test does not fix which of the two listings is taken
  // first.
  EXPECT_TRUE(best.Source == "minhas_fontes:NAS" || best.Source == "minhas_fontes:Espelho");
  EXPECT_EQ(best.SizeBytes, 524288);
  // The region tag in the file name costs nothing: "Super Mario World (USA).sfc" is still a full
  // match.
  EXPECT_DOUBLE_EQ(best.Score, 1.0);
  EXPECT_EQ(best.FilenameHint, "Super Mario World (USA).sfc");
  EXPECT_EQ(found->candidates[1].URL, "http://nas/pasta/smw.zip");
  EXPECT_EQ(found->candidates[1].Title, "Super Mario World [b]");

  Json j = best;
  EXPECT_TRUE(j["Headers"].is_null());
  EXPECT_EQ(j["NeedsResolution"], false);
  EXPECT_EQ(j["LicenseKey"], "");
  EXPECT_EQ(j.size(), 10u);

  // No links, or a title of stop words only: nothing, and no listing.
  const int calls = lister_->TotalCalls();
  EXPECT_TRUE(m->Search(Context::Background(), "The Of", "ROMs/SNES")->candidates.empty());
  SetLinks({});
  EXPECT_TRUE(
      m->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.empty());
  EXPECT_EQ(lister_->TotalCalls(), calls);
  EXPECT_EQ(m->Name(), "minhas_fontes");
  EXPECT_TRUE(m->Supports("Qualquer/Coisa"));
}

// The indexed search must give exactly what scoring every file, in listing order, gives.
TEST_F(MinhasFontesTest, SameResultAsScoringEveryFile) {
  const std::vector<std::string> words = {"super", "mario", "world", "zelda",   "link", "past",
                                          "2",     "iii",   "the",   "of",      "kart", "ação",
                                          "Ação",  "x",     "64",    "pokémon", "ouro", "tora"};
  const std::vector<std::string> exts = {".sfc", ".nes", ".zip", ".txt", ".iso", ".gba"};
  // The fixed seed gives the same names on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::vector<ArquivoFonte> files;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int w = 0; w < n; ++w) name += (w ? " " : "") + words[rng() % words.size()];
    name += exts[rng() % exts.size()];
    files.push_back({.URL = "http://h/" + std::to_string(i % 2900) + "/" + name,
                     .Nome = name,
                     .Cat = rng() % 3 == 0 ? "ROMs/SNES" : "",
                     .Size = static_cast<int64_t>(rng() % 3) * 1000});
  }
  SetLinks({{"A", "http://a/"}});
  lister_->Set("http://a/", Arquivos(files));
  // The limit is far above the 3000 files, so no match is cut off and the full order can be
  // compared.
  auto m = Make("", {.max_results = 100000});
  for (const std::string title : {"Super Mario World", "Zelda Link Past", "Tora Tora", "Ação X",
                                  "Mario Kart 64", "Pokémon Ouro"}) {
    for (const std::string console : {"ROMs/SNES", "ROMs/NES", "ROMs/GBA"}) {
      const auto query = detail::TokensTitulo(title);
      std::vector<Candidate> expected;
      std::set<std::string> seen;
      for (const ArquivoFonte& f : files) {
        // Plain reference version: one pass in listing order, with the same category test, score
        // and threshold for every file.
        if (seen.contains(f.URL) || !detail::ArquivoDoConsole(f, console)) continue;
        const double score = detail::NotaNome(query, f.Nome);
        if (score < 0.75) continue;
        // A link is marked only once its file is accepted. If an earlier entry with the same link
        // fails the category or the score, a later one can still count.
        seen.insert(f.URL);
        expected.push_back({.URL = f.URL, .Score = score});
      }
      // The sort must be stable: files with equal scores stay in listing order, and the loop below
      // compares links position by position.
      std::stable_sort(expected.begin(), expected.end(),
                       [](auto& a, auto& b) { return a.Score > b.Score; });
      auto found = m->Search(Context::Background(), title, console);
      ASSERT_TRUE(found);
      ASSERT_EQ(found->candidates.size(), expected.size()) << title << " " << console;
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found->candidates[i].URL, expected[i].URL) << title << " " << console;
        EXPECT_DOUBLE_EQ(found->candidates[i].Score, expected[i].Score);
      }
    }
  }
}

TEST_F(MinhasFontesTest, KeepsTheTwentyBest) {
  std::vector<ArquivoFonte> files;
  for (int i = 0; i < 25; ++i) {
    // Longer names score lower; the listing order is worst first.
    std::string name = "Zelda";
    // The padding is spaces only and does not change the score. Files 5 to 24 all reach 1.0, while
    // files 0 to 4 also carry "Extra" and get 0.8, which leaves exactly the twenty that the
    // default limit allows.
    for (int k = 0; k < 24 - i; ++k) name += " ";
    name += (i < 5 ? " Extra" : "") + std::string(".sfc");
    files.push_back({.URL = "http://h/" + std::to_string(i), .Nome = name});
  }
  SetLinks({{"A", "http://a/"}});
  lister_->Set("http://a/", Arquivos(files));
  auto found = Make("")->Search(Context::Background(), "Zelda", "ROMs/SNES");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->candidates.size(), 20u);
  // The five weaker ones («Zelda Extra», 0.8 each) are the ones left out.
  for (const Candidate& c : found->candidates) EXPECT_DOUBLE_EQ(c.Score, 1.0);
  // All twenty tie at 1.0, so the first is the earliest of them in the listing, file 5.
  EXPECT_EQ(found->candidates[0].URL, "http://h/5");
}

TEST_F(MinhasFontesTest, ListingsAreFreshForTwelveHoursAndFailuresAreNotKept) {
  SetLinks({{"NAS", "http://nas/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  auto m = Make(cache_);
  const Context bg = Context::Background();
  EXPECT_EQ(m->Search(bg, "Super Mario World", "ROMs/SNES")->candidates.size(), 2u);
  EXPECT_EQ(lister_->Calls("http://nas/"), 1);
  Advance(11h);
  EXPECT_EQ(m->Search(bg, "Super Mario World", "ROMs/SNES")->candidates.size(), 2u);
  EXPECT_EQ(lister_->Calls("http://nas/"), 1);
  // The listing is now 11 + 2 = 13 hours old, past the 12-hour limit, so the next search has to
  // list again.
  Advance(2h);
  lister_->Set("http://nas/", Fail(Error("servidor fora do ar")));
  auto found = m->Search(bg, "Super Mario World", "ROMs/SNES");
  ASSERT_TRUE(found);
  // The expired listing is not used as a fallback when the new one fails. A failed link also does
  // not set incomplete, which is kept for links cut off by the search's context.
  EXPECT_TRUE(found->candidates.empty());
  EXPECT_FALSE(found->incomplete);
  EXPECT_EQ(lister_->Calls("http://nas/"), 2);
  // The failure is not cached: the next search lists again.
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  EXPECT_EQ(m->Search(bg, "Super Mario World", "ROMs/SNES")->candidates.size(), 2u);
  EXPECT_EQ(lister_->Calls("http://nas/"), 3);
}

TEST_F(MinhasFontesTest, CacheFileRoundTrip) {
  SetLinks({{"NAS", "http://nas/"}, {"Site", "http://site/"}, {"Vazia", "http://vazia/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  lister_->Set("http://vazia/", Arquivos(std::vector<ArquivoFonte>{}));
  {
    // The inner scope destroys the searcher, which closes it, before the file is read.
    auto m = Make(cache_);
    (void)m->Search(Context::Background(), "Super Mario World", "ROMs/SNES");
  }
  EXPECT_EQ(testing::FileMode(cache_) & 0777, 0600u);
  auto doc = ParseJson(testing::ReadBytes(cache_));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 3u);
  // The two kinds of empty listing stay distinct on disk: the default Arquivos of the unscripted
  // link is saved as null, the empty vector as [].
  EXPECT_TRUE((*doc)["http://site/"]["arquivos"].is_null());
  EXPECT_TRUE((*doc)["http://vazia/"]["arquivos"].is_array());
  EXPECT_TRUE((*doc)["http://vazia/"]["arquivos"].empty());
  const Json& first = (*doc)["http://nas/"]["arquivos"][0];
  // Compares the whole object, so it also checks that an entry without a category has no "c" key.
  EXPECT_EQ(first, Json({{"u", SnesFiles()[0].URL}, {"n", SnesFiles()[0].Nome}, {"s", 524288}}));
  EXPECT_EQ((*doc)["http://nas/"]["arquivos"][4]["c"], "ROMs/SNES");
  auto at = ParseRfc3339((*doc)["http://nas/"]["at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, now_);

  // A new searcher reads the file instead of listing again; a link dropped from the list is gone
  // from the file at the next save.
  SetLinks({{"NAS", "http://nas/"}, {"Vazia", "http://vazia/"}});
  auto again = Make(cache_);
  const int calls = lister_->TotalCalls();
  EXPECT_EQ(
      again->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.size(),
      2u);
  // The clock has not moved, so the entries read from the file are still fresh and serve the
  // search without a listing.
  EXPECT_EQ(lister_->TotalCalls(), calls);
  again->Esquecer();
  doc = ParseJson(testing::ReadBytes(cache_));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->empty());
  EXPECT_EQ(
      again->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.size(),
      2u);
  // One listing by the first searcher and one after the cache was forgotten; the search served
  // from the file added none.
  EXPECT_EQ(lister_->Calls("http://nas/"), 2);
  doc = ParseJson(testing::ReadBytes(cache_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 2u);
  EXPECT_FALSE(doc->contains("http://site/"));
}

TEST_F(MinhasFontesTest, BrokenCacheFileIsIgnored) {
  // This is valid JSON with the wrong shape: "at" is a number where a time string belongs. The
  // searcher must carry on as if nothing were cached.
  testing::WriteBytes(tmp_.path() / "quebrado.json", "{\"http://nas/\": {\"at\": 5}}");
  SetLinks({{"NAS", "http://nas/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  auto m = Make((tmp_.path() / "quebrado.json").string());
  EXPECT_EQ(m->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.size(),
            2u);
  EXPECT_EQ(lister_->Calls("http://nas/"), 1);
}

TEST_F(MinhasFontesTest, ListingOutlivesTheSearchThatGaveUpAndIsShared) {
  SetLinks({{"NAS", "http://nas/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  lister_->Hold("http://nas/");
  auto m = Make(cache_);
  // The first search's time runs out while the link is still being listed: nothing found, and
  // it says so.
  auto cut = m->Search(Context::WithTimeout(Context::Background(), 50ms), "Super Mario World",
                       "ROMs/SNES");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->candidates.empty());
  EXPECT_TRUE(cut->incomplete);
  // The listing goes on; a later search waits for that same listing.
  Result<Found> later = Found{};
  std::jthread waiter(
      [&] { later = m->Search(Context::Background(), "Super Mario World", "ROMs/SNES"); });
  // The order against the waiter does not matter. If it arrives before the release it joins the
  // running listing, if later it finds the stored one, and both ways the link is listed once.
  lister_->Release();
  waiter.join();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->candidates.size(), 2u);
  EXPECT_FALSE(later->incomplete);
  EXPECT_EQ(lister_->Calls("http://nas/"), 1);
  // The first search's timeout ended its own wait and never reached the listing's context.
  EXPECT_FALSE(lister_->SawCancel());
}

TEST_F(MinhasFontesTest, ForgettingDuringAListingDoesNotKeepIt) {
  SetLinks({{"NAS", "http://nas/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  lister_->Hold("http://nas/");
  auto m = Make(cache_);
  Result<Found> first = Found{};
  std::jthread searcher(
      [&] { first = m->Search(Context::Background(), "Super Mario World", "ROMs/SNES"); });
  // Without this wait Esquecer could run before the listing began, and that listing would then
  // rightly be kept.
  lister_->WaitInFlight(1);
  m->Esquecer();
  lister_->Release();
  searcher.join();
  // The waiter still gets the listing...
  ASSERT_TRUE(first);
  EXPECT_EQ(first->candidates.size(), 2u);
  // ...but it was not kept: the next search lists again.
  EXPECT_EQ(m->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.size(),
            2u);
  EXPECT_EQ(lister_->Calls("http://nas/"), 2);
}

TEST_F(MinhasFontesTest, AtMostFourLinksAtOnce) {
  std::vector<FonteLink> links;
  for (int i = 0; i < 7; ++i) {
    const std::string url = "http://h" + std::to_string(i) + "/";
    links.push_back({"L" + std::to_string(i), url});
    lister_->Set(url,
                 Arquivos(std::vector<ArquivoFonte>{{.URL = url + "z.sfc", .Nome = "Zelda.sfc"}}));
    // Holding all seven links keeps the first four from finishing, so a fifth listing started too
    // early would show in the peak.
    lister_->Hold(url);
  }
  SetLinks(links);
  auto m = Make("");
  Result<Found> found = Found{};
  std::jthread searcher([&] { found = m->Search(Context::Background(), "Zelda", "ROMs/SNES"); });
  // Proves that four do run together; the peak check below proves that there are never more, also
  // while the other three follow.
  lister_->WaitInFlight(4);
  lister_->Release();
  searcher.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->candidates.size(), 7u);
  EXPECT_EQ(lister_->MaxInFlight(), 4);
}

TEST_F(MinhasFontesTest, CloseCancelsListingsAndStartsNoMore) {
  SetLinks({{"NAS", "http://nas/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  lister_->Hold("http://nas/");
  auto m = Make(cache_);
  Result<Found> found = Found{};
  std::jthread searcher(
      [&] { found = m->Search(Context::Background(), "Super Mario World", "ROMs/SNES"); });
  lister_->WaitInFlight(1);
  m->Close();
  searcher.join();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->candidates.empty());
  EXPECT_TRUE(lister_->SawCancel());
  // Released so that a listing wrongly started after Close would finish and be counted instead of
  // blocking the test.
  lister_->Release();
  EXPECT_TRUE(
      m->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.empty());
  EXPECT_EQ(lister_->Calls("http://nas/"), 1);
}

TEST_F(MinhasFontesTest, WarmUpListsEveryLinkIntoTheCache) {
  SetLinks({{"NAS", "http://nas/"}, {"Falha", "http://falha/"}, {"Outro", "http://outro/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  lister_->Set("http://falha/", Fail(Error("recusado")));
  auto m = Make(cache_);
  m->Aquecer(Context::Background());
  // A failing link does not stop the warm-up.
  lister_->WaitCalls(3);
  // Close joins the warm-up thread, so the file is read only after that thread has ended.
  m->Close();
  auto doc = ParseJson(testing::ReadBytes(cache_));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->contains("http://nas/"));
  EXPECT_TRUE(doc->contains("http://outro/"));
  EXPECT_FALSE(doc->contains("http://falha/"));
}

TEST_F(MinhasFontesTest, InstalledSearcherIsReplacedAndClosed) {
  auto first = SetMinhasFontes(
      [] { return std::vector<FonteLink>{}; }, "",
      [](const Context&, const std::string&) -> Result<Arquivos> { return Arquivos{}; });
  EXPECT_EQ(MinhasAtual(), first);
  SetLinks({{"NAS", "http://nas/"}});
  lister_->Set("http://nas/", Arquivos(SnesFiles()));
  auto second = SetMinhasFontes(
      [this] {
        std::lock_guard lock(mu_);
        return links_;
      },
      "",
      [lister = lister_](const Context& ctx, const std::string& link) {
        return (*lister)(ctx, link);
      });
  EXPECT_EQ(MinhasAtual(), second);
  AquecerMinhasFontes(Context::Background());
  lister_->WaitCalls(1);
  EXPECT_EQ(
      second->Search(Context::Background(), "Super Mario World", "ROMs/SNES")->candidates.size(),
      2u);
  // The search either joined the warm-up's listing or used its stored result, so the link was
  // listed once.
  EXPECT_EQ(lister_->Calls("http://nas/"), 1);
  // The installed searcher is process-wide and its link callback captures this fixture, so it has
  // to be closed before the test ends.
  CloseMinhasFontes();
  EXPECT_EQ(MinhasAtual(), nullptr);
}

}  // namespace
}  // namespace moxel::sources
