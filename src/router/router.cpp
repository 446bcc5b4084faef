/*
 * Turns a file name and its link into a library category by trying sources in a fixed order: the
 * link's social site, then the prioritised rules, and for an empty name a guess from the link
 * alone. Route and Preview share that path through applyRules and put the fallback category where
 * it finds nothing. Folder names take a separate way, reduced to a key and looked up in an index.
 * LayoutDir and ValidateCategory work on a finished category. The tables are constant, and the
 * sorted rules and folder index are built from them once, on first use.
 */
#include "router/router.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "router/router_internal.h"
#include "social/site.h"

namespace moxel::router {

namespace {

using Words = std::span<const std::string_view>;

// "mgba" stands twice, as in the list this was taken from; the duplicate is harmless.
constexpr std::string_view kEmulatorWords[] = {
    "dolphin",
    "pcsx2",
    "rpcs3",
    "retroarch",
    "ppsspp",
    "mgba",
    "snes9x",
    "zsnes",
    "epsxe",
    "mupen",
    "cemu",
    "yuzu",
    "xenia",
    "duckstation",
    "mame",
    "flycast",
    "redream",
    "melonds",
    "visualboyadvance",
    "fceux",
    "mgba",
};

// Plain substring search with no word boundaries. The words are lower case, so the text must be
// lower-cased first, as matchRules does for the name and link.
bool ContainsAny(std::string_view text, Words words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.contains(w); });
}

bool MentionsEmulator(const RuleInput& in) {
  return ContainsAny(in.name, kEmulatorWords) || ContainsAny(in.link, kEmulatorWords);
}

bool MentionsPsp(const RuleInput& in) { return in.name.contains("psp") || in.link.contains("psp"); }

// Keeps the PSX disc rule apart from the PSP one: .chd and .bin count as PSX only when "psp" is in
// neither name nor link, while .pbp is PSX either way.
bool PbpOrNotPsp(const RuleInput& in) { return in.extension == ".pbp" || !MentionsPsp(in); }

bool NameMentionsArcade(const RuleInput& in) {
  return in.name.contains("mame") || in.name.contains("arcade");
}

bool NameHasNoEmulatorWord(const RuleInput& in) { return !ContainsAny(in.name, kEmulatorWords); }

// Looks at the end of the whole name because one extension cannot tell "a.tar.gz" from a plain
// "a.gz", which is not taken as an archive here.
bool IsTarball(const RuleInput& in) {
  return in.name.ends_with(".tar.gz") || in.name.ends_with(".tar.xz");
}

// Extensions are compared whole, so entries must be lower case and keep the leading dot. The rules
// hold spans over these arrays, which therefore need to outlive them.
constexpr std::string_view kNes[] = {".nes"};
constexpr std::string_view kSnes[] = {".sfc", ".smc"};
constexpr std::string_view kN64[] = {".n64", ".z64", ".v64"};
constexpr std::string_view kGameBoy[] = {".gb"};
constexpr std::string_view kGbc[] = {".gbc"};
constexpr std::string_view kGba[] = {".gba"};
constexpr std::string_view kNds[] = {".nds"};
constexpr std::string_view k3ds[] = {".3ds", ".cia", ".3dsx"};
constexpr std::string_view kCso[] = {".cso"};
constexpr std::string_view kGenesis[] = {".md", ".gen", ".smd"};
constexpr std::string_view kGameCube[] = {".gcm", ".rvz"};
constexpr std::string_view kWii[] = {".wbfs", ".wia"};
constexpr std::string_view kDreamcast[] = {".gdi", ".cdi"};
constexpr std::string_view kAtari[] = {".a26", ".a52", ".a78"};
constexpr std::string_view kWiiU[] = {".wua", ".wux", ".wud", ".rpx"};
constexpr std::string_view kSwitch[] = {".nro", ".nsp", ".xci"};
constexpr std::string_view kPs3[] = {".ps3", ".ps3dir"};
constexpr std::string_view kAndroid[] = {".apk", ".xapk", ".apkm"};
constexpr std::string_view kVpk[] = {".vpk"};
constexpr std::string_view kPkg[] = {".pkg"};
// Shares .chd and .bin with kPspDisc; the conditions on the two rules decide between them.
constexpr std::string_view kPsxDisc[] = {".pbp", ".chd", ".bin"};
constexpr std::string_view kPspDisc[] = {".chd", ".bin"};
constexpr std::string_view kVideo[] = {".mkv", ".mp4", ".avi", ".mov", ".webm"};
constexpr std::string_view kInstaller[] = {".deb", ".dmg", ".exe", ".appimage"};
constexpr std::string_view kArchive[] = {".zip", ".7z", ".rar"};

