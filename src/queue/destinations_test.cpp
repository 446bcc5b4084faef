/*
 * Checks where finished downloads go by running one Destinations object per test against a
 * temporary database, real folders, an environment pointed at test paths and a hand-driven clock.
 * A test writes settings, config fields or an index file first, then asks for a folder and
 * compares the text of the path. The object keeps its cache and its warning record between calls,
 * so the tables reset settings and files for each row while the clock runs on. Later tests follow
 * the same answers into the library index: when it is created, refreshed or left alone.
 */
#include "queue/destinations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "biblioteca/biblioteca.h"
#include "db/db_test_fixture.h"
#include "router/router.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;
using moxel::testing::WriteBytes;
using std::chrono::minutes;
using std::chrono::seconds;

// The object under test reads config_ by reference, so a test may change the root, GamesDir or
// Biblioteca after SetUp and the next call sees it.
class DestinationsTest : public db::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fs::create_directories(Root());
    fs::create_directories(Home());
    config_.SetRoot(Root().string());
    // Both callbacks capture the fixture: moving now_ moves the object's clock, and each warning
    // lands in avisos_. The two intervals keep their defaults of 5 seconds and 10 minutes, which
    // the cache and warning tests count on to the second.
    dest_ = std::make_unique<Destinations>(
        *db_, config_,
        Destinations::Options{.now = [this] { return now_; },
                              .aviso = [this](std::string m) { avisos_.push_back(std::move(m)); }});
  }

  fs::path Root() const { return tmp_ / "lib"; }
  fs::path Home() const { return tmp_ / "home"; }
  // Only a path; SetUp does not create the file or its folder, so a test starts with no index
  // unless it writes one.
  fs::path Index() const { return tmp_ / "cfg" / "biblioteca.json"; }
  std::string R() const { return Root().string(); }

  // A folder that exists and takes files.
  std::string Ready(const std::string& name) {
    // Nested names work too: "games/emus" lands inside the games folder and "lib/Meus Jogos"
    // inside Root(), which the containment cases rely on.
    fs::create_directories(tmp_ / name);
    return (tmp_ / name).string();
  }
  // A folder that can never be used: its parent is a regular file.
  std::string Unusable(const std::string& name) {
    // A path element that is a regular file makes every attempt to create or open something below
    // it fail, whatever the user's permissions. Calling this twice rewrites the same file, so two
    // unusable folders can share it.
    WriteBytes(tmp_ / "plain-file", "x");
    return (tmp_ / "plain-file" / name).string();
  }

  // A failed assertion here ends this helper only; the calling test goes on with the failure
  // recorded.
  void Set(std::string_view key, std::string_view value) {
    auto stored = db_->SetSetting(key, value);
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  // A missing row and a failed read both give "<absent>", which keeps them apart from a setting
  // stored as empty text.
  std::string Stored(std::string_view key) {
    auto got = db_->GetSetting(key);
    return got && got->found ? got->value : "<absent>";
  }

  void WriteIndex(const nlohmann::json& doc) {
    fs::create_directories(Index().parent_path());
    WriteBytes(Index(), doc.dump(), 0600);
  }
  // Reads through the library's own reader, which finds the file by the environment variable set
  // below. A read failure is recorded and an empty index returned, so the caller's comparisons
  // fail instead of crashing.
  biblioteca::Indice ReadIndex() {
    auto indice = biblioteca::Ler();
    EXPECT_TRUE(indice) << indice.error().Text();
    return indice ? *indice : biblioteca::Indice{};
  }

  config::Config config_;
  // An arbitrary fixed start. Time stands still unless a test adds to it, so cache ages and
  // warning gaps are exact.
  std::chrono::system_clock::time_point now_{seconds(1'700'000'000)};
  std::vector<std::string> avisos_;
  // Declared after config_, now_ and avisos_, hence destroyed before them: it holds a reference to
  // the first and callbacks into the other two.
  std::unique_ptr<Destinations> dest_;
  // These members are set during construction, before SetUp builds the object, and put the index
  // and the home folder under the test's temporary folder so the user's own are not touched.
  ScopedEnv index_env_{"TARVEX_BIBLIOTECA", Index().string()};
  ScopedEnv home_env_{"HOME", Home().string()};
  ScopedEnv layout_env_{"QUORLIN_LAYOUT", std::nullopt};
};

TEST(ValidCategoryPathTest, AcceptsOnlyRelativePlainSegments) {
  struct Case {
    std::string text;
    bool want;
  };
  // Dots are refused only as a whole element, so "a/..b/c.." passes while "ROMs/." does not, and a
  // trailing slash counts as an empty last element. The last case passes its length, 8, because a
  // plain literal would stop at the NUL and become the valid "ROMs/a".
  const Case cases[] = {
      {"ROMs", true},      {"ROMs/PSX", true},  {"Redes Sociais/YouTube", true},
      {"a/..b/c..", true}, {".hidden/x", true}, {"", false},
      {"/", false},        {"/abs", false},     {"ROMs/", false},
      {"a//b", false},     {".", false},        {"..", false},
      {"./ROMs", false},   {"ROMs/.", false},   {"ROMs/../../.config/autostart", false},
      {"a\\b", false},     {"a\\..\\b", false}, {std::string("ROMs/a\0b", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidCategoryPath(c.text), c.want);
  }
}

TEST_F(DestinationsTest, DestDirAndRelDestFollowLayoutAndLanguage) {
  const std::string games = Ready("games");
  config_.GamesDir = games;
  enum Base { kGames, kRoot };
  struct Case {
    bool esde;
    const char* idioma;  // nullptr: setting absent
    const char* category;
    Base base;
    const char* dest_suffix;
    const char* rel;
  };
  // With the "esde" layout "ROMs/GameCube" gives "<games>/gc" but a relative path of "ROMs/gc":
  // the chosen games folder stands in for the "ROMs" element, and only RelDest keeps it.
  // Categories on the kRoot rows keep their top element, translated for "en". "pt-BR", empty and
  // absent languages all behave as "pt".
  const Case cases[] = {
      {true, nullptr, "ROMs/GameCube", kGames, "/gc", "ROMs/gc"},
      {false, nullptr, "ROMs/GameCube", kGames, "/GameCube", "ROMs/GameCube"},
      {true, "pt-BR", "ROMs/SNES", kGames, "/snes", "ROMs/snes"},
      {true, "pt", "ROMs", kGames, "", "ROMs"},
      {false, "en", "ROMs", kGames, "", "ROMs"},
      {true, "en", "ROMs/GameCube", kGames, "/gc", "ROMs/gc"},
      {true, "pt", "Emuladores/X", kRoot, "/Emuladores/X", "Emuladores/X"},
      {true, "en", "Emuladores/X", kRoot, "/Emulators/X", "Emulators/X"},
      {true, "en", "Emuladores", kRoot, "/Emulators", "Emulators"},
      {true, "pt", "Outros", kRoot, "/Outros", "Outros"},
      {true, "en", "Outros", kRoot, "/Other", "Other"},
      {false, "en", "Jogos/PC", kRoot, "/Games/PC", "Games/PC"},
      {true, "", "Outros", kRoot, "/Outros", "Outros"},
      {true, "en", "Redes Sociais/YouTube", kRoot, "/Social Media/YouTube", "Social Media/YouTube"},
      // Only the top element is ever translated.
      {true, "en", "Outros/Outros", kRoot, "/Other/Outros", "Other/Outros"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.category << " esde=" << c.esde
                                      << " idioma=" << (c.idioma ? c.idioma : "<absent>"));
    // Replaces the fixture's value for this row only. The object already exists, so the row passes
    // only if the layout is read when a folder is asked for, not once at construction.
    ScopedEnv layout("QUORLIN_LAYOUT", c.esde ? "esde" : "off");
    // Clears the previous row's language, so a null idioma really means that the setting is
    // absent.
    ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key = 'pastas_idioma'"));
    if (c.idioma != nullptr) Set("pastas_idioma", c.idioma);
    const std::string want = (c.base == kGames ? games : R()) + c.dest_suffix;
    // The clock does not move during the table, so entries from earlier rows are still young. The
    // fresh lookup goes first and renews them; the cached one must then agree with it.
    for (CacheUse cache : {CacheUse::kFresh, CacheUse::kCached}) {
      auto dir = dest_->DestDir(c.category, cache);
      ASSERT_TRUE(dir) << dir.error().Text();
      EXPECT_EQ(*dir, want);
    }
    EXPECT_EQ(dest_->DestDirPrevisto(c.category), want);
    auto rel = dest_->RelDest(c.category);
    ASSERT_TRUE(rel) << rel.error().Text();
    EXPECT_EQ(*rel, c.rel);
  }
  // No emulators folder is chosen here, so its default is used throughout. Using a default is
  // normal and must not warn; only an unusable chosen folder does.
  EXPECT_TRUE(avisos_.empty());
}

TEST_F(DestinationsTest, DefaultGamesFolderIsUnderTheRoot) {
  // Just one of the two folders is chosen, which shows that they are decided separately: games
  // fall to the root's "ROMs" while "Emuladores/RetroArch" loses its first element and goes
  // straight under the chosen folder.
  Set("pasta_emuladores", Ready("emus"));
  auto roms = dest_->DestDir("ROMs/PSX");
  ASSERT_TRUE(roms) << roms.error().Text();
  EXPECT_EQ(*roms, R() + "/ROMs/psx");
  auto emus = dest_->DestDir("Emuladores/RetroArch");
  ASSERT_TRUE(emus) << emus.error().Text();
  EXPECT_EQ(*emus, (tmp_ / "emus" / "RetroArch").string());
}

TEST_F(DestinationsTest, CategoryThatWouldLeaveItsBaseIsRefused) {
  for (bool esde : {true, false}) {
    ScopedEnv layout("QUORLIN_LAYOUT", esde ? "esde" : "off");
    // Refusal goes by the form of the path, not by where it ends up: "Emuladores/./x" would stay
    // inside its base and is refused all the same. Both layouts are tried because the system name
    // is translated in one of them, and "ROMs/GameCube/../../.." must not slip through that step.
    const std::string categories[] = {"ROMs/../../.config/autostart",
                                      "ROMs/GameCube/../../..",
                                      "Emuladores/../..",
                                      "Outros/../../etc",
                                      "..",
                                      "/etc",
                                      "ROMs/a\\..\\..\\b",
                                      "ROMs/",
                                      "",
                                      "Emuladores/./x",
                                      std::string("Outros/a\0b", 10)};
    for (const std::string& category : categories) {
      SCOPED_TRACE(::testing::Message() << category << " esde=" << esde);
      auto dir = dest_->DestDir(category);
      // Fatal, because the next lines read the error, which exists only when the call failed.
      ASSERT_FALSE(dir);
      EXPECT_TRUE(IsKind(dir.error(), router::kInvalidCategory)) << dir.error().Text();
      EXPECT_TRUE(dir.error().Text().starts_with("invalid category: ")) << dir.error().Text();
      // The other entry points must refuse as well. DestDirPrevisto has no error to return, so its
      // refusal is the empty text.
      EXPECT_FALSE(dest_->DestDir(category, CacheUse::kCached));
      EXPECT_EQ(dest_->DestDirPrevisto(category), "");
      EXPECT_FALSE(dest_->RelDest(category));
    }
  }
}

TEST_F(DestinationsTest, UnusableChosenFolderFallsBackWithOneWarningPerInterval) {
  const std::string bad_games = Unusable("jogos");
  const std::string bad_emus = Unusable("emuladores");
  struct Case {
    std::string bad;
    const char* key;
    const char* category;
    std::string fallback;
    std::string fallback_dest;
    std::string text;
  };
  // The warning names the folder that could not be used and the one used instead, and the fallback
  // is the default under the root with its "pt" name, since no language is stored.
  const Case cases[] = {
      {bad_games, "pasta_jogos", "ROMs/PSX", R() + "/ROMs", R() + "/ROMs/psx",
       "A pasta dos jogos (" + bad_games + ") não está disponível. O arquivo foi para " + R() +
           "/ROMs."},
      {bad_emus, "pasta_emuladores", "Emuladores/X", R() + "/Emuladores", R() + "/Emuladores/X",
       "A pasta dos emuladores (" + bad_emus + ") não está disponível. O arquivo foi para " + R() +
           "/Emuladores."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Removes the other row's bad folder, so each row can cause warnings for its own folder only.
    ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
    Set(c.key, c.bad);
    avisos_.clear();
    // Uses the default CacheUse::kFresh, so each call tests the folder again and a silent second
    // call is due to the warning interval, not to a cached answer.
    auto folder = [&] {
      return std::string(c.key) == "pasta_jogos" ? dest_->PastaJogos() : dest_->PastaEmuladores();
    };

    EXPECT_EQ(folder(), c.fallback);
    auto dir = dest_->DestDir(c.category);
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(*dir, c.fallback_dest);
    // Two lookups have failed by now, once directly and once inside DestDir, and both share one
    // warning because the record is kept per folder.
    ASSERT_EQ(avisos_.size(), 1u);
    EXPECT_EQ(avisos_[0], c.text);

    // Every later download falls back too, but the user hears of it once.
    now_ += minutes(10) - seconds(1);
    // 9 minutes 59 seconds after the first warning: still silent, though the fallback is applied
    // as before.
    EXPECT_EQ(folder(), c.fallback);
    EXPECT_EQ(dest_->DestDir(c.category).value_or(""), c.fallback_dest);
    EXPECT_EQ(avisos_.size(), 1u);

    // Exactly 10 minutes since the first warning, so the end of the interval counts as expired.
    // The silent calls in between did not push it back.
    now_ += seconds(1);
    EXPECT_EQ(folder(), c.fallback);
    ASSERT_EQ(avisos_.size(), 2u);
    EXPECT_EQ(avisos_[1], c.text);
  }
}

TEST_F(DestinationsTest, CacheHoldsAnswersForFiveSecondsPerRoot) {
  const std::string a = Ready("a");
  const std::string b = Ready("b");
  Set("pasta_jogos", a);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), a);

  // Writes the row directly, bypassing TrocarPastaJogos, which would have dropped the cache. That
  // leaves a stale entry to observe.
  Set("pasta_jogos", b);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), a);
  EXPECT_EQ(dest_->DestDirPrevisto("ROMs"), a);
  // A lookup without the cache sees the change and refreshes the entry.
  EXPECT_EQ(dest_->PastaJogos(), b);
  Set("pasta_jogos", a);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), b);

  // The entry's age counts from the fresh lookup above, which stored b. At 4 seconds it still
  // answers; at exactly 5 it has expired and the stored value a is read.
  now_ += seconds(4);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), b);
  now_ += seconds(1);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), a);

  // Another root is another key: no answer found under the old one is reused.
  Set("pasta_jogos", b);
  const std::string other_root = Ready("lib2");
  config_.SetRoot(other_root);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), b);
  // Back under the first root the answer is a although the setting now says b: the entry stored
  // before the switch survived it, and no time has passed.
  config_.SetRoot(R());
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), a);
}

