// Content-Type and Content-Disposition values from outside, through the one media-type reader;
// and a Location-like reference resolved against a base (first line: base, rest: reference).
#include <cstddef>
#include <cstdint>

#include "base/http/media_type.h"
#include "base/url.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = moxel::testing::FuzzText(data, size);

  const moxel::http::MediaType media = moxel::http::ParseMediaType(text);
  MOXEL_FUZZ_REQUIRE(media.type.find(';') == std::string::npos);
  MOXEL_FUZZ_REQUIRE(media.type.size() <= text.size());
  for (const char c : media.type) MOXEL_FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  for (const auto& [name, value] : media.params) {
    MOXEL_FUZZ_REQUIRE(!name.empty());
    for (const char c : name) MOXEL_FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
    MOXEL_FUZZ_REQUIRE(value.size() <= text.size());
  }

  const auto fields = moxel::testing::FuzzFields(text, 2);
  if (auto resolved = moxel::ResolveReference(fields[0], fields[1])) {
    MOXEL_FUZZ_REQUIRE(!resolved->empty());
    MOXEL_FUZZ_REQUIRE(moxel::ParseUrl(*resolved).has_value());
  }
  return 0;
}