// A lower number is tried first and the first match wins, whatever the position in this list.
// Priority 19 therefore runs before 20: "game psp.chd" becomes ROMs/PSP, but "game psp.pbp" is not
// in the PSP list and goes on to ROMs/PSX. Priority 10 likewise sends a name with "mame" to
// Emuladores before the arcade rule at 15 sees it. Adding a row means checking which rules with a
// smaller number could take its files.
constexpr Rule kRules[] = {
    {1, {}, ""},  // the system-name table decides
    {10, {{}, MentionsEmulator}, "Emuladores"},
    {20, {kNes}, "ROMs/NES"},
    {20, {kSnes}, "ROMs/SNES"},
    {20, {kN64}, "ROMs/N64"},
    {20, {kGameBoy}, "ROMs/GameBoy"},
    {20, {kGbc}, "ROMs/GBC"},
    {20, {kGba}, "ROMs/GBA"},
    {20, {kNds}, "ROMs/NDS"},
    {20, {k3ds}, "ROMs/3DS"},
    {20, {kCso}, "ROMs/PSP"},
    {20, {kGenesis}, "ROMs/Genesis"},
    {20, {kGameCube}, "ROMs/GameCube"},
    {20, {kWii}, "ROMs/Wii"},
    {20, {kDreamcast}, "ROMs/Dreamcast"},
    {20, {kAtari}, "ROMs/Atari"},
    {20, {kWiiU}, "ROMs/WiiU"},
    {20, {kSwitch}, "ROMs/Switch"},
    {20, {kPs3}, "ROMs/PS3"},
    {20, {kAndroid}, "Jogos/Android"},
    {20, {kVpk}, "ROMs/PSVITA"},
    {20, {kPkg}, "ROMs/PSVITA"},
    {20, {kPsxDisc, PbpOrNotPsp}, "ROMs/PSX"},
    {19, {kPspDisc, MentionsPsp}, "ROMs/PSP"},
    {15, {{}, NameMentionsArcade}, "ROMs/Arcade"},
    {30, {kVideo}, "Filmes"},
    {40, {kInstaller, NameHasNoEmulatorWord}, "Jogos"},
    {50, {kArchive}, "Comprimidos"},
    {50, {{}, IsTarball}, "Comprimidos"},
};

// Longest first, equal lengths in byte order, so a longer name is never shadowed by its prefix.
constexpr KeyCategory kSystemNames[] = {
    {"nintendo - super nintendo entertainment system", "ROMs/SNES"},
    {"nintendo - nintendo entertainment system", "ROMs/NES"},
    {"nintendo - game boy advance", "ROMs/GBA"},
    {"sega - mega drive - genesis", "ROMs/Genesis"},
    {"sony - playstation portable", "ROMs/PSP"},
    {"nintendo - game boy color", "ROMs/GBC"},
    {"nintendo - nintendo 3ds", "ROMs/3DS"},
    {"sony - playstation vita", "ROMs/PSVITA"},
    {"nintendo - nintendo 64", "ROMs/N64"},
    {"nintendo - nintendo ds", "ROMs/NDS"},
    {"microsoft - xbox 360", "ROMs/X360"},
    {"sony - playstation 2", "ROMs/PS2"},
    {"sony - playstation 3", "ROMs/PS3"},
    {"nintendo - game boy", "ROMs/GameBoy"},
    {"nintendo - gamecube", "ROMs/GameCube"},
    {"sony - playstation", "ROMs/PSX"},
    {"microsoft - xbox", "ROMs/XBOX"},
    {"nintendo - wii u", "ROMs/WiiU"},
    {"sega - dreamcast", "ROMs/Dreamcast"},
    {"nintendo - wii", "ROMs/Wii"},
    {"atari - 2600", "ROMs/Atari"},
};

