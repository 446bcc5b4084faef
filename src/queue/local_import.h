// Local import: a file or a PS3 game folder from the user's home folder enters the library as a
// finished download, through the verified copy, with its integrity manifest; and the listing of
// a folder's importable entries for the import dialog. The operations themselves are the
// Manager's (local_import.cpp); these are their parts that need no manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace moxel::queue {

// One listed entry of a scanned folder.
struct ScanEntry {
  std::string name;
  std::string path;        // the scanned folder joined with the name
  int64_t size = 0;        // as lstat reports it; 0 when it cannot be read
  std::string entry_type;  // "regular_file" or "game_directory"
  std::string category;
  std::string origin;
  std::string reason;
  bool valid = false;
  std::vector<std::string> pending_validations;  // never null in JSON
};

// The entry's JSON object, keys in the order of the fields above.
OrderedJson ScanEntryJson(const ScanEntry& entry);

// The user's home folder from HOME; nullopt when unset or empty.
std::optional<std::filesystem::path> HomeFolder();

// `path` with a leading "~/" replaced by `home` ("~" alone, or "~name", stays as it is).
std::string ExpandHome(std::string_view path, const std::filesystem::path& home);

// Whether a file may be imported: the explicit rule of the override when one is given, else the
// routed category's own rule.
bool ValidImportForCategory(std::string_view override_category, std::string_view category,
                            std::string_view routing_name, int64_t size);

// True for the lower-case extensions a folder scan lists: every file kind's, plus the console
// package and licence files.
bool ScannedExtension(std::string_view lower_extension);

// The name of every entry that is not a folder anywhere below the roots. Nothing is followed, so
// a link loop ends; an unreadable folder is skipped and the walk goes on.
std::set<std::string> NamesUnder(const std::vector<std::string>& roots);

}  // namespace moxel::queue
