// The Drive browser's own readers of outside text: a page file from the disk cache (which a user
// may share or edit) and the folding of any name a listing hands over.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "resolver/drive_fold.h"
#include "resolver/drive_order.h"
#include "resolver/drive_types.h"
#include "testing/fuzz_check.h"

using namespace moxel;
using namespace moxel::resolver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = testing::FuzzText(data, size);

  if (auto doc = ParseJson(text)) {
    if (auto page = DecodeDrivePage(*doc)) {
      MOXEL_FUZZ_REQUIRE(page->Items != nullptr);
      // What was read is written back the same.
      auto again = DecodeDrivePage(ParseJson(DumpJson(DrivePageJson(*page))).value());
      MOXEL_FUZZ_REQUIRE(again.has_value());
      MOXEL_FUZZ_REQUIRE(again->items() == page->items());
    }
  }

  const std::string folded = foldText(text);
  // Words joined by single spaces, never at either end.
  MOXEL_FUZZ_REQUIRE(folded.empty() || (folded.front() != ' ' && folded.back() != ' '));
  MOXEL_FUZZ_REQUIRE(folded.find("  ") == std::string::npos);
  for (const std::string& term : foldTerms(text)) {
    MOXEL_FUZZ_REQUIRE(!term.empty());
    MOXEL_FUZZ_REQUIRE(folded.find(term) != std::string::npos);
  }
  MOXEL_FUZZ_REQUIRE(!naturalLess(text, text));
  return 0;
}