// Searched from the top as substrings of the lower-cased link, so the first row found wins. The
// slashes in "/wii/" demand a whole path segment and keep "/wiiu/" out.
constexpr KeyCategory kLinkKeywords[] = {
    {"game-boy-advance", "ROMs/GBA"},
    {"gameboy-advance", "ROMs/GBA"},
    {"nintendo-64", "ROMs/N64"},
    {"nintendo_64", "ROMs/N64"},
    {"nintendo-ds", "ROMs/NDS"},
    {"dreamcast", "ROMs/Dreamcast"},
    {"gamecube", "ROMs/GameCube"},
    {"/wii/", "ROMs/Wii"},
    {"snes", "ROMs/SNES"},
    {"n64", "ROMs/N64"},
    {"gba", "ROMs/GBA"},
    {"nds", "ROMs/NDS"},
    {"psx", "ROMs/PSX"},
    {"psp", "ROMs/PSP"},
};

// Keys must be spelled as folderKey produces them, lower case with no spaces or punctuation:
// "Nintendo-64" is looked up as "nintendo64". A key written with a hyphen would never be found.
constexpr std::string_view kKeysNes[] = {"nes", "famicom", "nintendinho"};
constexpr std::string_view kKeysSnes[] = {"snes", "supernintendo", "superfamicom", "sfc"};
constexpr std::string_view kKeysN64[] = {"n64", "nintendo64"};
constexpr std::string_view kKeysGameBoy[] = {"gb", "gameboy"};
constexpr std::string_view kKeysGbc[] = {"gbc", "gameboycolor"};
constexpr std::string_view kKeysGba[] = {"gba", "gameboyadvance"};
constexpr std::string_view kKeysNds[] = {"nds", "ds", "nintendods"};
constexpr std::string_view kKeys3ds[] = {"3ds", "n3ds", "nintendo3ds"};
constexpr std::string_view kKeysGameCube[] = {"gc", "gamecube", "ngc"};
constexpr std::string_view kKeysWii[] = {"wii", "nintendowii"};
constexpr std::string_view kKeysWiiU[] = {"wiiu", "nintendowiiu"};
constexpr std::string_view kKeysSwitch[] = {"switch", "nintendoswitch"};
constexpr std::string_view kKeysPsx[] = {"ps1", "psx", "playstation", "playstation1"};
constexpr std::string_view kKeysPs2[] = {"ps2", "playstation2"};
constexpr std::string_view kKeysPs3[] = {"ps3", "playstation3"};
constexpr std::string_view kKeysPsp[] = {"psp"};
constexpr std::string_view kKeysPsVita[] = {"psvita", "vita"};
constexpr std::string_view kKeysMasterSystem[] = {"mastersystem", "sms"};
constexpr std::string_view kKeysGenesis[] = {"megadrive", "genesis", "segagenesis"};
constexpr std::string_view kKeysSegaCd[] = {"segacd", "megacd"};
constexpr std::string_view kKeysSaturn[] = {"saturn", "segasaturn"};
constexpr std::string_view kKeysDreamcast[] = {"dreamcast", "dc"};
// "xboxclassico" is unreachable from the folder "Xbox Clássico": its key keeps the accent.
constexpr std::string_view kKeysXbox[] = {"xbox", "xboxclassico"};
constexpr std::string_view kKeysX360[] = {"xbox360", "x360"};
constexpr std::string_view kKeys3do[] = {"3do"};
constexpr std::string_view kKeysAtari[] = {"atari", "ataris", "atari2600"};
constexpr std::string_view kKeysArcade[] = {"arcade", "mame"};
constexpr std::string_view kKeysPc[] = {"pc", "win", "windows", "sonypc", "jogospc"};
constexpr std::string_view kKeysAndroid[] = {"android"};