TEST_F(DestinationsTest, IndexModeTakesTheIndexFolderFirst) {
  const std::string from_index = Ready("idx-games");
  const std::string from_setting = Ready("set-games");
  Set("pasta_jogos", from_setting);
  struct Case {
    const char* name;
    bool biblioteca;
    std::optional<std::string> index;  // nullopt: no index file
    std::string want;
  };
  // The index is asked first and the setting second. An index that is missing, cannot be parsed or
  // names no games folder falls through quietly, and with index mode off a valid index is ignored.
  const Case cases[] = {
      {"index mode", true, nlohmann::json{{"jogos", from_index}}.dump(), from_index},
      {"index without games folder", true, nlohmann::json{{"emuladores", "/e"}}.dump(),
       from_setting},
      {"unreadable index", true, "{broken", from_setting},
      {"no index", true, std::nullopt, from_setting},
      {"index mode off", false, nlohmann::json{{"jogos", from_index}}.dump(), from_setting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.Biblioteca = c.biblioteca;
    fs::remove(Index());
    if (c.index) {
      fs::create_directories(Index().parent_path());
      WriteBytes(Index(), *c.index, 0600);
    }
    EXPECT_EQ(dest_->PastaJogos(), c.want);
  }
  EXPECT_TRUE(avisos_.empty());
}

TEST_F(DestinationsTest, RaizesBibliotecaListsOnlyFoldersOutsideTheOthers) {
  const std::string elsewhere = Ready("games");
  const std::string emus_in_games = Ready("games/emus");
  const std::string other = Ready("emus");
  const std::string sibling = Ready("lib-extra");  // shares the root's name as a prefix
  const std::string in_root = Ready("lib/Meus Jogos");
  struct Case {
    const char* name;
    std::string jogos;  // "" keeps the default
    std::string emuladores;
    std::vector<std::string> want;
  };
  // The expected lists keep the order root, games, emulators. Containment goes by whole path
  // elements: "lib-extra" begins with the text "lib" but is a separate folder, while the root
  // written with a trailing slash is still the root. An emulators folder inside the games folder
  // is covered by it and not listed.
  const Case cases[] = {
      {"defaults under the root", "", "", {R()}},
      {"games inside the root", in_root, "", {R()}},
      {"games are the root", R(), "", {R()}},
      {"games are the root spelled with a slash", R() + "/", "", {R()}},
      {"games elsewhere", elsewhere, "", {R(), elsewhere}},
      {"emulators inside games", elsewhere, emus_in_games, {R(), elsewhere}},
      {"both elsewhere", elsewhere, other, {R(), elsewhere, other}},
      {"same folder twice", other, other, {R(), other}},
      {"name prefix is not containment", sibling, "", {R(), sibling}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
    if (!c.jogos.empty()) Set("pasta_jogos", c.jogos);
    if (!c.emuladores.empty()) Set("pasta_emuladores", c.emuladores);
    EXPECT_EQ(dest_->RaizesBiblioteca(), c.want);
  }
}

TEST_F(DestinationsTest, GarantirBibliotecaRegistersInAnExistingIndex) {
  config_.Biblioteca = true;
  // Neither folder exists on disk, and the extra key is one this program has no use for.
  // Registering must accept such an index and leave its folder choices as they are.
  WriteIndex({{"jogos", "/j"}, {"emuladores", "/e"}, {"outra", 1}});
  dest_->GarantirBiblioteca();
  biblioteca::Indice indice = ReadIndex();
  EXPECT_EQ(indice.Jogos, "/j");
  EXPECT_EQ(indice.Emuladores, "/e");
  ASSERT_TRUE(indice.Apps.contains("moxel-downloader"));
  const biblioteca::App& app = indice.Apps.at("moxel-downloader");
  // The version is spelled out here, so this line has to change together with the program's
  // version.
  EXPECT_EQ(app.Versao, "1.0.5");
  // On Linux this link points at the running executable, here the test binary itself.
  EXPECT_EQ(app.Exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(app.Visto.empty());
}

TEST_F(DestinationsTest, GarantirBibliotecaCreatesTheIndexOnceTheLanguageIsKnown) {
  config_.Biblioteca = true;
  const std::string home_roms = (Home() / "ROMs").string();
  struct Case {
    const char* name;
    std::vector<std::string> home_entries;  // files created in $HOME/ROMs
    const char* idioma;
    std::string jogos_setting;
    std::string emuladores_setting;
    std::string want_jogos;
    std::string want_emuladores;
  };
  // A stored setting wins, then $HOME/ROMs if it holds a visible file, then the default under the
  // root. A lone ".keep" does not make a collection. The third row stores an empty language: that
  // counts as chosen, so the index is created, and the folders get their "pt" names.
  const Case cases[] = {
      {"home collection", {"game.sfc"}, "en", "", "", home_roms, R() + "/Emulators"},
      {"only hidden files at home", {".keep"}, "pt", "", "", R() + "/ROMs", R() + "/Emuladores"},
      {"no home collection", {}, "", "", "", R() + "/ROMs", R() + "/Emuladores"},
      {"settings win",
       {"game.sfc"},
       "pt",
       (tmp_ / "chosen" / "j").string(),
       (tmp_ / "chosen" / "e").string(),
       (tmp_ / "chosen" / "j").string(),
       (tmp_ / "chosen" / "e").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
    // The previous row created folders and an index. Left in place, the index would merely be
    // refreshed and the row would test nothing.
    fs::remove_all(Home() / "ROMs");
    fs::remove_all(tmp_ / "chosen");
    fs::remove_all(Root());
    fs::create_directories(Root());
    fs::remove(Index());
    // With no entries the home folder "ROMs" is not even created, which covers the missing folder
    // as well as the one with hidden files only.
    for (const std::string& name : c.home_entries) {
      fs::create_directories(Home() / "ROMs");
      WriteBytes(Home() / "ROMs" / name, "x");
    }
    Set("pastas_idioma", c.idioma);
    if (!c.jogos_setting.empty()) Set("pasta_jogos", c.jogos_setting);
    if (!c.emuladores_setting.empty()) Set("pasta_emuladores", c.emuladores_setting);

    dest_->GarantirBiblioteca();

    biblioteca::Indice indice = ReadIndex();
    EXPECT_EQ(indice.Jogos, c.want_jogos);
    EXPECT_EQ(indice.Emuladores, c.want_emuladores);
    EXPECT_TRUE(indice.Apps.contains("moxel-downloader"));
    // The folders written to the index must exist afterwards, even those that came from settings
    // and were absent before the call.
    EXPECT_TRUE(fs::is_directory(c.want_jogos));
    EXPECT_TRUE(fs::is_directory(c.want_emuladores));
  }
}

TEST_F(DestinationsTest, GarantirBibliotecaLeavesEverythingAloneOtherwise) {
  // A visible game at home is what would be picked up if an index were created, so leaving
  // everything alone is a decision and not a lack of candidates.
  fs::create_directories(Home() / "ROMs");
  WriteBytes(Home() / "ROMs" / "game.sfc", "x");
  struct Case {
    const char* name;
    bool biblioteca;
    bool idioma_set;
    std::optional<std::string> index;
  };
  const std::string existing = R"({"jogos":"/j","apps":{}})";
  const Case cases[] = {
      {"no folder language yet", true, false, std::nullopt},
      {"index mode off", false, true, std::nullopt},
      {"index mode off keeps an index untouched", false, true, existing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.Biblioteca = c.biblioteca;
    ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
    if (c.idioma_set) Set("pastas_idioma", "pt");
    fs::remove(Index());
    if (c.index) {
      fs::create_directories(Index().parent_path());
      WriteBytes(Index(), *c.index, 0600);
    }
    dest_->GarantirBiblioteca();
    if (c.index) {
      // Compared byte for byte: a rewrite that kept the same meaning, or added this program's
      // entry, would count as touching the file.
      EXPECT_EQ(ReadBytes(Index()), *c.index);
    } else {
      EXPECT_FALSE(fs::exists(Index()));
    }
    // Creating an index also creates its folders, so their absence shows that the work was not
    // started.
    EXPECT_FALSE(fs::exists(Root() / "ROMs"));
    EXPECT_FALSE(fs::exists(Root() / "Emuladores"));
  }
}

TEST_F(DestinationsTest, TrocarPastaStoresUpdatesTheIndexAndDropsTheCache) {
  config_.Biblioteca = true;
  const std::string old_games = Ready("old-games");
  const std::string old_emus = Ready("old-emus");
  const std::string new_games = Ready("new-games");
  const std::string new_emus = Ready("new-emus");
  WriteIndex({{"jogos", old_games}, {"emuladores", old_emus}});
  // Fills the cache with the old folders. The clock stays put, so the cached reads after each
  // change can return the new folder only if the change dropped these entries.
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), old_games);
  EXPECT_EQ(dest_->PastaEmuladores(CacheUse::kCached), old_emus);

  ASSERT_TRUE(dest_->TrocarPastaJogos(new_games));
  EXPECT_EQ(Stored("pasta_jogos"), new_games);
  // Changing one folder must not write the other's setting, even though the index holds both.
  EXPECT_EQ(Stored("pasta_emuladores"), "<absent>");
  biblioteca::Indice indice = ReadIndex();
  EXPECT_EQ(indice.Jogos, new_games);
  EXPECT_EQ(indice.Emuladores, old_emus);
  EXPECT_TRUE(indice.Apps.contains("moxel-downloader"));
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), new_games);
  EXPECT_EQ(dest_->DestDirPrevisto("ROMs/PSX"), new_games + "/psx");

  ASSERT_TRUE(dest_->TrocarPastaEmuladores(new_emus));
  EXPECT_EQ(Stored("pasta_emuladores"), new_emus);
  indice = ReadIndex();
  EXPECT_EQ(indice.Jogos, new_games);
  EXPECT_EQ(indice.Emuladores, new_emus);
  EXPECT_EQ(dest_->PastaEmuladores(CacheUse::kCached), new_emus);
}

TEST_F(DestinationsTest, TrocarPastaWithoutIndexModeOnlyStores) {
  const std::string old_games = Ready("old-games");
  const std::string new_games = Ready("new-games");
  Set("pasta_jogos", old_games);
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), old_games);
  ASSERT_TRUE(dest_->TrocarPastaJogos(new_games));
  EXPECT_EQ(dest_->PastaJogos(CacheUse::kCached), new_games);
  // The setting is stored and the cache dropped as usual, but outside index mode no index may
  // appear as a side effect.
  EXPECT_FALSE(fs::exists(Index()));
}

TEST_F(DestinationsTest, TrocarPastaCreatesAMissingIndexInIndexMode) {
  config_.Biblioteca = true;
  Set("pastas_idioma", "pt");
  const std::string new_games = Ready("new-games");
  ASSERT_TRUE(dest_->TrocarPastaJogos(new_games));
  biblioteca::Indice indice = ReadIndex();
  EXPECT_EQ(indice.Jogos, new_games);
  // A new index needs both folders: the games folder comes from the call and the emulators folder,
  // which nobody chose, from the default under the root.
  EXPECT_EQ(indice.Emuladores, R() + "/Emuladores");
}

TEST_F(DestinationsTest, TrocarPastaFailureLeavesTheIndexAlone) {
  config_.Biblioteca = true;
  const std::string games = Ready("games");
  WriteIndex({{"jogos", games}});
  const std::string before = ReadBytes(Index());
  // With the database closed the setting cannot be stored. The index must then keep its exact
  // bytes, so the store has to succeed before the index is written; otherwise the two would name
  // different folders.
  ASSERT_TRUE(db_->Close());
  auto changed = dest_->TrocarPastaJogos(Ready("new-games"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(ReadBytes(Index()), before);
}

}  // namespace
}  // namespace moxel::queue
