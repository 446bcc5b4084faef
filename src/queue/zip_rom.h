// Zipped game images: which game file a zip holds (to route it by that file's kind), and
// unpacking the one disc image of a zip next to it for the systems whose emulators cannot read
// zips. The archive comes from outside, so nothing in it decides where a byte is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"

namespace moxel::queue {

// True for the lower-case extensions (with the dot) of game files looked for inside a zip.
bool IsZipROMExtension(std::string_view lower_extension);

// True for the categories whose zips are unpacked once in the library (PS2, PSX, Wii, GameCube,
// Dreamcast): their emulators do not read zips.
bool UnzipsInLibrary(std::string_view category);

// The lower-case extension of the first file in the zip's directory whose extension is a game
// file's (".sfc", ".iso", ...); "" when there is none or the zip cannot be read. Reads only the
// central directory.
std::string PeekZipExtension(const std::filesystem::path& zip);

// The name a file is routed by: its base name, but for a ".zip" (any case) holding a game file,
// the base name with that file's extension in place of the zip's.
std::string ZipRoutingName(const std::filesystem::path& file);

// Unpacks the largest file of the zip (the earlier one on equal sizes) into the zip's own folder,
// under the sanitized last element of its name and never over an existing file ("Name (2).ext"
// when taken), and returns the path written. The bytes go to a fresh temporary file in the same
// folder that is synced before it takes its name, so a failure leaves no partial file behind.
// Fails, writing nothing, when the zip has no file ("no files in zip"), the entry's name gives no
// usable file name, the folder lacks room for the declared size, or the entry holds more or fewer
// bytes than it declares.
Result<std::filesystem::path> ExtractZipROM(const std::filesystem::path& zip,
                                            const FileOps& ops = {});

}  // namespace moxel::queue