constexpr FolderKeys kFolderKeys[] = {
    {"ROMs/NES", kKeysNes},           {"ROMs/SNES", kKeysSnes},
    {"ROMs/N64", kKeysN64},           {"ROMs/GameBoy", kKeysGameBoy},
    {"ROMs/GBC", kKeysGbc},           {"ROMs/GBA", kKeysGba},
    {"ROMs/NDS", kKeysNds},           {"ROMs/3DS", kKeys3ds},
    {"ROMs/GameCube", kKeysGameCube}, {"ROMs/Wii", kKeysWii},
    {"ROMs/WiiU", kKeysWiiU},         {"ROMs/Switch", kKeysSwitch},
    {"ROMs/PSX", kKeysPsx},           {"ROMs/PS2", kKeysPs2},
    {"ROMs/PS3", kKeysPs3},           {"ROMs/PSP", kKeysPsp},
    {"ROMs/PSVITA", kKeysPsVita},     {"ROMs/MasterSystem", kKeysMasterSystem},
    {"ROMs/Genesis", kKeysGenesis},   {"ROMs/SegaCD", kKeysSegaCd},
    {"ROMs/Saturn", kKeysSaturn},     {"ROMs/Dreamcast", kKeysDreamcast},
    {"ROMs/XBOX", kKeysXbox},         {"ROMs/X360", kKeysX360},
    {"ROMs/3DO", kKeys3do},           {"ROMs/Atari", kKeysAtari},
    {"ROMs/Arcade", kKeysArcade},     {"Jogos/PC", kKeysPc},
    {"Jogos/Android", kKeysAndroid},
};

// Holds just the systems whose folder is not simply the lower-cased name. ROMs/SNES needs no row
// since LayoutDir lowers it to ROMs/snes, but ROMs/GameBoy would become "gameboy" instead of "gb".
constexpr Rename kEsdeRenames[] = {
    {"ROMs/GameBoy", "ROMs/gb"},      {"ROMs/3DS", "ROMs/n3ds"},
    {"ROMs/GameCube", "ROMs/gc"},     {"ROMs/X360", "ROMs/xbox360"},
    {"ROMs/Atari", "ROMs/atari2600"}, {"ROMs/Genesis", "ROMs/megadrive"},
};

constexpr std::string_view kRomsPrefix = "ROMs/";

// The rules in evaluation order; equal priorities keep their table order.
const std::vector<Rule>& SortedRules() {
  // A local static is initialised once, even when several threads make the first call together.
  // The sort must be stable, because rules of equal priority rely on their table order.
  static const std::vector<Rule> sorted = [] {
    std::vector<Rule> rules(std::begin(kRules), std::end(kRules));
    std::ranges::stable_sort(rules, {}, &Rule::Priority);
    return rules;
  }();
  return sorted;
}

const std::unordered_map<std::string_view, std::string_view>& FolderKeyIndex() {
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> map;
    for (const FolderKeys& row : kFolderKeys) {
      // emplace keeps the first entry when a key is repeated, so an earlier row of kFolderKeys
      // would win. The map stores views into the constant tables, which live as long as the
      // program.
      for (std::string_view key : row.keys) map.emplace(key, row.category);
    }
    return map;
  }();
  return index;
}

}  // namespace

// An empty extension list accepts any extension and a null condition accepts any input, so a
// Matcher with neither matches everything.
bool Matcher::operator()(const RuleInput& in) const {
  if (!extensions.empty() && std::ranges::find(extensions, in.extension) == extensions.end()) {
    return false;
  }
  return condition == nullptr || condition(in);
}

std::span<const Rule> RuleTable() { return kRules; }
std::span<const std::string_view> EmulatorWords() { return kEmulatorWords; }
std::span<const KeyCategory> SystemNames() { return kSystemNames; }
std::span<const KeyCategory> LinkKeywords() { return kLinkKeywords; }
std::span<const FolderKeys> FolderKeyTable() { return kFolderKeys; }
std::span<const Rename> EsdeRenames() { return kEsdeRenames; }

