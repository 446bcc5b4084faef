// A zip that a download brought: its directory read for the game file it holds, and its largest
// entry unpacked beside it, with the entry's name through the name sanitizer and the containment
// check. Whatever the archive says, the only new file is one plain name inside the zip's folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "queue/zip_rom.h"
#include "testing/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static const fs::path dir = moxel::testing::FuzzScratchDir("zip");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = Folder();
  const fs::path zip = dir / "jogo.zip";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }

  const std::string extension = moxel::queue::PeekZipExtension(zip);
  if (!extension.empty()) {
    MOXEL_FUZZ_REQUIRE(extension.front() == '.');
    MOXEL_FUZZ_REQUIRE(moxel::queue::IsZipROMExtension(extension));
  }

  if (auto placed = moxel::queue::ExtractZipROM(zip)) {
    MOXEL_FUZZ_REQUIRE(placed->parent_path() == dir);
    const std::string name = placed->filename().string();
    MOXEL_FUZZ_REQUIRE(!name.empty() && name.front() != '.');
    MOXEL_FUZZ_REQUIRE(fs::is_regular_file(*placed));
  }
  // Nothing but the zip may stay: no entry, no temporary file, no folder named in the archive.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != zip) fs::remove_all(entry.path());
  }
  return 0;
}
