/*
 * Runs the router's lookups over tables of file names, links and folder names and compares the
 * category each one gives. The first tests go from the full decision with name, link and override,
 * through guesses from a link alone, to the folder-name and layout helpers beneath them. Category
 * validation is then checked against hostile paths and against the router's own output. The last
 * group reads the rule tables directly, because a misplaced or misspelt row can leave the
 * behaviour rows passing. Tests that depend on QUORLIN_LAYOUT set it themselves, so the caller's
 * environment does not decide them.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "router/categories.h"
#include "router/router_internal.h"
#include "social/site.h"
#include "testing/scoped_env.h"

namespace moxel::router {
namespace {

using ::moxel::testing::ScopedEnv;

// Compares exact bytes, so a table row that differs from a key only in letter case counts as
// unknown.
bool IsCategoryKey(std::string_view text) {
  return std::ranges::find(kCategoryKeys, text) != kCategoryKeys.end();
}

// Rows fill these fields by position, and all four are strings, so swapping two of them still
// compiles. An empty override means that the router decides.
struct RouteCase {
  std::string name;
  std::string link;
  std::string override_category;
  std::string want;
};

TEST(RouteTest, FilesByNameAndLink) {
  // This folder matches no rule by itself: "noextension" under it ends in "Outros". In rows that
  // use it without an override, the result therefore comes from the file name.
  const std::string dir = "https://files.example/pub/";
  // The rows pin which hint beats which. An override wins even over a social link. Without one,
  // "x.bin" goes to "ROMs/PSX", but "x psp.bin" goes to "ROMs/PSP" because the name mentions the
  // system. A "/psp/" link moves "x.chd" in the same way, yet leaves "x.pbp" in "ROMs/PSX".
  const RouteCase cases[] = {
      {"Chrono Trigger.sfc", dir, "", "ROMs/SNES"},
      {"Chrono Trigger.sfc", dir, "Filmes", "Filmes"},
      {"Chrono Trigger.sfc", "https://youtu.be/x", "Minhas Coisas/Sub", "Minhas Coisas/Sub"},
      {"JOGO.SFC", dir, "", "ROMs/SNES"},
      // The link keywords are only for a link with no file name yet.
      {"leia-me.txt", "https://files.example/snes/", "", "Outros"},
      {"", "https://files.example/snes/", "", "ROMs/SNES"},
      // A social link wins over every file name.
      {"x.sfc", "https://www.youtube.com/watch?v=x", "", "Redes Sociais/YouTube"},
      {"retroarch.exe", "https://www.youtube.com/watch?v=x", "", "Redes Sociais/YouTube"},
      {"", "https://www.youtube.com/watch?v=x", "", "Redes Sociais/YouTube"},
      // A system folder in the link comes before everything else.
      {"x.iso", "https://h.example/Nintendo%20-%20Game%20Boy%20Advance/", "", "ROMs/GBA"},
      {"x.iso", "https://h.example/NINTENDO - GAME BOY ADVANCE/", "", "ROMs/GBA"},
      {"x.iso", "https://h.example/nintendo - game boy/", "", "ROMs/GameBoy"},
      {"mgba.exe", "https://h.example/Nintendo - Game Boy Advance/", "", "ROMs/GBA"},
      {"x.zip", "https://h.example/Sony%20-%20PlayStation%20Portable/", "", "ROMs/PSP"},
      // Kept on purpose: one malformed escape leaves the whole link undecoded.
      {"x.iso", "https://h.example/Nintendo%20-%20Game%20Boy%20Advance/100%/", "", "Outros"},
      {"mame0250.zip", dir, "", "Emuladores"},
      {"arcade-classics.zip", dir, "", "ROMs/Arcade"},
      {"arcade.sfc", dir, "", "ROMs/Arcade"},
      // Kept on purpose: an emulator word anywhere in the link sends every file there.
      {"x.sfc", "https://h.example/dolphin/", "", "Emuladores"},
      {"x psp.bin", dir, "", "ROMs/PSP"},
      {"x.bin", dir, "", "ROMs/PSX"},
      {"x.chd", "https://h.example/psp/", "", "ROMs/PSP"},
      {"x.pbp", "https://h.example/psp/", "", "ROMs/PSX"},
      {"x.cso", dir, "", "ROMs/PSP"},
      {"x.pkg", dir, "", "ROMs/PSVITA"},
      {"x.ps3dir", dir, "", "ROMs/PS3"},
      {"x.xapk", dir, "", "Jogos/Android"},
      {"x.AP\u212A", dir, "", "Jogos/Android"},  // the extension is Unicode lower-cased
      {"x.MKV", dir, "", "Filmes"},
      {"RetroArch-Setup.exe", dir, "", "Emuladores"},
      {"setup.exe", dir, "", "Jogos"},
      {"game.AppImage", dir, "", "Jogos"},
      {"x.7z", dir, "", "Comprimidos"},
      {"x.TAR.GZ", dir, "", "Comprimidos"},
      {"x.tar.xz", dir, "", "Comprimidos"},
      {"x.gz", dir, "", "Outros"},
      {"dir.sfc/readme", dir, "", "Outros"},  // the extension belongs to the last element
      {"noextension", dir, "", "Outros"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " | " + c.link + " | " + c.override_category);
    const Routing got = Route(c.name, c.link, c.override_category);
    EXPECT_EQ(got.category, c.want);
    // The folder key must follow the final category, also when that came from an override such as
    // "Minhas Coisas/Sub".
    EXPECT_EQ(got.folder_key, got.category);
  }
}

// A plain input and output pair. The folder-key and layout tests below reuse it, and there the
// first field holds a folder name or a category path, not a link.
struct LinkCase {
  std::string link;
  std::string want;
};

TEST(PreviewTest, GuessesFromTheLinkAlone) {
  // A query is cut off before the extension is read, so "x.SFC?dl=1" still counts as ".sfc".
  // Keywords do see the query: "x.bin?tag=psp" gives "ROMs/PSP" where plain "x.bin" gives
  // "ROMs/PSX".
  const LinkCase cases[] = {
      {"https://files.example/x.iso?dl=1", "Outros"},  // no rule for ".iso"
      {"https://files.example/x.sfc", "ROMs/SNES"},
      {"https://files.example/x.SFC?dl=1", "ROMs/SNES"},
      {"https://files.example/dl/x.7z", "Comprimidos"},
      {"https://files.example/x.bin", "ROMs/PSX"},                     // the link mentions no PSP
      {"https://files.example/Nintendo%20-%20Wii/x.zip", "ROMs/Wii"},  // system name first
      {"https://gba-roms.example/x", "ROMs/GBA"},  // a keyword in the host counts too
      // Kept on purpose: keywords match inside words.
      {"https://files.example/friends/page", "ROMs/NDS"},
      {"https://files.example/gamecube/snes/", "ROMs/GameCube"},  // table order decides
      {"https://files.example/x.bin?tag=psp", "ROMs/PSP"},
      {"https://files.example/retroarch/x", "Emuladores"},
      {"https://files.example/Sony%20-%20PlayStation%202/", "ROMs/PS2"},
      {"https://youtu.be/x", "Redes Sociais/YouTube"},
      // Kept on purpose: the fragment stays on, so ".sfc#top" is no known extension.
      {"https://files.example/x.sfc#top", "Outros"},
      {"https://files.example/", "Outros"},
      {"", "Outros"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(Preview(c.link), c.want);
  }
}

TEST(GuessFromUrlTest, GivesEmptyWhenNothingMatches) {
  // No match is reported as an empty string here. Preview turns the same kind of miss into
  // "Outros", so callers of this function must handle the empty result themselves.
  EXPECT_EQ(guessFromURL("https://files.example/x.iso"), "");
  EXPECT_EQ(guessFromURL("https://files.example/a/n64/"), "ROMs/N64");
  // Called on its own, the extension's rules still see the link's site and system name.
  EXPECT_EQ(guessFromURL("https://www.youtube.com/v.mp4"), "Redes Sociais/YouTube");
  // "%202" is the escape "%20" followed by a "2", so the folder decodes to "Sony - PlayStation 2"
  // and outranks the ".zip" extension.
  EXPECT_EQ(guessFromURL("https://files.example/Sony%20-%20PlayStation%202/x.zip"), "ROMs/PS2");
  EXPECT_EQ(applyRules("", "https://files.example/x.iso"), "");
  // The "n64" keyword is ignored because a file name is given. The same folder without a file name
  // gives "ROMs/N64" above.
  EXPECT_EQ(applyRules("x.iso", "https://files.example/n64/"), "");
}

// Folders are listed from the outermost to the innermost.
struct PathCase {
  std::vector<std::string> folders;
  std::string want;
};

TEST(SystemFromPathTest, InnermostNamedSystemWins) {
  // The search starts at the last folder and moves outwards until a name is known. {"SNES", "PS1"}
  // stops at once with "ROMs/PSX". In {"PS2", "Jogos PS1"} the inner name as a whole is no known
  // key, so the search moves out to "PS2".
  const PathCase cases[] = {
      {{"SNES", "PS1"}, "ROMs/PSX"},
      {{"PS2", "Jogos PS1"}, "ROMs/PS2"},
      {{"Super Nintendo"}, "ROMs/SNES"},
      {{"Mega-Drive"}, "ROMs/Genesis"},
      {{"PLAYSTATION_2"}, "ROMs/PS2"},
      {{"Nintendo 64", "Hacks", "Traduzidos"}, "ROMs/N64"},
      {{"Xbox Clássico"}, ""},  // kept on purpose: the accent stays in the key
      {{"Xbox Classico"}, "ROMs/XBOX"},
      {{"Jogos", "PC"}, "Jogos/PC"},
      {{"Vários"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Brackets keep the folder borders visible in a failure message, since names may contain
    // spaces.
    for (const auto& f : c.folders) trace += "[" + f + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(SystemFromPath(c.folders), c.want);
    // With a single folder there is nothing to search through, so the path lookup and the
    // one-folder lookup must agree, including on an empty result.
    if (c.folders.size() == 1) {
      EXPECT_EQ(SystemFromFolder(c.folders[0]), c.want);
    }
  }
}

TEST(FolderKeyTest, KeepsOnlyLettersAndDigits) {
  // Spaces, brackets, slashes and other punctuation vanish and letters are lower-cased, but
  // accents are kept. That is why "Xbox Clássico" finds no system above while "Xbox Classico"
  // does. A name made only of punctuation reduces to an empty key.
  const LinkCase cases[] = {
      {"Super Nintendo", "supernintendo"},
      {"Mega Drive (USA)", "megadriveusa"},
      {"Xbox Clássico", "xboxclássico"},
      {"Nintendo DS/3DS", "nintendods3ds"},
      {"PS\uFF12", "ps\uFF12"},  // a full-width digit is a decimal digit too
      {"GBA\xFF", "gba"},        // a byte that is no character is dropped
      {"-_. ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(folderKey(c.link), c.want);
  }
}

TEST(LayoutDirTest, UsesEsdeNamesUnlessTurnedOff) {
  // Only the element right after "ROMs/" changes: a listed rename is used on an exact match,
  // otherwise the element is lower-cased. "ROMs/Genesis/Hacks" becomes "ROMs/megadrive/Hacks",
  // with "Hacks" left as it was. Paths outside "ROMs/" stay untouched.
  const LinkCase esde[] = {
      {"ROMs/GameBoy", "ROMs/gb"},
      {"ROMs/Genesis/Hacks", "ROMs/megadrive/Hacks"},
      {"ROMs/X360/A/B", "ROMs/xbox360/A/B"},
      {"ROMs/Atari", "ROMs/atari2600"},
      {"ROMs/PSVITA", "ROMs/psvita"},
      {"ROMs/SegaCD", "ROMs/segacd"},
      {"ROMs/GameBoyX", "ROMs/gameboyx"},  // not a rename: "GameBoy" is only a prefix
      {"ROMs/Custom/Sub Dir/X", "ROMs/custom/Sub Dir/X"},
      {"ROMs/ÉPICO", "ROMs/épico"},
      {"ROMs/SNES/", "ROMs/snes"},
      {"ROMs/", "ROMs/"},
      {"Jogos/PC", "Jogos/PC"},
      {"Emuladores", "Emuladores"},
      {"Redes Sociais/YouTube", "Redes Sociais/YouTube"},
  };
  // Unset, empty and blank values leave the ES-DE names on, and so does "esde" in any letter case
  // with space around it, including a no-break space.
  const std::optional<std::string> on_values[] = {std::nullopt, " ESDE ", "",
                                                  "\t\n",       "esde",   "\u00A0EsDe"};
  for (const auto& value : on_values) {
    // The label keeps an unset variable apart from an empty one in failure messages.
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("QUORLIN_LAYOUT", value);
    // The variable changes within one process, so the setting must be read anew on each call. A
    // cached first answer would break the "off" values below.
    EXPECT_TRUE(layoutESDE());
    for (const auto& c : esde) {
      SCOPED_TRACE(c.link);
      EXPECT_EQ(LayoutDir(c.link), c.want);
    }
  }
  // Near misses such as "es-de" and "esde2" turn the names off, so the whole value has to match,
  // not just a part of it.
  for (const std::string value : {"off", "es-de", "esde2", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("QUORLIN_LAYOUT", value);
    EXPECT_FALSE(layoutESDE());
    for (const auto& c : esde) {
      SCOPED_TRACE(c.link);
      // With the names off the path comes back byte for byte; even the trailing slash of
      // "ROMs/SNES/", which the ES-DE layout drops, stays.
      EXPECT_EQ(LayoutDir(c.link), c.link);
    }
  }
}

TEST(ValidateCategoryTest, RefusesWhatCouldLeaveTheLibrary) {
  // Only an element that is exactly ".." is a way out. Two dots inside a longer name, three dots
  // and a single "." element are fine, and empty text is accepted too.
  const std::string accepted[] = {
      "",     "ROMs/SNES", "Redes Sociais/YouTube", "Minhas Coisas/Sub", "a/./b",
      "x..y", "...",       "ROMs/..hidden",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    const Status got = ValidateCategory(text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(got.has_value()) << got.error().Text();
  }
  // "a/../b" would still end up inside the library, but any ".." element is refused without
  // resolving the path. The explicit length 7 keeps the NUL byte and what follows it; without it
  // the string would stop at "ROMs".
  const std::string refused[] = {
      "/etc",         "..",      "../x",
      "ROMs/../../x", "ROMs/..", "a/../b",
      "a\\b",         "..\\x",   std::string("ROMs\0/x", 7),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const Status got = ValidateCategory(text);
    // Must stop the test here, because reading error() from a successful result is undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "categoria inválida");
    EXPECT_TRUE(IsKind(got.error(), kInvalidCategory));
  }
}

TEST(ValidateCategoryTest, AcceptsEveryCategoryTheRouterProduces) {
  // Collects the fixed keys, then one category per social site, then the layout form of each, so a
  // new table row is covered without editing this test.
  std::vector<std::string> produced(kCategoryKeys.begin(), kCategoryKeys.end());
  for (const social::SiteRow& row : social::SiteTable()) {
    produced.push_back(std::string(kSocialPrefix) + std::string(row.name));
  }
  // Unset means ES-DE names, so LayoutDir yields paths that differ from its input, such as
  // "ROMs/gb" for "ROMs/GameBoy".
  ScopedEnv env("QUORLIN_LAYOUT", std::nullopt);
  // The size is taken before the loop because the loop appends to the same vector; comparing with
  // the live size would never end.
  const size_t count = produced.size();
  for (size_t i = 0; i < count; ++i) produced.push_back(LayoutDir(produced[i]));
  for (const auto& category : produced) {
    SCOPED_TRACE(category);
    EXPECT_TRUE(ValidateCategory(category).has_value());
  }
}

// The tables are edited by hand; these checks catch the slips that behaviour tests would miss.

TEST(RouterTablesTest, HaveTheirSizes) {
  // Going through a set makes this a count of distinct keys, so a key listed twice does not add to
  // it. The lines below count plain rows and must be updated with their tables.
  EXPECT_EQ(std::set<std::string_view>(kCategoryKeys.begin(), kCategoryKeys.end()).size(), 34u);
  EXPECT_EQ(RuleTable().size(), 29u);
  EXPECT_EQ(EmulatorWords().size(), 21u);
  EXPECT_EQ(SystemNames().size(), 21u);
  EXPECT_EQ(LinkKeywords().size(), 14u);
  EXPECT_EQ(FolderKeyTable().size(), 29u);
  EXPECT_EQ(EsdeRenames().size(), 6u);
}

TEST(RouterTablesTest, SystemNamesAreLongestFirstThenByteOrder) {
  const auto names = SystemNames();
  for (size_t i = 1; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].key);
    const auto& prev = names[i - 1].key;
    const auto& cur = names[i].key;
    // A shorter name can sit inside a longer one: "nintendo - game boy" is part of "nintendo -
    // game boy advance". Tried first, it would send Advance files to "ROMs/GameBoy". The strict
    // comparison between equal lengths also refuses duplicates.
    EXPECT_TRUE(prev.size() > cur.size() || (prev.size() == cur.size() && prev < cur));
    // Links are matched whatever their letter case, so the stored names must already be in lower
    // case.
    EXPECT_EQ(ToLower(cur), cur);
  }
}

// If two matching rules share a priority but name different categories, only their place in the
// table could settle the result. This test rules that out for the inputs it tries.
TEST(RouterTablesTest, RulesOfEqualPriorityNeverDisagree) {
  std::set<std::string_view> extensions;
  for (const Rule& rule : RuleTable()) {
    extensions.insert(rule.MatchFunc.extensions.begin(), rule.MatchFunc.extensions.end());
  }
  // Without any extensions the loops below would check nothing and still pass.
  ASSERT_FALSE(extensions.empty());
  for (std::string_view ext : extensions) {
    // Some rules look for "psp" in the name or the link, so each extension is tried with the word
    // in neither, either and both: four inputs in all.
    for (const std::string name : {"x", "x psp"}) {
      for (const std::string link : {"https://h.example/d/", "https://h.example/psp/"}) {
        const std::string full_name = name + std::string(ext);
        SCOPED_TRACE(full_name + " | " + link);
        const RuleInput input{full_name, link, ext};
        std::map<int, std::set<std::string_view>> by_priority;
        for (const Rule& rule : RuleTable()) {
          // The rule with an empty category takes its result from the system name in the link, so
          // it has no fixed category to compare.
          if (!rule.Category.empty() && rule.MatchFunc(input)) {
            by_priority[rule.Priority].insert(rule.Category);
          }
        }
        for (const auto& [priority, categories] : by_priority) {
          // A set merges equal categories, so two rules of one priority may both match as long as
          // they agree.
          EXPECT_EQ(categories.size(), 1u) << "priority " << priority;
        }
      }
    }
  }
}

TEST(RouterTablesTest, EveryCategoryIsAKnownKey) {
  for (const Rule& rule : RuleTable()) {
    if (rule.Category.empty()) continue;  // the system-name row
    EXPECT_TRUE(IsCategoryKey(rule.Category)) << rule.Category;
  }
  // Exactly one row may lack a category; otherwise a row where it was forgotten would slip through
  // the skip above.
  EXPECT_EQ(std::ranges::count_if(RuleTable(), [](const Rule& r) { return r.Category.empty(); }),
            1);
  for (const auto& row : SystemNames()) EXPECT_TRUE(IsCategoryKey(row.category)) << row.key;
  for (const auto& row : LinkKeywords()) EXPECT_TRUE(IsCategoryKey(row.category)) << row.key;
  for (const auto& row : FolderKeyTable()) EXPECT_TRUE(IsCategoryKey(row.category));
  // A rename starts from a router category, so a misspelt source would never apply to one.
  for (const auto& row : EsdeRenames()) EXPECT_TRUE(IsCategoryKey(row.from)) << row.from;
}

TEST(RouterTablesTest, FolderKeysAreReducedAndUnique) {
  std::set<std::string_view> keys;
  size_t count = 0;
  for (const auto& row : FolderKeyTable()) {
    for (std::string_view key : row.keys) {
      SCOPED_TRACE(key);
      ++count;
      EXPECT_TRUE(keys.insert(key).second) << "listed twice";
      // Lookups compare reduced names, so a key with a space or a capital letter could never be
      // found. Reducing a valid key again must leave it unchanged.
      EXPECT_EQ(folderKey(key), key) << "no folder name can reduce to it";
      EXPECT_EQ(SystemFromFolder(key), row.category);
    }
  }
  // Counts the single keys over all rows, since one row can list several spellings of a system.
  EXPECT_EQ(count, 68u);
}

}  // namespace
}  // namespace moxel::router
