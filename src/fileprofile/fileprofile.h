// Which files belong in which category folder: the extensions of each
// category, the smallest plausible size of the larger consoles' disc images,
// the name markers of auxiliary content (add-ons, updates, demos…) and the kind
// of a local entry offered for import.
//
// Categories are the router's keys ("ROMs/GameCube"); a few display names
// ("Nintendo GameCube") are accepted in their place. Sizes are byte counts; a
// size of zero or less means "unknown" and passes every size test. All tables
// are constant after first use, so every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::fileprofile {

enum class EntryType { GameDirectory, RegularFile, Shortcut };

// "game_directory", "regular_file" or "shortcut": the texts the JSON and the
// web interface use.
std::string_view Text(EntryType type);

// What a local entry offered for import looks like.
struct Detection {
  EntryType Type = EntryType::RegularFile;
  std::string Category;  // suggested category key; empty when ambiguous or unknown
  std::string Label;     // where the entry comes from, in words
  std::string Reason;    // short explanation shown beside the entry
  bool Importable = false;
};

// Whether a file is plausible for a category: its extension is one of the
// category's (any extension when the category lists none), it is not auxiliary
// content of a sized-profile category, and it is not smaller than the
// extension's minimum.
bool Valid(std::string_view category, std::string_view name, int64_t size);

// Like Valid, but also accepts the extensions a category takes only on request
// (".bin" for Genesis, ".pbp" and ".elf" for PSP).
bool ValidExplicit(std::string_view category, std::string_view name, int64_t size);

// Whether a local file or folder may be imported into the category. Only PS3
// takes folders; a file needs a category with known extensions, so an
// ambiguous ".iso" or ".pkg" still needs the user to pick one.
bool ValidImport(std::string_view category, std::string_view name, bool is_folder, int64_t size);

// Like ValidImport, except that a file whose extension the category takes only
// on request just has to be non-auxiliary.
bool ValidImportExplicit(std::string_view category, std::string_view name, bool is_folder,
                         int64_t size);

// Whether a file of an archive item is worth taking when no category decides:
// not auxiliary, and not an ".iso" too small to be a real disc image.
bool ValidGenericArchiveFile(std::string_view name, int64_t size);

// True when the lower-cased name contains a marker of add-ons, updates, demos,
// betas, prototypes, samples, soundtracks, manual scans or bonus discs.
bool IsAuxiliary(std::string_view name);

// The kind of a local entry: any folder is a PS3 dump candidate; a file is
// judged by its extension.
Detection Detect(std::string_view name, bool is_folder);

// Every extension of every category, each once, sorted. Extensions a category
// takes only on request are not included. Callers must not rely on the order.
std::vector<std::string> AllExtensions();

}  // namespace moxel::fileprofile
