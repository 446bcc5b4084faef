// What aria2c sends back: JSON-RPC reply bodies with their status records, and the lines of its
// output that the relay puts into the log.
#include <cstddef>
#include <cstdint>

#include "aria2/client.h"
#include "aria2/process.h"
#include "testing/fuzz_check.h"

namespace {

void CheckStatus(const moxel::Json& obj) {
  const moxel::aria2::DownloadStatus st = moxel::aria2::ParseStatus(obj);
  MOXEL_FUZZ_REQUIRE(st.Connections >= 0);
  MOXEL_FUZZ_REQUIRE(st.NumSeeders >= 0);
  for (const auto& f : st.Files) MOXEL_FUZZ_REQUIRE(f.Index >= 0);
  MOXEL_FUZZ_REQUIRE(!st.BittorrentInfo || st.IsTorrent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = moxel::testing::FuzzText(data, size);

  for (const bool want_result : {false, true}) {
    auto result = moxel::aria2::DecodeReply(text, want_result);
    if (!result) {
      MOXEL_FUZZ_REQUIRE(!result.error().Text().empty());
      continue;
    }
    MOXEL_FUZZ_REQUIRE(!want_result || !result->is_null());
    if (result->is_object()) CheckStatus(*result);
    if (result->is_array()) {
      for (const auto& entry : *result) {
        if (entry.is_object()) CheckStatus(entry);
      }
    }
  }

  // A logged line is one line, without escapes or controls, and never a progress readout.
  if (auto line = moxel::aria2::CleanOutputLine(text)) {
    MOXEL_FUZZ_REQUIRE(!line->empty());
    MOXEL_FUZZ_REQUIRE(line->size() <= 2048);
    MOXEL_FUZZ_REQUIRE(!line->starts_with("[#"));
    for (const char c : *line) {
      const auto u = static_cast<unsigned char>(c);
      MOXEL_FUZZ_REQUIRE(u >= 0x20 || u == '\t');
      MOXEL_FUZZ_REQUIRE(u != 0x7f);
    }
  }
  return 0;
}
