// Accent and punctuation folding of names for the Drive browser's search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moxel::resolver {

// Composed (NFC) when the text is valid UTF-8, lower-cased, the accented letters of the browser's
// table made plain, then split into words at anything that is neither a letter nor a decimal
// digit, joined by single spaces. "São_Paulo (Disc 1).iso" → "sao paulo disc 1 iso".
std::string foldText(std::string_view text);

// The words of the folded query; none for a query without letters or digits.
std::vector<std::string> foldTerms(std::string_view query);

// True when every term occurs in the folded name.
bool matchTerms(std::string_view folded, const std::vector<std::string>& terms);

}  // namespace moxel::resolver
