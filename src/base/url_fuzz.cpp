// Links and names from outside: the URL parser, both percent decoders and the file-name sanitizer,
// each on the whole input.
#include <cstddef>
#include <cstdint>

#include "base/filename.h"
#include "base/url.h"
#include "testing/fuzz_check.h"

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = moxel::testing::FuzzText(data, size);

  if (auto url = moxel::ParseUrl(text)) {
    MOXEL_FUZZ_REQUIRE(!url->scheme.empty());
    for (const char c : url->scheme) MOXEL_FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
    MOXEL_FUZZ_REQUIRE(!url->path.empty());
    MOXEL_FUZZ_REQUIRE(url->host.find('\0') == std::string::npos);
  }

  for (const bool form : {false, true}) {
    const auto decoded =
        form ? moxel::PercentDecodeFormValue(text) : moxel::PercentDecodePathSegment(text);
    if (decoded) MOXEL_FUZZ_REQUIRE(decoded->size() <= text.size());
  }

  // A name that survives the sanitizer is one plain element: no separator, no control, no
  // leading dot (so neither "." nor ".." nor hidden).
  const std::string base = moxel::SafeBase(text);
  MOXEL_FUZZ_REQUIRE(base.size() <= text.size());
  MOXEL_FUZZ_REQUIRE(base.find_first_of("/\\") == std::string::npos);
  MOXEL_FUZZ_REQUIRE(base.empty() || base.front() != '.');
  for (size_t i = 0; i < base.size(); ++i) {
    const auto c = static_cast<unsigned char>(base[i]);
    MOXEL_FUZZ_REQUIRE(!IsControl(c));
    if (c == 0xC2 && i + 1 < base.size()) {
      const auto next = static_cast<unsigned char>(base[i + 1]);
      MOXEL_FUZZ_REQUIRE(next < 0x80 || next > 0x9F);
    }
  }
  return 0;
}
