// A web server's index page from outside: the index test, its link targets, the file names of
// one page, and the folder name of an address (first line: address, rest: page).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "resolver/webdir_list.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = moxel::testing::FuzzText(data, size);
  const auto fields = moxel::testing::FuzzFields(text, 2);
  const std::string_view page = fields[1];

  (void)moxel::resolver::LooksLikeIndex(page);
  for (const std::string& target : moxel::resolver::hrefs(page)) {
    MOXEL_FUZZ_REQUIRE(!target.empty());
    MOXEL_FUZZ_REQUIRE(target.find_first_of("\"'#") == std::string::npos);
    MOXEL_FUZZ_REQUIRE(target.front() != '?');
  }
  std::set<std::string> seen;
  for (const std::string& name : moxel::resolver::WebDirFiles(page)) {
    MOXEL_FUZZ_REQUIRE(moxel::resolver::looksLikeFile(name));
    MOXEL_FUZZ_REQUIRE(seen.insert(name).second);
  }
  // libcurl's parser may add to what it reads (a host it guesses), so only crash-freedom here.
  (void)moxel::resolver::dirName(fields[0]);
  return 0;
}