namespace {

// The rules for a name seen with `link` (`lower_link` is ToLower(link)). With `link_searched`
// the system-name table already found nothing in this link, so it is not searched again.
std::string matchRules(std::string_view name, std::string_view link, std::string_view lower_link,
                       bool link_searched) {
  const std::string lower_name = ToLower(name);
  // Taken from the lower-cased name so the extension is Unicode lower-cased as well.
  const std::string extension = LowerExtension(lower_name);
  // The input only views the local strings and the caller's lower_link, so it must not outlive
  // this call. The link is lower-cased but still percent-encoded here; systemFolderCategory does
  // its own decoding.
  const RuleInput input{lower_name, lower_link, extension};
  for (const Rule& rule : SortedRules()) {
    // This test has to come before MatchFunc: the row without a category has an empty Matcher,
    // which would match every file and return an empty category.
    if (rule.Category.empty()) {
      if (link_searched) continue;
      if (std::string system = systemFolderCategory(link); !system.empty()) return system;
      continue;
    }
    if (rule.MatchFunc(input)) return std::string(rule.Category);
  }
  return {};
}

// guessFromURL's work. `link_searched`: the link's social site and system name were looked up
// already and gave nothing, and they are the same for the "file.<ext>" name tried here.
std::string guessFromLink(std::string_view link, std::string_view lower_link, bool link_searched) {
  // A keyword beats the extension: a link ending in "/snes/demo.nes" gives ROMs/SNES.
  for (const KeyCategory& row : kLinkKeywords) {
    if (lower_link.contains(row.key)) return std::string(row.category);
  }
  // A fragment is deliberately left on: "x.sfc#top" has no known extension.
  const std::string extension = LowerExtension(ToLower(link.substr(0, link.find('?'))));
  if (extension.empty()) return {};
  const std::string name = "file" + extension;
  // Both calls pass a non-empty name, so applyRules cannot come back here and recurse.
  return link_searched ? matchRules(name, link, lower_link, true) : applyRules(name, link);
}

}  // namespace

std::string applyRules(std::string_view name, std::string_view link) {
  // The social site is decided by the link alone and goes before the rules, so a video from such a
  // site does not end up in Filmes.
  if (std::string social = social::Categoria(link); !social.empty()) return social;
  const std::string lower_link = ToLower(link);
  if (std::string category = matchRules(name, link, lower_link, false); !category.empty()) {
    return category;
  }
  // A real name that matched no rule gives "", without guessing from the link; Route then turns
  // that into the fallback category.
  if (!name.empty()) return {};
  return guessFromLink(link, lower_link, true);
}

// Unlike applyRules, this tries the link keywords first. The social site and system names are
// looked up afterwards, inside applyRules, and only if the link has an extension.
std::string guessFromURL(std::string_view link) {
  return guessFromLink(link, ToLower(link), false);
}

std::string systemFolderCategory(std::string_view link) {
  // A link with a broken escape is searched as written rather than not at all.
  const std::optional<std::string> decoded = PercentDecodePathSegment(link);
  // Decoding comes before the search because the table has plain spaces:
  // "Nintendo%20-%20Game%20Boy%20Advance" must become "nintendo - game boy advance" to match.
  const std::string text = ToLower(decoded ? std::string_view(*decoded) : link);
  for (const KeyCategory& row : kSystemNames) {
    if (text.contains(row.key)) return std::string(row.category);
  }
  return {};
}

// Keeps letters and decimal digits and drops everything else, including invalid bytes, so "Game
// Boy Advance" and "game-boy_advance" both give "gameboyadvance". Accented letters stay as they
// are.
std::string folderKey(std::string_view name) {
  const std::string lower = ToLower(name);
  std::string key;
  key.reserve(lower.size());
  ForEachCodePoint(lower, [&](const CodePoint& cp) {
    if (cp.valid && (IsLetter(cp.value) || IsDecimalDigit(cp.value))) key.append(cp.bytes);
  });
  return key;
}

