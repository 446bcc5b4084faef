// The first bytes of a cover a post points to, as a server sends them: the sniffed type is one of
// the image types or nothing, depends on the first 512 bytes alone, and a kept cover's extension
// always comes from one of the four kept types.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "queue/social_cover.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = moxel::testing::FuzzText(data, size);
  const std::string_view type = moxel::queue::SniffImage(bytes);
  MOXEL_FUZZ_REQUIRE(type.empty() || type.starts_with("image/"));
  MOXEL_FUZZ_REQUIRE(moxel::queue::SniffImage(bytes.substr(0, 512)) == type);
  const std::string_view ext = moxel::queue::CoverExtension(type);
  MOXEL_FUZZ_REQUIRE(ext.empty() || ext == ".jpg" || ext == ".png" || ext == ".webp" ||
                     ext == ".gif");
  return 0;
}
