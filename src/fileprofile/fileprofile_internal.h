// The file-kind tables and the lookups built on them. Not for other components:
// exposed so the tests can check the tables against the router's category keys
// and against each other.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fileprofile/fileprofile.h"

namespace moxel::fileprofile {

struct MinimumSize {
  std::string_view extension;
  int64_t bytes;
};

// A category whose disc images have a plausible minimum size. Its extensions
// replace any plain list; an extension absent from `minimums` has no minimum.
struct Profile {
  std::string_view category;
  std::vector<std::string_view> extensions;
  std::vector<MinimumSize> minimums;
};

struct ExtensionList {
  std::string_view category;
  std::vector<std::string_view> extensions;
};

struct Alias {
  std::string_view display_name;
  std::string_view category;
};

// Which entries a Detect row claims.
enum class DetectMatch {
  Folder,          // any folder, whatever its name
  ExtensionIn,     // a file whose extension is in `extensions`
  KnownExtension,  // a file whose extension is in AllExtensions
  Anything,        // every file, also one without an extension
};

enum class ImportRule { Always, Never, NotAuxiliary };

struct DetectRow {
  DetectMatch match;
  std::vector<std::string_view> extensions;
  EntryType type;
  std::string_view category;
  std::string_view label;
  std::string_view reason;
  ImportRule importable;
};

const std::vector<Profile>& Profiles();
const std::vector<ExtensionList>& ExtensionLists();
const std::vector<ExtensionList>& ExplicitExtras();
std::span<const Alias> Aliases();
std::span<const std::string_view> AuxiliaryMarkers();
const std::vector<DetectRow>& DetectRows();

// The key a display name stands for; any other text is returned unchanged (the
// result may view `category`).
std::string_view canonicalCategory(std::string_view category);

// The category's profile extensions, else its plain list, else none.
std::span<const std::string_view> Extensions(std::string_view category);

// Whether the name's extension is one the category takes only on request.
bool isExplicitExtension(std::string_view category, std::string_view name);

bool valid(std::string_view category, std::string_view name, int64_t size, bool explicit_extras);

}  // namespace moxel::fileprofile