// Read from the environment at each call, so a change applies to the next one. Unset, blank and
// "esde" in any letter case mean on; any other value means off.
bool layoutESDE() {
  const char* value = std::getenv("QUORLIN_LAYOUT");
  if (value == nullptr) return true;
  const std::string_view trimmed = TrimSpace(value);
  return trimmed.empty() || ToLower(trimmed) == "esde";
}

Routing Route(std::string_view name, std::string_view link, std::string_view override_category) {
  std::string category =
      override_category.empty() ? applyRules(name, link) : std::string(override_category);
  // Applies to the rules' result only, since a non-empty override cannot reach it. The returned
  // category is therefore never empty.
  if (category.empty()) category = kFallbackCategory;
  return Routing{category, category};
}

std::string Preview(std::string_view link) {
  // The empty name is what lets applyRules go on to guess from the link.
  std::string category = applyRules("", link);
  if (category.empty()) return std::string(kFallbackCategory);
  return category;
}

std::string SystemFromPath(std::span<const std::string> folders) {
  // Walks from the innermost folder outwards: for "PlayStation" then "Disc 1", the key "disc1" is
  // unknown and "playstation" gives ROMs/PSX.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (std::string category = SystemFromFolder(*it); !category.empty()) return category;
  }
  return {};
}

std::string SystemFromFolder(std::string_view folder) {
  const auto& index = FolderKeyIndex();
  // The whole key must match. "SNES" is found, but "SNES roms" becomes "snesroms" and gives "".
  const auto it = index.find(folderKey(folder));
  if (it == index.end()) return {};
  return std::string(it->second);
}

std::string LayoutDir(std::string_view category) {
  if (!layoutESDE()) return std::string(category);
  for (const Rename& rename : kEsdeRenames) {
    // Equality is tested first, so when starts_with holds the category is longer than the prefix
    // and the index is in range. The "/" check limits the rename to a whole element:
    // "ROMs/GameBoy/Hacks" becomes "ROMs/gb/Hacks", while "ROMs/GameBoyX" is left for the step
    // below.
    if (category == rename.from ||
        (category.starts_with(rename.from) && category[rename.from.size()] == '/')) {
      return std::string(rename.to) + std::string(category.substr(rename.from.size()));
    }
  }
  // Lowers only the system element: "ROMs/SNES/Hacks" becomes "ROMs/snes/Hacks", with the
  // sub-folder's case kept. A bare "ROMs/" and categories outside ROMs are returned unchanged.
  if (category.starts_with(kRomsPrefix) && category.size() > kRomsPrefix.size()) {
    const std::string_view rest = category.substr(kRomsPrefix.size());
    const size_t slash = rest.find('/');
    std::string out = std::string(kRomsPrefix) + ToLower(rest.substr(0, slash));
    // Nothing follows the slash in "ROMs/SNES/", so it is dropped and the result is "ROMs/snes".
    if (slash != std::string_view::npos && slash + 1 < rest.size()) {
      out += '/';
      out += rest.substr(slash + 1);
    }
    return out;
  }
  return std::string(category);
}

Status ValidateCategory(std::string_view category) {
  if (category.empty()) return {};
  if (category.front() == '/' || category.contains('\\') || category.contains('\0')) {
    return Fail(kInvalidCategory, std::string(texts::kCategoriaInvalida));
  }
  size_t start = 0;
  // Goes through the elements between slashes, comparing each one whole: "ROMs/../x" is refused,
  // while "a..b" passes. After a trailing slash start equals size(), which substr still accepts
  // and which yields an empty last element.
  while (start <= category.size()) {
    const size_t slash = category.find('/', start);
    const size_t end = slash == std::string_view::npos ? category.size() : slash;
    if (category.substr(start, end - start) == "..") {
      return Fail(kInvalidCategory, std::string(texts::kCategoriaInvalida));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace moxel::router
