// A pasted MEGA link through the one parser every MEGA path uses, and the folder rule built on
// it. Input: the link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "resolver/folder_source.h"
#include "resolver/hosts.h"
#include "resolver/mega.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view link = moxel::testing::FuzzText(data, size);
  const auto parsed = moxel::resolver::parseMegaLink(link, "mega.example");
  if (parsed) {
    MOXEL_FUZZ_REQUIRE(!parsed->handle.empty());
    MOXEL_FUZZ_REQUIRE(parsed->handle.find('/') == std::string::npos);
    MOXEL_FUZZ_REQUIRE(!parsed->key.empty());
    MOXEL_FUZZ_REQUIRE(parsed->folder || (parsed->file_sub.empty() && parsed->folder_sub.empty()));
  } else {
    MOXEL_FUZZ_REQUIRE(!parsed.error().Text().empty());
  }
  if (moxel::resolver::HostKind(link) == moxel::resolver::kKindMega) {
    const bool folder = parsed && parsed->folder && parsed->file_sub.empty();
    MOXEL_FUZZ_REQUIRE(moxel::resolver::IsHostFolder(link) == folder);
  }
  return 0;
}
