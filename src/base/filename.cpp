#include "base/filename.h"

namespace moxel {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// C1 controls (U+0080..U+009F) are two bytes in UTF-8: 0xC2 followed by 0x80..0x9F.
bool IsC1SecondByte(unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; }

}  // namespace

std::string SafeBase(std::string_view name) {
  // Controls go first, so that one hidden between dots or before a dot cannot shield a "..".
  std::string clean;
  clean.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // Judged on what is kept, not on the input: removing a C0 control from between 0xC2 and its
    // second byte must not leave a C1 control behind.
    if (IsC1SecondByte(byte) && !clean.empty() &&
        static_cast<unsigned char>(clean.back()) == 0xC2) {
      clean.pop_back();
      continue;
    }
    clean.push_back(name[i]);
  }

  std::string_view rest = clean;
  while (!rest.empty() && IsSeparator(rest.back())) rest.remove_suffix(1);
  const size_t last = rest.find_last_of("/\\");
  if (last != std::string_view::npos) rest.remove_prefix(last + 1);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace moxel
