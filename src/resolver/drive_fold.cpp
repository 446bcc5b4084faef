#include "resolver/drive_fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "base/unicode.h"

namespace moxel::resolver {

namespace {

// The 29 pairs: lower-case accented letters and their plain forms.
std::string_view Plain(char32_t cp) {
  switch (cp) {
    case U'á':
    case U'à':
    case U'â':
    case U'ã':
    case U'ä':
    case U'å':
      return "a";
    case U'é':
    case U'è':
    case U'ê':
    case U'ë':
      return "e";
    case U'í':
    case U'ì':
    case U'î':
    case U'ï':
      return "i";
    case U'ó':
    case U'ò':
    case U'ô':
    case U'õ':
    case U'ö':
    case U'ø':
      return "o";
    case U'ú':
    case U'ù':
    case U'û':
    case U'ü':
      return "u";
    case U'ç':
      return "c";
    case U'ñ':
      return "n";
    case U'ý':
    case U'ÿ':
      return "y";
    case U'ß':
      return "ss";
    default:
      return {};
  }
}

// Names uploaded from some systems arrive decomposed ("a" + U+0303); composing first lets the
// table, which holds precomposed letters only, see them.
std::string Composed(std::string_view text) {
  std::string input(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(input.c_str())), &std::free);
  if (!nfc) return input;  // not valid UTF-8: the bytes as they are
  return std::string(reinterpret_cast<const char*>(nfc.get()));
}

// Appends the words of the text, one space between them.
class Words {
 public:
  explicit Words(size_t size) { out_.reserve(size); }
  void Gap() { gap_ = true; }
  void Append(std::string_view bytes) {
    if (gap_ && !out_.empty()) out_.push_back(' ');
    gap_ = false;
    out_.append(bytes);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool gap_ = false;
};

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string foldText(std::string_view text) {
  Words words(text.size());
  // Most names are ASCII, which composition leaves alone and whose only letters and digits are
  // A-Z, a-z and 0-9: no pass through the Unicode tables is needed.
  if (IsAscii(text)) {
    for (const char c : text) {
      if (c >= 'A' && c <= 'Z') {
        const char lower = static_cast<char>(c - 'A' + 'a');
        words.Append(std::string_view(&lower, 1));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        words.Append(std::string_view(&c, 1));
      } else {
        words.Gap();
      }
    }
    return words.Take();
  }
  // An embedded NUL would end the composition early; such a name is folded as it is.
  const std::string lowered =
      LowerUnicode(text.find('\0') == std::string_view::npos ? Composed(text) : std::string(text));
  ForEachCodePoint(lowered, [&](const CodePoint& cp) {
    if (!cp.valid || !(IsLetter(cp.value) || IsDecimalDigit(cp.value))) {
      words.Gap();
      return;
    }
    const std::string_view plain = Plain(cp.value);
    words.Append(plain.empty() ? cp.bytes : plain);
  });
  return words.Take();
}

std::vector<std::string> foldTerms(std::string_view query) {
  std::vector<std::string> terms;
  const std::string folded = foldText(query);
  size_t start = 0;
  while (start < folded.size()) {
    size_t space = folded.find(' ', start);
    if (space == std::string::npos) space = folded.size();
    terms.push_back(folded.substr(start, space - start));
    start = space + 1;
  }
  return terms;
}

bool matchTerms(std::string_view folded, const std::vector<std::string>& terms) {
  for (const std::string& term : terms) {
    if (folded.find(term) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace moxel::resolver
