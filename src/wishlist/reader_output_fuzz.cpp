// What the spreadsheet reader prints comes from a child process: any text is either refused with
// the parse prefix or read into rows.
#include <cstddef>
#include <cstdint>

#include "testing/fuzz_check.h"
#include "wishlist/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = moxel::wishlist::detail::ParseReaderOutput(moxel::testing::FuzzText(data, size));
  if (!rows) MOXEL_FUZZ_REQUIRE(rows.error().Text().starts_with("parse python output: "));
  return 0;
}
