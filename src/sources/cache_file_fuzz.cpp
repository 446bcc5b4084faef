// The listing cache file: whatever a read accepts, writing it and reading it back gives the same
// listings.
#include <cstddef>
#include <cstdint>

#include "sources/cache_file.h"
#include "testing/fuzz_check.h"

namespace {

// Compares field by field. Both maps are ordered by link, so stepping through them together pairs
// equal keys, and the size check up front keeps the second iterator from running past its end.
bool Same(const moxel::sources::CacheEntries& a, const moxel::sources::CacheEntries& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.at != ib->second.at) return false;
    const auto& fa = ia->second.arquivos;
    const auto& fb = ib->second.arquivos;
    if (fa.has_value() != fb.has_value()) return false;
    // Both sides are absent here, since the line above has ruled out a mismatch, so there is no
    // list to compare.
    if (!fa) continue;
    if (fa->size() != fb->size()) return false;
    for (size_t i = 0; i < fa->size(); ++i) {
      const auto& x = (*fa)[i];
      const auto& y = (*fb)[i];
      if (x.URL != y.URL || x.Nome != y.Nome || x.Cat != y.Cat || x.Size != y.Size) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = moxel::sources::DecodeCacheFile(moxel::testing::FuzzText(data, size));
  // Rejected text is a valid outcome. The round trip is only required of text that the decoder
  // accepted.
  if (!first) return 0;
  auto again = moxel::sources::DecodeCacheFile(moxel::sources::EncodeCacheFile(*first));
  MOXEL_FUZZ_REQUIRE(again.has_value());
  MOXEL_FUZZ_REQUIRE(Same(*first, *again));
  return 0;
}
