/*
 * Checks the public file-kind functions and the tables behind them. The first suite runs literal
 * rows of names, sizes and categories through one function or a related pair and compares the
 * answers; the internal lookups are called directly as well. The second suite reads the tables
 * themselves and holds them against the router's keys and each other, so a slip in a row shows
 * even where no sample name reaches it. The tests share no changing state and may run in any
 * order. A table edit often needs a matching edit here, in the expected rows or the row counts.
 */
#include "fileprofile/fileprofile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fileprofile/fileprofile_internal.h"
#include "router/categories.h"

namespace moxel::fileprofile {
namespace {

// Typed int64_t so the products in the rows are computed in 64 bits: 2048 * kMiB is 2147483648,
// one more than a 32-bit int can hold.
constexpr int64_t kMiB = 1024 * 1024;

// Both functions see the same row, so an explicit extra that leaked into Valid would show. The two
// expected columns differ just where the extension is an extra, such as "Sonic.bin" for Genesis;
// what Valid accepts, ValidExplicit accepts too.
TEST(FileProfileTest, ValidAndValidExplicit) {
  struct Case {
    std::string_view category;
    std::string_view name;
    int64_t size;
    bool valid;
    bool valid_explicit;
  };
  // A row that tests one rule should pass the others. The GameCube ".wbfs" row has 1000 MiB, well
  // above the 400 MiB an ".iso" needs, so the extension is what refuses it. "Doom.bin" passes with
  // one byte because Jogos/PC sets no minimum for ".bin". "roms.sfc/Mario" is refused because a
  // dot in a folder part does not start an extension, whereas "SNES/Mario.SMC" passes despite the
  // path and the capitals.
  const Case cases[] = {
      // Profile minimums: below refused, at the minimum or unknown accepted.
      {"ROMs/GameCube", "Zelda.iso", 300 * kMiB, false, false},
      {"ROMs/GameCube", "Zelda.iso", 400 * kMiB, true, true},
      {"ROMs/GameCube", "Zelda.iso", 400 * kMiB - 1, false, false},
      {"ROMs/GameCube", "Zelda.iso", 0, true, true},
      {"ROMs/GameCube", "Zelda.iso", -1, true, true},
      {"ROMs/GameCube", "Zelda.ISO", 300 * kMiB, false, false},
      {"ROMs/GameCube", "Zelda.rvz", 25 * kMiB, true, true},
      {"ROMs/GameCube", "Zelda.rvz", 24 * kMiB, false, false},
      {"ROMs/GameCube", "Zelda.wbfs", 1000 * kMiB, false, false},
      // The display name behaves exactly like its key.
      {"Nintendo GameCube", "Zelda.iso", 300 * kMiB, false, false},
      {"Nintendo GameCube", "Zelda.iso", 400 * kMiB, true, true},
      {"Nintendo GameCube", "Zelda.iso", 0, true, true},
      {"Nintendo GameCube", "Zelda.wbfs", 1000 * kMiB, false, false},
      // Auxiliary names are refused only in profile categories.
      {"ROMs/Wii", "Mario Kart (UPDATE v2).wbfs", 2048 * kMiB, false, false},
      {"ROMs/Wii", "Mario Kart.wbfs", 2048 * kMiB, true, true},
      {"ROMs/SNES", "Mario World (demo).sfc", 512 * 1024, true, true},
      {"Jogos/PC", "Quake (Demo).iso", 0, false, false},
      // A minimum applies to its own extension only.
      {"ROMs/X360", "default.xex", 1, true, true},
      {"ROMs/X360", "Halo.zip", 24 * kMiB, false, false},
      {"ROMs/WiiU", "game.rpx", kMiB - 1, false, false},
      {"ROMs/WiiU", "game.rpx", kMiB, true, true},
      {"Jogos/PC", "Doom.bin", 1, true, true},
      // Explicit extras count only when asked for.
      {"ROMs/Genesis", "Sonic.bin", 0, false, true},
      {"ROMs/Genesis", "Sonic.bin", 4 * kMiB, false, true},
      {"ROMs/Genesis", "Sonic.md", 4 * kMiB, true, true},
      {"SEGA Megadrive", "Sonic.bin", 0, false, true},
      {"ROMs/PSP", "EBOOT.PBP", 0, false, true},
      {"ROMs/PSP", "homebrew.elf", 0, false, true},
      {"ROMs/PSX", "homebrew.elf", 0, false, false},
      // Isolated Switch components.
      {"ROMs/Switch", "main.nca", 0, false, false},
      {"ROMs/Switch", "main.nso", 8 * kMiB, false, false},
      {"Nintendo Switch", "main.nca", 0, false, false},
      {"ROMs/Switch", "Zelda.nsp", 0, true, true},
      // Categories without extensions accept anything.
      {"Outros", "anything.nca", 1, true, true},
      {"Outros", "no-extension", 0, true, true},
      {"ROMs/Atari", "Pitfall (Demo).xyz", 1, true, true},
      {"Minhas Coisas", "x.nca", 1, true, true},
      {"Redes Sociais/YouTube", "clip.mkv", 1, true, true},
      // Wrong or missing extension in a category with a list.
      {"ROMs/SNES", "Mario.gba", 0, false, false},
      {"ROMs/SNES", "Mario", 0, false, false},
      {"ROMs/SNES", "roms.sfc/Mario", 0, false, false},
      {"ROMs/SNES", "SNES/Mario.SMC", 0, true, true},
      // Keys are case-sensitive: an unknown text has no extensions.
      {"roms/snes", "Mario.gba", 0, true, true},
  };
  for (const auto& c : cases) {
    // A failed EXPECT does not end the loop, so several rows can fail in one run. The trace adds
    // the row's values to each message, since the source line is the same for all rows.
    SCOPED_TRACE(::testing::Message() << c.category << " | " << c.name << " | " << c.size);
    EXPECT_EQ(Valid(c.category, c.name, c.size), c.valid);
    EXPECT_EQ(ValidExplicit(c.category, c.name, c.size), c.valid_explicit);
  }
}

// A category without extensions is open in Valid but closed to imports: "Outros" passes
// "anything.nca" there and refuses "game.iso" here. An import also depends on what Detect says of
// the name, which is why "Game (Beta).ps3" is refused although PS3 has no profile.
TEST(FileProfileTest, ValidImportAndValidImportExplicit) {
  struct Case {
    std::string_view category;
    std::string_view name;
    bool is_folder;
    int64_t size;
    bool import;
    bool import_explicit;
  };
  // Two names show what the explicit path skips. Detect does not support "homebrew.elf", so
  // ValidImport refuses it, while ValidImportExplicit takes it for PSP. "EBOOT.PBP" is given a
  // known size of one byte and still passes. A marker in the name stops both functions, as in
  // "homebrew (demo).elf", and a PSP folder is refused by both even when its name ends in ".elf".
  const Case cases[] = {
      // Only PS3 takes folders, whatever the folder is called.
      {"ROMs/PS3", "BLUS30001", true, 0, true, true},
      {"PlayStation 3", "BLUS30001", true, 0, true, true},
      {"ROMs/PS3", "Demon's Souls (Demo).iso", true, 0, true, true},
      {"ROMs/PSX", "BLUS30001", true, 0, false, false},
      {"", "BLUS30001", true, 0, false, false},
      // The explicit shortcut is for files only.
      {"ROMs/PSP", "homebrew.elf", true, 0, false, false},
      // An ambiguous file still needs a category with extensions.
      {"", "game.iso", false, 0, false, false},
      {"", "game.pkg", false, 0, false, false},
      {"ROMs/PS2", "game.iso", false, 0, true, true},
      {"ROMs/Atari", "Pitfall.a26", false, 0, false, false},
      {"Outros", "game.iso", false, 0, false, false},
      // Licences and isolated components are never imported.
      {"ROMs/PS3", "licence.rap", false, 0, false, false},
      {"ROMs/PS3", "licence.RIF", false, 0, false, false},
      {"Outros", "licence.rap", false, 0, false, false},
      {"ROMs/Switch", "main.nca", false, 0, false, false},
      // The ".pkg" row is importable even for add-ons; PS3 has no profile.
      {"ROMs/PS3", "Game (DLC).pkg", false, 0, true, true},
      {"ROMs/Switch", "Game (DLC).nsp", false, 0, false, false},
      {"ROMs/Switch", "Game.nsp", false, 0, true, true},
      {"ROMs/PS3", "Game.ps3", false, 0, true, true},
      {"ROMs/PS3", "Game (Beta).ps3", false, 0, false, false},
      // The import still checks the extension and the size of the category.
      {"ROMs/GameCube", "Zelda.iso", false, 300 * kMiB, false, false},
      {"Nintendo GameCube", "Zelda.iso", false, 400 * kMiB, true, true},
      {"ROMs/SNES", "Mario.gba", false, 0, false, false},
      // Explicit extras only have to be non-auxiliary: no detection, no size test.
      {"ROMs/PSP", "homebrew.elf", false, 0, false, true},
      {"ROMs/PSP", "homebrew (demo).elf", false, 0, false, false},
      {"ROMs/PSP", "EBOOT.PBP", false, 1, false, true},
      {"ROMs/Genesis", "Sonic.bin", false, 0, false, true},
      {"ROMs/Genesis", "Sonic (Proto).bin", false, 0, false, false},
      {"ROMs/PSX", "homebrew.elf", false, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.category << " | " << c.name << " | folder "
                                      << c.is_folder << " | " << c.size);
    EXPECT_EQ(ValidImport(c.category, c.name, c.is_folder, c.size), c.import);
    EXPECT_EQ(ValidImportExplicit(c.category, c.name, c.is_folder, c.size), c.import_explicit);
  }
}

TEST(FileProfileTest, ValidGenericArchiveFile) {
  struct Case {
    std::string_view name;
    int64_t size;
    bool want;
  };
  // The limit is 16 MiB, or 16777216 bytes: one byte less is refused, the exact size passes.
  // "Game.iso.zip" passes with one byte because the last extension counts and ".zip" has no limit
  // here. The 700 MiB soundtrack is large enough, so its name is what refuses it.
  const Case cases[] = {
      {"Game.ISO", 10 * kMiB, false},
      {"Game.iso", 16 * kMiB - 1, false},
      {"Game.iso", 16 * kMiB, true},
      {"Game.iso", 1, false},
      {"Game.iso", 0, true},
      {"Game.iso", -5, true},
      {"Game.bin", 1, true},
      {"Game.iso.zip", 1, true},
      {"Game Original Soundtrack.mp3", 0, false},
      {"Game Soundtrack.iso", 700 * kMiB, false},
      {"Game (Demo).zip", 50 * kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " | " << c.size);
    EXPECT_EQ(ValidGenericArchiveFile(c.name, c.size), c.want);
  }
}

TEST(FileProfileTest, IsAuxiliary) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // A plain " Update" is not enough: "Game Update.nsp" is false, while "Game (v1.2 Update).nsp"
  // and "Game Title Update 3.nsp" are true. The last name starts with bytes that are not valid
  // UTF-8, which must not hide the marker after them. The space behind \xfe also ends the hex
  // escape, which would otherwise swallow a following hex digit.
  const Case cases[] = {
      {"Game Addon.zip", true},
      {"Game(ADDON).zip", true},
      {"Game DLC Pack.pkg", true},
      {"Game (DLC).pkg", true},
      {"Game Downloadable Content.pkg", true},
      {"Game Title Update 3.nsp", true},
      {"Game (v1.2 Update).nsp", true},
      {"Game (Update v2).wbfs", true},
      {"Game Demo.iso", true},
      {"Game (Demo).iso", true},
      {"Game Beta.iso", true},
      {"Game (beta).iso", true},
      {"Game Prototype.iso", true},
      {"Game(Proto).iso", true},
      {"Game Sample.iso", true},
      {"Game (Sample).iso", true},
      {"Game Soundtrack.flac", true},
      {"Game Manual Scan.pdf", true},
      {"Game Bonus Disc.iso", true},
      {"ÉPICO (DEMO).iso", true},
      // Without the leading space or parenthesis the words do not count.
      {"Demolition Man.sfc", false},
      {"Alphabeta.nes", false},
      {"Game Update.nsp", false},
      {"Updater.exe", false},
      {"Game.iso", false},
      {"", false},
      {"\xff\xfe (demo)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAuxiliary(c.name), c.want);
  }
}

// The names reach all ten Detect rows, from the folder row to the catch-all. A new row needs a
// name here that reaches it, or its label, reason and import rule stay unchecked.
TEST(FileProfileTest, DetectCoversEveryRow) {
  struct Case {
    std::string_view name;
    bool is_folder;
    // Held as text, not as EntryType, so the comparison below goes through Text and covers the
    // value other programs see.
    std::string_view type;
    std::string_view category;
    std::string_view label;
    std::string_view reason;
    bool importable;
  };
  // The label shared by the folder row and most of the file rows. Labels and reasons are compared
  // in full, accents included, so any rewording must be repeated in this test.
  constexpr std::string_view kUser = "arquivo fornecido pelo usuário";
  // The same marker gives different answers depending on the row's import rule: "Game (DLC).pkg"
  // stays importable, "Game (DLC).nsp" does not. A folder called "Game (Demo).nsp" is still a PS3
  // candidate, because the folder row ignores the name. "Mario.sfc" is recognised but gets no
  // category, so the user has to choose one. "homebrew.elf" is unsupported because extras taken on
  // request do not count as known extensions.
  const Case cases[] = {
      {"BLUS30001", true, "game_directory", "ROMs/PS3", kUser,
       "diretório candidato a dump PS3; estrutura precisa ser validada", true},
      {"Game (Demo).nsp", true, "game_directory", "ROMs/PS3", kUser,
       "diretório candidato a dump PS3; estrutura precisa ser validada", true},
      {"Game.ps3", false, "shortcut", "ROMs/PS3", "atalho", "atalho ES-DE para conteúdo PS3", true},
      {"Game.PS3DIR", false, "shortcut", "ROMs/PS3", "atalho", "atalho ES-DE para conteúdo PS3",
       true},
      {"Game (Demo).ps3", false, "shortcut", "ROMs/PS3", "atalho", "atalho ES-DE para conteúdo PS3",
       false},
      {"Game (DLC).pkg", false, "regular_file", "", kUser,
       "PKG ambíguo; confirme PS3 ou PS Vita antes de importar", true},
      {"Game (Demo).ISO", false, "regular_file", "", kUser,
       "ISO ambígua; confirme a categoria antes de importar", true},
      {"licence.rap", false, "regular_file", "", "arquivo auxiliar",
       "licenças RAP/RIF não são jogos lançáveis", false},
      {"licence.rif", false, "regular_file", "", "arquivo auxiliar",
       "licenças RAP/RIF não são jogos lançáveis", false},
      {"main.nca", false, "regular_file", "ROMs/Switch", "componente isolado",
       "componentes Switch isolados não são jogos lançáveis", false},
      {"main.NSO", false, "regular_file", "ROMs/Switch", "componente isolado",
       "componentes Switch isolados não são jogos lançáveis", false},
      {"Game.nsp", false, "regular_file", "ROMs/Switch", kUser,
       "pacote principal Switch fornecido pelo usuário", true},
      {"Game (DLC).nsp", false, "regular_file", "ROMs/Switch", kUser,
       "pacote principal Switch fornecido pelo usuário", false},
      {"Game.xci", false, "regular_file", "ROMs/Switch", kUser,
       "pacote principal Switch fornecido pelo usuário", true},
      {"tool.nro", false, "regular_file", "ROMs/Switch", "homebrew oficial",
       "executável homebrew Switch", true},
      {"tool (beta).nro", false, "regular_file", "ROMs/Switch", "homebrew oficial",
       "executável homebrew Switch", false},
      {"Mario.sfc", false, "regular_file", "", kUser, "extensão reconhecida", true},
      {"Game.bin", false, "regular_file", "", kUser, "extensão reconhecida", true},
      {"Game (Beta).bin", false, "regular_file", "", kUser, "extensão reconhecida", false},
      {"Movie.WEBM", false, "regular_file", "", kUser, "extensão reconhecida", true},
      {"homebrew.elf", false, "regular_file", "", "", "extensão não suportada", false},
      {"Pitfall.a26", false, "regular_file", "", "", "extensão não suportada", false},
      {"README", false, "regular_file", "", "", "extensão não suportada", false},
      {"trailing.", false, "regular_file", "", "", "extensão não suportada", false},
      {"dir.iso/README", false, "regular_file", "", "", "extensão não suportada", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " | folder " << c.is_folder);
    Detection d = Detect(c.name, c.is_folder);
    EXPECT_EQ(Text(d.Type), c.type);
    EXPECT_EQ(d.Category, c.category);
    EXPECT_EQ(d.Label, c.label);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.Importable, c.importable);
  }
}

// The Detect test reads types through Text as well; checking the texts alone tells a wrong
// spelling apart from a wrong detection.
TEST(FileProfileTest, EntryTypeTexts) {
  struct Case {
    EntryType type;
    std::string_view text;
  };
  const Case cases[] = {
      {EntryType::GameDirectory, "game_directory"},
      {EntryType::RegularFile, "regular_file"},
      {EntryType::Shortcut, "shortcut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(c.type), c.text);
  }
}

TEST(FileProfileTest, AllExtensionsHoldsEveryListedExtensionOnce) {
  std::vector<std::string> all = AllExtensions();
  std::set<std::string> unique(all.begin(), all.end());
  // A set drops repeats, so equal sizes mean that the vector held none. Its order is left
  // unchecked, as callers must not rely on it.
  EXPECT_EQ(unique.size(), all.size()) << "duplicates in AllExtensions";

  // ".pbp" and ".bin" are extras for PSP and Genesis, yet they belong here because PSX lists both.
  // ".elf" is absent below, since no category lists it.
  for (std::string_view ext : {".pbp", ".bin", ".iso", ".pkg", ".ps3dir", ".xz", ".appimage"}) {
    EXPECT_TRUE(unique.contains(std::string(ext))) << ext;
  }
  // Explicit extras, licences and isolated components are not extensions of any category.
  for (std::string_view ext : {".elf", ".rap", ".rif", ".nca", ".nso", ".a26", ""}) {
    EXPECT_FALSE(unique.contains(std::string(ext))) << ext;
  }

  // Rebuilt from the two tables that define ordinary extensions, so the final comparison catches
  // an entry that is missing as well as one too many. ExplicitExtras is left out on purpose. The
  // elements are std::string, not views, to give the set the same type as `unique`.
  std::set<std::string> listed;
  for (const auto& profile : Profiles())
    listed.insert(profile.extensions.begin(), profile.extensions.end());
  for (const auto& list : ExtensionLists())
    listed.insert(list.extensions.begin(), list.extensions.end());
  EXPECT_EQ(unique, listed);
}

TEST(FileProfileTest, CanonicalCategoryAndExtensions) {
  struct Case {
    std::string_view category;
    std::string_view key;
    std::vector<std::string_view> extensions;
  };
  // The first eleven rows use each display name once, matching the alias count in TableSizes.
  // Extensions are compared in order, so reordering a table row fails here even though the
  // accepted files stay the same. "gamecube" shows that a text differing in case is neither
  // translated nor given extensions.
  const Case cases[] = {
      {"GameBoy Advance", "ROMs/GBA", {".gba", ".zip", ".7z"}},
      {"Super Nintendo (SNES)", "ROMs/SNES", {".smc", ".sfc", ".zip", ".7z"}},
      {"Nintendo 64", "ROMs/N64", {".n64", ".z64", ".v64", ".zip", ".7z"}},
      {"Nintendo GameCube", "ROMs/GameCube", {".gcm", ".iso", ".rvz", ".gcz", ".zip", ".7z"}},
      {"GameCube", "ROMs/GameCube", {".gcm", ".iso", ".rvz", ".gcz", ".zip", ".7z"}},
      {"Nintendo Wii", "ROMs/Wii", {".wbfs", ".iso", ".wia", ".rvz", ".zip", ".7z"}},
      {"Xbox Clássico", "ROMs/XBOX", {".iso", ".xiso", ".zip", ".7z"}},
      {"Xbox 360", "ROMs/X360", {".iso", ".xex", ".zip", ".7z"}},
      {"Nintendo Switch", "ROMs/Switch", {".nro", ".nsp", ".xci"}},
      {"PlayStation 3", "ROMs/PS3", {".iso", ".pkg", ".ps3", ".ps3dir"}},
      {"SEGA Megadrive", "ROMs/Genesis", {".md", ".gen", ".smd", ".zip", ".7z"}},
      // Keys and other texts stay as they are.
      {"ROMs/PSX", "ROMs/PSX", {".bin", ".cue", ".chd", ".pbp", ".iso", ".zip", ".7z"}},
      {"Jogos/PC", "Jogos/PC", {".iso", ".bin", ".cue", ".chd", ".zip", ".7z", ".rar"}},
      {"gamecube", "gamecube", {}},
      {"ROMs/Saturn", "ROMs/Saturn", {}},
      {"Emuladores", "Emuladores", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(canonicalCategory(c.category), c.key);
    // Gets the category as written, not the key from the line above, to prove that Extensions
    // resolves display names itself.
    auto got = Extensions(c.category);
    // A span has no equality operator, so its elements are copied into a vector for the
    // comparison.
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), c.extensions);
  }
}

TEST(FileProfileTest, IsExplicitExtension) {
  struct Case {
    std::string_view category;
    std::string_view name;
    bool want;
  };
  // An ordinary extension is not an explicit one: ".md" is false for Genesis although the category
  // accepts it. An extra belongs to its own category, so ".elf" is true for PSP and false for PSX.
  const Case cases[] = {
      {"ROMs/Genesis", "Sonic.BIN", true}, {"SEGA Megadrive", "Sonic.bin", true},
      {"ROMs/Genesis", "Sonic.md", false}, {"ROMs/PSP", "EBOOT.pbp", true},
      {"ROMs/PSP", "homebrew.elf", true},  {"ROMs/PSP", "Game.iso", false},
      {"ROMs/PSX", "homebrew.elf", false}, {"", "homebrew.elf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.category << " | " << c.name);
    EXPECT_EQ(isExplicitExtension(c.category, c.name), c.want);
  }
}

// Table-integrity checks: they catch editing slips in the tables themselves.

bool IsCategoryKey(std::string_view category) {
  return std::ranges::find(router::kCategoryKeys, category) != router::kCategoryKeys.end();
}

// A misspelt category would raise no error. Its row would never be found, and the real category
// would lose its list and accept any extension, as "roms/snes" accepts "Mario.gba" in the Valid
// test.
TEST(FileProfileTablesTest, EveryCategoryIsARouterKey) {
  for (const auto& profile : Profiles())
    EXPECT_TRUE(IsCategoryKey(profile.category)) << profile.category;
  for (const auto& list : ExtensionLists())
    EXPECT_TRUE(IsCategoryKey(list.category)) << list.category;
  for (const auto& extra : ExplicitExtras())
    EXPECT_TRUE(IsCategoryKey(extra.category)) << extra.category;
  for (const auto& alias : Aliases()) {
    EXPECT_TRUE(IsCategoryKey(alias.category)) << alias.display_name;
    // A display name that was also a key would make canonicalCategory turn that key into a
    // different one.
    EXPECT_FALSE(IsCategoryKey(alias.display_name)) << alias.display_name;
  }
  for (const auto& row : DetectRows()) {
    // Rows for ambiguous, auxiliary or unsupported files leave the category empty, which is a
    // valid answer and not a key.
    if (!row.category.empty()) {
      EXPECT_TRUE(IsCategoryKey(row.category)) << row.reason;
    }
  }
}

// The other table tests loop over the rows that are present and cannot notice a deleted one; these
// counts do. Adding or removing a row means changing its number here. With no category listed
// twice, 7 profiles and 19 plain lists give 26 categories with extensions.
TEST(FileProfileTablesTest, TableSizes) {
  EXPECT_EQ(Profiles().size(), 7u);
  EXPECT_EQ(ExtensionLists().size(), 19u);
  EXPECT_EQ(Aliases().size(), 11u);
  EXPECT_EQ(AuxiliaryMarkers().size(), 19u);
  EXPECT_EQ(DetectRows().size(), 10u);
}

TEST(FileProfileTablesTest, EachCategoryHasOneRowAndWellFormedExtensions) {
  // Accepts ".iso" but not "iso", ".", ".ISO" or ".tar.gz". Only the part from the last dot of a
  // name counts as its extension, so an entry with two dots could never match, and neither could
  // one with capitals, since "Zelda.ISO" is treated as ".iso".
  auto well_formed = [](std::string_view ext) {
    return ext.size() > 1 && ext[0] == '.' && ext.find('.', 1) == std::string_view::npos &&
           std::ranges::none_of(ext, [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  // Shared by the profile loop and the list loop through the lambda's capture, so a category
  // present in both tables is reported too. Its plain list would be dead, because the profile's
  // extensions replace it.
  std::set<std::string_view> categories;
  auto check_list = [&](std::string_view category, const std::vector<std::string_view>& exts) {
    SCOPED_TRACE(category);
    EXPECT_TRUE(categories.insert(category).second) << "category listed twice";
    EXPECT_FALSE(exts.empty());
    // Starts empty for each category: ".zip" may appear in many lists, but not twice in one.
    std::set<std::string_view> seen;
    for (std::string_view ext : exts) {
      EXPECT_TRUE(well_formed(ext)) << ext;
      EXPECT_TRUE(seen.insert(ext).second) << "duplicate " << ext;
    }
  };
  for (const auto& profile : Profiles()) {
    check_list(profile.category, profile.extensions);
    for (const auto& minimum : profile.minimums) {
      // A minimum for an extension the profile lacks would have no effect, as files with that
      // extension are refused whatever their size.
      EXPECT_TRUE(std::ranges::find(profile.extensions, minimum.extension) !=
                  profile.extensions.end())
          << profile.category << " minimum for unlisted " << minimum.extension;
      // Known sizes start at 1, so a minimum of zero or less would refuse nothing.
      EXPECT_GT(minimum.bytes, 0) << profile.category << " " << minimum.extension;
    }
  }
  for (const auto& list : ExtensionLists()) check_list(list.category, list.extensions);

  // An explicit extra that a category already lists would never change an answer.
  for (const auto& extra : ExplicitExtras()) {
    auto listed = Extensions(extra.category);
    for (std::string_view ext : extra.extensions) {
      EXPECT_TRUE(well_formed(ext)) << ext;
      EXPECT_TRUE(std::ranges::find(listed, ext) == listed.end()) << extra.category << " " << ext;
    }
  }
}

TEST(FileProfileTablesTest, AuxiliaryMarkersAreLowerCase) {
  // Names are lower-cased before the search, so an upper-case marker would never match.
  for (std::string_view marker : AuxiliaryMarkers()) {
    EXPECT_TRUE(std::ranges::none_of(marker, [](char c) { return c >= 'A' && c <= 'Z'; }))
        << marker;
  }
}

TEST(FileProfileTablesTest, DetectRowsEndWithCatchAllsAndClaimEachExtensionOnce) {
  const auto& rows = DetectRows();
  // ASSERT leaves the test at once, which matters because front() and back() on an empty vector
  // are undefined behaviour.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().match, DetectMatch::Folder);
  // Anything claims every file, so it has to come last: placed earlier, it would compete with the
  // more specific rows after it. It also guarantees that a name such as "README" finds a row.
  EXPECT_EQ(rows.back().match, DetectMatch::Anything);
  // Kept across all rows, because an extension claimed by two of them would make the answer depend
  // on row order.
  std::set<std::string_view> claimed;
  for (const auto& row : rows) {
    for (std::string_view ext : row.extensions) {
      // Extensions mean something only in an ExtensionIn row; the other kinds match without them,
      // so a list there would be ignored.
      EXPECT_EQ(row.match, DetectMatch::ExtensionIn) << ext;
      EXPECT_TRUE(claimed.insert(ext).second) << "claimed twice: " << ext;
    }
  }
}

}  // namespace
}  // namespace moxel::fileprofile
