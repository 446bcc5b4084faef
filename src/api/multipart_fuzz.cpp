// An upload form as a browser or anything else may send it. Input: the Content-Type value on the
// first line, the body after it; the body is also read under tight limits, so both caps are hit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/multipart.h"
#include "testing/fuzz_check.h"

namespace {

bool Within(std::string_view outer, std::string_view inner) {
  return inner.empty() || (inner.data() >= outer.data() &&
                           inner.data() + inner.size() <= outer.data() + outer.size());
}

void Check(std::string_view content_type, std::string_view body,
           const moxel::api::MultipartLimits& limits) {
  auto form = moxel::api::ParseMultipart(content_type, body, limits);
  if (!form) return;
  MOXEL_FUZZ_REQUIRE(form->parts.size() <= limits.max_parts);
  for (const auto& part : form->parts) {
    // Parts are views into the body, never copies and never past its end.
    MOXEL_FUZZ_REQUIRE(Within(body, part.data));
    if (part.filename) MOXEL_FUZZ_REQUIRE(!part.filename->empty());
  }
  if (const auto* file = form->File("torrent")) MOXEL_FUZZ_REQUIRE(file->filename.has_value());
  (void)form->Value("category_override");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 2);
  (void)moxel::api::MultipartBoundary(fields[0]);
  Check(fields[0], fields[1], {});
  Check(fields[0], fields[1], {.max_part_header_bytes = 64, .max_parts = 2});
  return 0;
}
