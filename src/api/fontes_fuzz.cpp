// The user's source list file, as the list endpoint, the setup status and the searcher read it:
// whatever it holds, every entry read has a non-blank link and a non-blank name.
#include <cstddef>
#include <cstdint>

#include "api/fontes.h"
#include "base/text.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = moxel::api::ParseFontes(moxel::testing::FuzzText(data, size));
  if (!list) return 0;
  for (const moxel::api::Fonte& f : *list) {
    MOXEL_FUZZ_REQUIRE(!moxel::TrimAscii(f.URL).empty());
    MOXEL_FUZZ_REQUIRE(!f.Nome.empty());
  }
  return 0;
}
