// A pasted file-host link: the Pixeldrain, MediaFire and OneDrive readers and the Dropbox
// address rule, each of which must hand back only what its identifier form allows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "resolver/filehosts.h"
#include "resolver/folder_source.h"
#include "testing/fuzz_check.h"

namespace {

bool AllOf(std::string_view text, bool (*ok)(char)) {
  for (const char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

bool AlnumChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool KeyChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool IdChar(char c) { return AlnumChar(c) || c == '!' || c == '.' || c == '_' || c == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view link = moxel::testing::FuzzText(data, size);
  using namespace moxel::resolver;

  for (auto id : {pixeldrainFileID(link), pixeldrainListID(link)}) {
    if (id) MOXEL_FUZZ_REQUIRE(id->size() >= 4 && id->size() <= 32 && AllOf(*id, AlnumChar));
  }
  for (auto key : {mediafireFileKey(link), mediafireFolderKey(link)}) {
    if (key) MOXEL_FUZZ_REQUIRE(key->size() >= 8 && key->size() <= 20 && AllOf(*key, KeyChar));
  }
  const OnedriveParts parts = onedriveSplit(link);
  MOXEL_FUZZ_REQUIRE(parts.drive.empty() == parts.item.empty());
  MOXEL_FUZZ_REQUIRE(AllOf(parts.drive, IdChar) && AllOf(parts.item, IdChar));
  MOXEL_FUZZ_REQUIRE(parts.share.find('#') == std::string::npos || parts.share == link);
  if (onedriveFolderLink(link)) MOXEL_FUZZ_REQUIRE(parts.item.empty());
  (void)IsHostFolder(link);

  static const FileHosts hosts(FileHostOptions{});
  if (auto direct = hosts.dropboxDownloadURL(link)) {
    MOXEL_FUZZ_REQUIRE(direct->starts_with("https://www.dropbox.com/"));
    MOXEL_FUZZ_REQUIRE(direct->find('#') == std::string::npos);
  }
  return 0;
}
