/*
 * Drives the registry through scripted fake searchers and checks what comes out: the order of the
 * merged candidates, the console stamped on them, how failures and partial answers are reported,
 * and which searchers a rule or category leaves out. Each fake answers by title, so a test scripts
 * its fakes, builds a registry over them and searches once or more. The fixture test instead uses
 * the process-wide installed searcher, so it closes that searcher both before it starts and when
 * it ends.
 */
#include "sources/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db_test_fixture.h"
#include "sources/minhas_fontes.h"
#include "testing/fake_source.h"
#include "testing/scoped_env.h"

namespace moxel::sources {
namespace {

// Members are initialised in declaration order, so Title copies `url` before URL moves it away;
// with the two swapped, Title would be read from a moved-from string.
Candidate Cand(std::string url, double score, std::string source) {
  return {.Title = url, .URL = std::move(url), .Source = std::move(source), .Score = score};
}

// Keeps the order of the candidates, so comparing the result checks ranking as well as content.
std::vector<std::string> Urls(const Found& found) {
  std::vector<std::string> out;
  for (const Candidate& c : found.candidates) out.push_back(c.URL);
  return out;
}

// Expected order by score: m2 (0.95), o1 (0.9), then the tie at 0.8, where m1 goes before o2.
TEST(RegistryTest, MergesBestFirstOwnSourcesFirstOnTies) {
  auto other = std::make_shared<testing::FakeSource>("catalogo");
  auto mine = std::make_shared<testing::FakeSource>("minhas_fontes");
  other->SetCandidates("Zelda", {Cand("o1", 0.9, "catalogo"), Cand("o2", 0.8, "catalogo")});
  mine->SetCandidates("Zelda",
                      {Cand("m1", 0.8, "minhas_fontes:NAS"), Cand("m2", 0.95, "minhas_fontes:NAS")},
                      /*incomplete=*/true);
  // `other` is passed first, so listing order alone would put o2 ahead of m1 and fail the tie
  // check.
  auto registry = RegistryOf({other, mine}, "");
  auto found = registry->Search(Context::Background(), "Zelda", "ROMs/SNES");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(Urls(*found), (std::vector<std::string>{"m2", "o1", "m1", "o2"}));
  // One partial answer is enough to mark the merged result incomplete.
  EXPECT_TRUE(found->incomplete);
  // Cand leaves Console empty, so the value seen here was filled in by the registry.
  for (const Candidate& c : found->candidates) EXPECT_EQ(c.Console, "ROMs/SNES");
  // Each searcher ran once, with the registry's limit on its context.
  EXPECT_EQ(other->Calls(), (std::vector<std::string>{"Zelda|ROMs/SNES"}));
  // The background context has no deadline of its own, so this one was added by the registry.
  EXPECT_TRUE(other->LastHadDeadline());
}

TEST(RegistryTest, FailuresSurfaceOnlyWhenNothingWasFound) {
  auto bad = std::make_shared<testing::FakeSource>("a");
  auto worse = std::make_shared<testing::FakeSource>("b");
  auto good = std::make_shared<testing::FakeSource>("c");
  bad->SetError("Zelda", Error("listagem falhou"));
  worse->SetError("Zelda", Error("tempo esgotado"));
  good->SetCandidates("Zelda", {Cand("g1", 0.8, "c")});

  // The failure of `bad` is dropped because `good` found something.
  auto found = RegistryOf({bad, good}, "")->Search(Context::Background(), "Zelda", "ROMs/SNES");
  ASSERT_TRUE(found);
  EXPECT_EQ(Urls(*found), (std::vector<std::string>{"g1"}));

  auto failed = RegistryOf({bad, worse}, "")->Search(Context::Background(), "Zelda", "ROMs/SNES");
  ASSERT_FALSE(failed);
  // Both texts, one per line, in the order the searchers answered.
  const std::string& text = failed.error().Text();
  // The order in which the two searchers answer is not fixed, so both joinings are accepted.
  EXPECT_TRUE(text == "listagem falhou\ntempo esgotado" ||
              text == "tempo esgotado\nlistagem falhou")
      << text;

  // Nothing found and nothing failed: no error.
  auto empty = RegistryOf({good}, "")->Search(Context::Background(), "Metroid", "ROMs/SNES");
  // `good` has nothing scripted for this title, which counts as an empty answer and not as a
  // failure.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_FALSE(empty->incomplete);
}

TEST(RegistryTest, OnlyRuleAndUnsupportedCategories) {
  auto mine = std::make_shared<testing::FakeSource>("minhas_fontes");
  auto other = std::make_shared<testing::FakeSource>("catalogo");
  mine->SetCandidates("Zelda", {Cand("m", 0.9, "minhas_fontes:x")});
  other->SetCandidates("Zelda", {Cand("o", 0.9, "catalogo")});
  // From here `other` takes NES alone, while `mine` keeps the fake's default.
  other->SetSupported({"ROMs/NES"});

  const Context bg = Context::Background();
  // Both searchers hold a match for the title; the rule leaves `mine` out.
  EXPECT_EQ(Urls(*RegistryOf({mine, other}, "catalogo")->Search(bg, "Zelda", "ROMs/NES")),
            (std::vector<std::string>{"o"}));
  // Unsupported category: the searcher is not asked at all.
  const size_t calls = other->Calls().size();
  EXPECT_EQ(Urls(*RegistryOf({mine, other}, "")->Search(bg, "Zelda", "ROMs/SNES")),
            (std::vector<std::string>{"m"}));
  EXPECT_EQ(other->Calls().size(), calls);
  // A rule that names no searcher gives an empty success, not an error.
  EXPECT_TRUE(
      RegistryOf({mine, other}, "nenhum")->Search(bg, "Zelda", "ROMs/NES")->candidates.empty());

  // With the catalogue switched off only the own sources may still be asked for by name.
  testing::ScopedEnv off("QUORLIN_CATALOG_SOURCES", "off");
  // The same search returned "o" before the variable was set.
  EXPECT_TRUE(
      RegistryOf({mine, other}, "catalogo")->Search(bg, "Zelda", "ROMs/NES")->candidates.empty());
  EXPECT_EQ(Urls(*RegistryOf({mine, other}, "minhas_fontes")->Search(bg, "Zelda", "ROMs/NES")),
            (std::vector<std::string>{"m"}));
}

using InstalledRegistryTest = db::DbTest;

TEST_F(InstalledRegistryTest, BuildsOnTheInstalledOwnSourceSearcher) {
  CloseMinhasFontes();
  // Guards the checks below, which need a start with no searcher installed.
  ASSERT_EQ(MinhasAtual(), nullptr);
  auto registry = NewRegistry(*db_);
  EXPECT_TRUE(registry->Sources().empty());
  // A registry without searchers still answers, with an empty success.
  auto found = registry->Search(Context::Background(), "Zelda", "ROMs/SNES");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->candidates.empty());

