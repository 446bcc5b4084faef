/*
 * Decides from a name, a size and a category whether a file is acceptable as a download or an
 * import. A category's display name is first turned into its folder key, which then finds either a
 * Profile (extensions, minimum sizes and a check for auxiliary content) or a plain ExtensionList.
 * Valid, ValidExplicit and ValidImport all end in the shared valid; imports must first pass
 * Detect, which takes the first fitting row of an ordered table. The tables are constants or
 * statics built on first use and are only read afterwards, so views and pointers into them stay
 * valid.
 */
#include "fileprofile/fileprofile.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "base/user_texts.h"
#include "fileprofile/fileprofile_internal.h"

namespace moxel::fileprofile {

namespace {

// Keys with rules of their own in the code below. They must match the spelling in the tables
// exactly, or those rules stop applying.
constexpr std::string_view kSwitch = "ROMs/Switch";
constexpr std::string_view kPS3 = "ROMs/PS3";

// Pieces of a Switch dump, never a game on their own: refused for Switch
// whatever its extension list says.
constexpr std::string_view kSwitchIsolatedComponents[] = {".nca", ".nso"};

// A real ISO disc image is never smaller than this; smaller ones in archive
// items are samples or stubs.
constexpr int64_t kMinGenericIso = 16 * 1024 * 1024;

// clang-format off
constexpr Alias kAliases[] = {
    {"GameBoy Advance", "ROMs/GBA"},
    {"Super Nintendo (SNES)", "ROMs/SNES"},
    {"Nintendo 64", "ROMs/N64"},
    {"Nintendo GameCube", "ROMs/GameCube"},
    {"GameCube", "ROMs/GameCube"},
    {"Nintendo Wii", "ROMs/Wii"},
    {"Xbox Clássico", "ROMs/XBOX"},
    {"Xbox 360", "ROMs/X360"},
    {"Nintendo Switch", "ROMs/Switch"},
    {"PlayStation 3", "ROMs/PS3"},
    {"SEGA Megadrive", "ROMs/Genesis"},
};
// clang-format on

// Compared against the lower-cased name. Most carry a leading space or
// parenthesis so that words like "Demolition" or "Alphabeta" do not match.
constexpr std::string_view kAuxiliaryMarkers[] = {
    " addon",       "(addon",      " dlc",        "(dlc",       "downloadable content",
    "title update", " update)",    "(update",     " demo",      "(demo",
    " beta",        "(beta",       " proto",      "(proto",     " sample",
    "(sample",      " soundtrack", "manual scan", "bonus disc",
};

// An exact comparison. The tables hold lower-case extensions with their dot, so the value must be
// in that form too.
bool Contains(std::span<const std::string_view> list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// Returns a pointer into the static table, or null when the key has no profile. Display names are
// not understood here; callers convert them first.
const Profile* FindProfile(std::string_view key) {
  const auto& profiles = Profiles();
  auto it = std::ranges::find(profiles, key, &Profile::category);
  return it == profiles.end() ? nullptr : &*it;
}

const ExtensionList* FindList(const std::vector<ExtensionList>& lists, std::string_view key) {
  auto it = std::ranges::find(lists, key, &ExtensionList::category);
  return it == lists.end() ? nullptr : &*it;
}

// AllExtensions as views into the tables, sorted for binary search.
const std::vector<std::string_view>& SortedExtensions() {
  // The lambda runs once, on the first call. The views point into strings owned by the two tables,
  // which is why those must not change later.
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> all;
    for (const auto& profile : Profiles()) {
      all.insert(all.end(), profile.extensions.begin(), profile.extensions.end());
    }
    // ExplicitExtras is not merged in. An extension found only there, such as ".elf", therefore
    // stays unknown to Detect.
    for (const auto& list : ExtensionLists()) {
      all.insert(all.end(), list.extensions.begin(), list.extensions.end());
    }
    std::ranges::sort(all);
    // unique drops only neighbouring duplicates, so the sort has to come first. ".zip" is in many
    // lists and ends up here once.
    auto dups = std::ranges::unique(all);
    all.erase(dups.begin(), dups.end());
    return all;
  }();
  return sorted;
}

// Apart from Folder, each kind of match requires a file, so a folder named "game.iso" is still
// judged as a folder.
bool RowMatches(const DetectRow& row, std::string_view extension, bool is_folder) {
  switch (row.match) {
    case DetectMatch::Folder:
      return is_folder;
    case DetectMatch::ExtensionIn:
      return !is_folder && Contains(row.extensions, extension);
    case DetectMatch::KnownExtension:
      return !is_folder && std::ranges::binary_search(SortedExtensions(), extension);
    case DetectMatch::Anything:
      return !is_folder;
  }
  // Each enumerator returns above; this answers for a value outside the enum.
  return false;
}

bool Importable(ImportRule rule, std::string_view name) {
  switch (rule) {
    case ImportRule::Always:
      return true;
    case ImportRule::Never:
      return false;
    case ImportRule::NotAuxiliary:
      // The only rule that looks at the name: the same row can allow "Game.nsp" and refuse "Game
      // (Demo).nsp".
      return !IsAuxiliary(name);
  }
  return false;
}

}  // namespace

const std::vector<Profile>& Profiles() {
  // Having a profile matters even without minimums: it also turns on the auxiliary check in valid,
  // as for "Jogos/PC". An extension with no minimum, such as ".xex", is accepted at any size. A
  // key should be in this table or in ExtensionLists, not both, because Extensions looks here
  // first.
  static const std::vector<Profile> profiles = {
      {"ROMs/GameCube",
       {".gcm", ".iso", ".rvz", ".gcz", ".zip", ".7z"},
       {{".gcm", 400 * 1024 * 1024},
        {".iso", 400 * 1024 * 1024},
        {".rvz", 25 * 1024 * 1024},
        {".gcz", 25 * 1024 * 1024},
        {".zip", 25 * 1024 * 1024},
        {".7z", 25 * 1024 * 1024}}},
      {"ROMs/Wii",
       {".wbfs", ".iso", ".wia", ".rvz", ".zip", ".7z"},
       {{".wbfs", 100 * 1024 * 1024},
        {".iso", 100 * 1024 * 1024},
        {".wia", 50 * 1024 * 1024},
        {".rvz", 50 * 1024 * 1024},
        {".zip", 50 * 1024 * 1024},
        {".7z", 50 * 1024 * 1024}}},
      {"ROMs/Dreamcast",
       {".gdi", ".cdi", ".chd", ".zip", ".7z"},
       {{".gdi", 20 * 1024 * 1024},
        {".cdi", 20 * 1024 * 1024},
        {".chd", 20 * 1024 * 1024},
        {".zip", 10 * 1024 * 1024},
        {".7z", 10 * 1024 * 1024}}},
      {"ROMs/XBOX",
       {".iso", ".xiso", ".zip", ".7z"},
       {{".iso", 100 * 1024 * 1024},
        {".xiso", 100 * 1024 * 1024},
        {".zip", 50 * 1024 * 1024},
        {".7z", 50 * 1024 * 1024}}},
      {"ROMs/X360",
       {".iso", ".xex", ".zip", ".7z"},
       {{".iso", 100 * 1024 * 1024}, {".zip", 25 * 1024 * 1024}, {".7z", 25 * 1024 * 1024}}},
      {"ROMs/WiiU",
       {".wua", ".wux", ".wud", ".rpx", ".zip", ".7z"},
       {{".wua", 1 * 1024 * 1024},
        {".wux", 1 * 1024 * 1024},
        {".wud", 1 * 1024 * 1024},
        {".rpx", 1 * 1024 * 1024},
        {".zip", 1 * 1024 * 1024},
        {".7z", 1 * 1024 * 1024}}},
      {"Jogos/PC", {".iso", ".bin", ".cue", ".chd", ".zip", ".7z", ".rar"}, {}},
  };
  return profiles;
}

const std::vector<ExtensionList>& ExtensionLists() {
  // Categories listed here get an extension check only: valid applies neither a minimum size nor
  // the auxiliary check to them.
  static const std::vector<ExtensionList> lists = {
      {"ROMs/GBA", {".gba", ".zip", ".7z"}},
      {"ROMs/NES", {".nes", ".zip", ".7z"}},
      {"ROMs/SNES", {".smc", ".sfc", ".zip", ".7z"}},
      {"ROMs/N64", {".n64", ".z64", ".v64", ".zip", ".7z"}},
      {"ROMs/GameBoy", {".gb", ".zip", ".7z"}},
      {"ROMs/GBC", {".gbc", ".zip", ".7z"}},
      {"ROMs/NDS", {".nds", ".zip", ".7z"}},
      {"ROMs/3DS", {".3ds", ".cia", ".3dsx", ".zip", ".7z"}},
      {"ROMs/PSX", {".bin", ".cue", ".chd", ".pbp", ".iso", ".zip", ".7z"}},
      {"ROMs/PS2", {".iso", ".chd", ".cso", ".zip", ".7z"}},
      {"ROMs/PSP", {".iso", ".cso", ".zip", ".7z"}},
      {"ROMs/Genesis", {".md", ".gen", ".smd", ".zip", ".7z"}},
      {"ROMs/Switch", {".nro", ".nsp", ".xci"}},
      {"ROMs/PS3", {".iso", ".pkg", ".ps3", ".ps3dir"}},
      {"ROMs/PSVITA", {".pkg", ".vpk"}},
      {"Jogos/Android", {".apk", ".xapk", ".apkm"}},
      {"Comprimidos", {".zip", ".7z", ".rar", ".gz", ".xz"}},
      {"Filmes", {".mkv", ".mp4", ".avi", ".mov", ".webm"}},
      {"Jogos", {".deb", ".appimage", ".exe", ".dmg"}},
  };
  return lists;
}

const std::vector<ExtensionList>& ExplicitExtras() {
  // Extensions accepted only through the Explicit functions. Valid refuses a ".bin" for
  // "ROMs/Genesis", while ValidExplicit takes it.
  static const std::vector<ExtensionList> extras = {
      {"ROMs/Genesis", {".bin"}},
      {"ROMs/PSP", {".pbp", ".elf"}},
  };
  return extras;
}

std::span<const Alias> Aliases() { return kAliases; }

std::span<const std::string_view> AuxiliaryMarkers() { return kAuxiliaryMarkers; }

const std::vector<DetectRow>& DetectRows() {
  using enum DetectMatch;
  using enum ImportRule;
  // Order decides, as the first matching row wins. ".iso" and ".pkg" are known extensions too, so
  // their rows must come before KnownExtension to keep their own reason and the Always rule.
  // Anything has to stay last, or it would hide the rows after it. An empty category means that
  // the name alone does not settle the platform.
  static const std::vector<DetectRow> rows = {
      {Folder,
       {},
       EntryType::GameDirectory,
       "ROMs/PS3",
       texts::kArquivoDoUsuario,
       texts::kDiretorioPs3Candidato,
       Always},
      {ExtensionIn,
       {".ps3", ".ps3dir"},
       EntryType::Shortcut,
       "ROMs/PS3",
       "atalho",
       texts::kAtalhoEsdePs3,
       NotAuxiliary},
      {ExtensionIn,
       {".pkg"},
       EntryType::RegularFile,
       "",
       texts::kArquivoDoUsuario,
       texts::kPkgAmbiguo,
       Always},
      {ExtensionIn,
       {".iso"},
       EntryType::RegularFile,
       "",
       texts::kArquivoDoUsuario,
       texts::kIsoAmbigua,
       Always},
      {ExtensionIn,
       {".rap", ".rif"},
       EntryType::RegularFile,
       "",
       "arquivo auxiliar",
       texts::kLicencasRapRif,
       Never},
      {ExtensionIn,
       {".nca", ".nso"},
       EntryType::RegularFile,
       "ROMs/Switch",
       "componente isolado",
       texts::kComponentesSwitch,
       Never},
      {ExtensionIn,
       {".nsp", ".xci"},
       EntryType::RegularFile,
       "ROMs/Switch",
       texts::kArquivoDoUsuario,
       texts::kPacoteSwitchDoUsuario,
       NotAuxiliary},
      {ExtensionIn,
       {".nro"},
       EntryType::RegularFile,
       "ROMs/Switch",
       "homebrew oficial",
       texts::kHomebrewSwitch,
       NotAuxiliary},
      {KnownExtension,
       {},
       EntryType::RegularFile,
       "",
       texts::kArquivoDoUsuario,
       texts::kExtensaoReconhecida,
       NotAuxiliary},
      {Anything, {}, EntryType::RegularFile, "", "", texts::kExtensaoNaoSuportada, Never},
  };
  return rows;
}

// "Nintendo 64" becomes "ROMs/N64". Text that is no alias comes back unchanged, so keys pass
// through and converting twice does no harm. In that case the result still views the caller's text
// and must not outlive it.
std::string_view canonicalCategory(std::string_view category) {
  auto it = std::ranges::find(kAliases, category, &Alias::display_name);
  return it == std::end(kAliases) ? category : it->category;
}

// An empty result means that the category is unknown. valid reads that as "no restriction",
// ValidImport as a refusal.
std::span<const std::string_view> Extensions(std::string_view category) {
  auto key = canonicalCategory(category);
  if (const Profile* profile = FindProfile(key)) return profile->extensions;
  if (const ExtensionList* list = FindList(ExtensionLists(), key)) return list->extensions;
  return {};
}

bool isExplicitExtension(std::string_view category, std::string_view name) {
  const ExtensionList* extras = FindList(ExplicitExtras(), canonicalCategory(category));
  return extras != nullptr && Contains(extras->extensions, LowerExtension(name));
}

// The core of the validity checks, cheapest rule first: extension, then auxiliary names, then
// size. explicit_extras widens the extension list and nothing else.
bool valid(std::string_view category, std::string_view name, int64_t size, bool explicit_extras) {
  auto key = canonicalCategory(category);
  auto extension = LowerExtension(name);
  if (key == kSwitch && Contains(kSwitchIsolatedComponents, extension)) return false;

  auto extensions = Extensions(key);
  // An unknown category has no list, so any extension gets past this point.
  if (!extensions.empty() && !Contains(extensions, extension) &&
      !(explicit_extras && isExplicitExtension(key, name))) {
    return false;
  }

  const Profile* profile = FindProfile(key);
  // "Game (Demo).zip" is refused for "ROMs/Wii", which has a profile, but passes for "ROMs/SNES",
  // which has none.
  if (profile != nullptr && IsAuxiliary(name)) return false;
  // A size of zero or less is taken as not known and skips the minimum.
  if (size <= 0 || profile == nullptr) return true;

  auto minimum = std::ranges::find(profile->minimums, extension, &MinimumSize::extension);
  // The minimum itself is enough. For "ROMs/GameCube" an ".iso" of 300 MiB fails against 400 MiB,
  // while an ".rvz" of 25 MiB just passes.
  return minimum == profile->minimums.end() || size >= minimum->bytes;
}

std::string_view Text(EntryType type) {
  switch (type) {
    case EntryType::GameDirectory:
      return "game_directory";
    case EntryType::RegularFile:
      return "regular_file";
    case EntryType::Shortcut:
      return "shortcut";
  }
  return "";
}

bool Valid(std::string_view category, std::string_view name, int64_t size) {
  return valid(category, name, size, false);
}

bool ValidExplicit(std::string_view category, std::string_view name, int64_t size) {
  return valid(category, name, size, true);
}

bool ValidImport(std::string_view category, std::string_view name, bool is_folder, int64_t size) {
  // Detect brings the auxiliary rule to categories without a profile: "Game (Demo).sfc" passes
  // Valid for "ROMs/SNES" but not this check.
  if (!Detect(name, is_folder).Importable) return false;
  auto key = canonicalCategory(category);
  // Folders can go to the PS3 category only; their size is not looked at.
  if (is_folder) return key == kPS3;
  // Stricter than valid alone: a category without an extension list is refused here.
  return !key.empty() && !Extensions(key).empty() && valid(key, name, size, false);
}

bool ValidImportExplicit(std::string_view category, std::string_view name, bool is_folder,
                         int64_t size) {
  // Must come before ValidImport, where Detect would turn away an ".elf" as unsupported. Files
  // taken this way are checked for auxiliary names but not for size.
  if (!is_folder && isExplicitExtension(category, name)) return !IsAuxiliary(name);
  return ValidImport(category, name, is_folder, size);
}

bool ValidGenericArchiveFile(std::string_view name, int64_t size) {
  if (IsAuxiliary(name)) return false;
  // Only an ".iso" with a known size has a lower limit: 10 MiB is refused, while exactly 16 MiB or
  // a size of 0 passes.
  return !(LowerExtension(name) == ".iso" && size > 0 && size < kMinGenericIso);
}

bool IsAuxiliary(std::string_view name) {
  std::string lower = LowerUnicode(name);
  // A marker may stand anywhere in the name: "Zelda (Demo).zip" is lower-cased and then matches
  // "(demo".
  return std::ranges::any_of(kAuxiliaryMarkers, [&](std::string_view marker) {
    return lower.find(marker) != std::string::npos;
  });
}

// Classifies by name alone, without opening the file. "Game.iso" falls through the folder,
// shortcut and ".pkg" rows and stops at the ".iso" row: a regular file with no category,
// importable under the Always rule even if its name looks auxiliary.
Detection Detect(std::string_view name, bool is_folder) {
  auto extension = LowerExtension(name);
  const auto& rows = DetectRows();
  // The last row takes every file and the first every folder, so a row always matches.
  auto row = std::ranges::find_if(
      rows, [&](const DetectRow& r) { return RowMatches(r, extension, is_folder); });
  // The texts are copied into strings, so the result does not depend on the table. Importable is
  // worked out here because it can depend on the name as well as the row.
  return Detection{
      .Type = row->type,
      .Category = std::string(row->category),
      .Label = std::string(row->label),
      .Reason = std::string(row->reason),
      .Importable = Importable(row->importable, name),
  };
}

// Hands out copies the caller may keep or change, sorted and without duplicates.
std::vector<std::string> AllExtensions() {
  const auto& sorted = SortedExtensions();
  return {sorted.begin(), sorted.end()};
}

}  // namespace moxel::fileprofile
