// What the Drive service sends back, read by every Drive reader on the whole input: the folder
// page's data block and its script-string escapes, the embedded folder view, a page title, and an
// API listing reply with its entry classification.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "resolver/gdrive_embed.h"
#include "resolver/gdrive_fast.h"
#include "resolver/gdrive_page.h"
#include "testing/fuzz_check.h"

using namespace moxel;
using namespace moxel::resolver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = testing::FuzzText(data, size);

  // No escape grows: the longest result, 4 bytes, comes from a 12-byte surrogate pair.
  if (auto plain = unescapeJSString(text)) MOXEL_FUZZ_REQUIRE(plain->size() <= text.size());
  MOXEL_FUZZ_REQUIRE(HtmlUnescape(text).size() <= text.size());

  if (auto rows = parseGDriveIVD(text)) {
    for (const auto& e : *rows) {
      MOXEL_FUZZ_REQUIRE(!e.id.empty());
      MOXEL_FUZZ_REQUIRE(!e.folder || e.size == 0);
    }
  } else {
    MOXEL_FUZZ_REQUIRE(!rows.error().Text().empty());
  }
  (void)gdrivePageTitle(text);

  for (const auto& e : parseGDriveFolder(text)) {
    MOXEL_FUZZ_REQUIRE(e.id.size() >= 10);
    MOXEL_FUZZ_REQUIRE(!e.name.empty());
    MOXEL_FUZZ_REQUIRE(e.size == 0);
  }

  if (auto doc = ParseJson(text)) {
    if (auto page = decodeGDriveFastPage(*doc)) {
      for (const auto& f : page->Files) {
        if (auto e = entry(f)) MOXEL_FUZZ_REQUIRE(!e->folder || e->size == 0);
      }
      (void)gdriveCreated(page->Files, true);
    }
    (void)decodeGDriveAPIFile(*doc);
  }
  return 0;
}
