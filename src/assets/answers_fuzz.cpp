// The artwork services' answers and the text rules that take their values: the first line is a
// title or extract, the rest an answer body fed to every reader.
#include <cstddef>
#include <cstdint>

#include "assets/answers.h"
#include "assets/metadata_text.h"
#include "assets/raw_names.h"
#include "base/text.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace moxel;
  using namespace moxel::assets;
  const auto fields = testing::FuzzFields(testing::FuzzText(data, size), 2);
  const std::string_view text = fields[0];
  const std::string_view body = fields[1];
  const bool valid = IsValidUtf8(text);

  if (auto page = DecodeListingPage(body)) {
    MOXEL_FUZZ_REQUIRE(page->names.size() <= page->entries);
  }
  (void)DecodeIndexCache(body);
  if (auto games = DecodeTgdbGames(body); games && !games->empty()) {
    (void)ChooseTgdbGame(*games, text);
  }
  if (auto images = DecodeTgdbImages(body, 42)) {
    if (auto url = ChooseTgdbBoxart(*images, "https://img.example/original/", 42)) {
      MOXEL_FUZZ_REQUIRE(url->find('/') != std::string::npos);
    }
  }
  (void)WikiSearchTitle(body);
  (void)WikiExtract(body);

  // The file name a title gives never holds a separator, stays within 200 bytes, and is valid
  // UTF-8 whenever the title was.
  const std::string stem = SanitizeGameFilename(CleanGameTitle(text));
  MOXEL_FUZZ_REQUIRE(stem.size() <= 200);
  MOXEL_FUZZ_REQUIRE(stem.find_first_of("/\\") == std::string::npos);
  MOXEL_FUZZ_REQUIRE(stem.empty() || (stem.front() != '.' && stem.back() != '.'));
  if (valid) MOXEL_FUZZ_REQUIRE(IsValidUtf8(stem));
  const std::string name = NewGameFileName(text, ".sfc");
  MOXEL_FUZZ_REQUIRE(name.empty() || name.ends_with(".sfc"));

  const std::string cut = CutExtract(text);
  MOXEL_FUZZ_REQUIRE(cut.size() <= text.size());
  if (valid) MOXEL_FUZZ_REQUIRE(IsValidUtf8(cut));
  const std::string year = ExtractYear(text);
  MOXEL_FUZZ_REQUIRE(year.empty() || year.size() == 4);
  (void)ExtractField(text, "pt");
  (void)ExtractRegion(text);

  const std::string raw = EncodeRawPath(text);
  MOXEL_FUZZ_REQUIRE(raw.find_first_of(" #?+") == std::string::npos);
  for (const char c : SanitizeFilename(text)) {
    MOXEL_FUZZ_REQUIRE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_');
  }
  (void)MatchedTitleFromRawURL(text);
  return 0;
}