  // The callbacks list no links and no files; being installed is all this test needs of the
  // searcher.
  auto installed = SetMinhasFontes(
      [] { return std::vector<FonteLink>{}; }, "",
      [](const Context&, const std::string&) -> Result<Arquivos> { return Arquivos{}; });
  ASSERT_EQ(MinhasAtual(), installed);
  // Built again after the install, as the first registry was made while nothing was installed.
  registry = NewRegistry(*db_);
  ASSERT_EQ(registry->Sources().size(), 1u);
  // Pointer equality: the registry shares the installed object and makes no searcher of its own.
  EXPECT_EQ(registry->Sources()[0], installed);
  EXPECT_TRUE(registry->IsEnabled("minhas_fontes"));
  EXPECT_TRUE(NewRegistryOnly("minhas_fontes", *db_)->IsEnabled("minhas_fontes"));
  EXPECT_FALSE(NewRegistryOnly("catalogo", *db_)->IsEnabled("minhas_fontes"));
  // An empty name enables nothing here, whereas the factory below reads an empty rule as no
  // restriction.
  EXPECT_FALSE(NewRegistryOnly("", *db_)->IsEnabled("minhas_fontes"));
  auto factory = DefaultRegistryFactory();
  EXPECT_TRUE(factory(*db_, "")->IsEnabled("minhas_fontes"));
  EXPECT_FALSE(factory(*db_, "catalogo")->IsEnabled("minhas_fontes"));
  // Leaves no installed searcher behind for other tests in the same process.
  CloseMinhasFontes();
  EXPECT_EQ(MinhasAtual(), nullptr);
}

TEST(RegistryTest, SearchEndsWithTheRegistryLimitWhileASearcherHangs) {
  auto slow = std::make_shared<testing::FakeSource>("minhas_fontes");
  slow->Hold();
  // A limit of 50 ms lets the test reach the expiry quickly while the searcher is held.
  auto registry = RegistryOf({slow}, "", {.search_timeout = std::chrono::milliseconds(50)});
  auto found = registry->Search(Context::Background(), "Zelda", "ROMs/SNES");
  // The held searcher answered with its context's expiry: a failure and nothing found.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace moxel::sources
