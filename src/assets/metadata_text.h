// The pure text rules of the metadata step: the clean game title, its file name, the region in a
// title, and the year, genres and cut of a Wikipedia extract. The patterns are compiled once, on
// first use; every function is safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace moxel::assets {

// Removes a system name in parentheses at the end («Game (Japan) (Nintendo 64)» → «Game (Japan)»)
// and trims white space; a title that would come out empty is returned unchanged.
std::string CleanGameTitle(std::string_view title);

// A file-name stem for the title: groups removed, "/", "\" and "|" as "-", ":" as " -", the
// characters "*?<>\"" and control characters dropped, spaces and dots trimmed at both ends, at
// most 200 bytes without splitting a character. May be empty.
std::string SanitizeGameFilename(std::string_view title);

// The game file's new base name for the title, keeping the extension `ext` (".sfc", or "") as
// written; a stem that already ends in that extension, in any case, does not get it twice. Empty
// when the title leaves no usable stem: the file then keeps its name.
std::string NewGameFileName(std::string_view game_title, std::string_view ext);

// "USA", "Europa", "Japão", "Mundial", "Brasil" from the first region marker in the title, or "".
std::string ExtractRegion(std::string_view title);

// The year after a release word («lançado em 1994»), else the first whole-word year from 1980 to
// 2029, else "".
std::string ExtractYear(std::string_view text);

// Genre names found as plain substrings of the lower-cased text, in table order, joined by ", ";
// the words of `language` ("pt" or "en") first, the English ones when those find nothing.
std::string ExtractField(std::string_view text, std::string_view language);

// An extract longer than 800 bytes ends before its first line feed after byte 400 (which may keep
// more than 800 bytes), else at 800 bytes without splitting a character.
std::string CutExtract(std::string_view extract);

}  // namespace moxel::assets
