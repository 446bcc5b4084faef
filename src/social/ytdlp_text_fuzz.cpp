// What the yt-dlp manager reads from outside: the release's checksum list and yt-dlp's standard
// error. Input: the asset name, the run error ("" for none) and the text, on separate lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "social/ytdlp_manager.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 3);
  const std::string_view asset = fields[0];
  const std::optional<std::string> run_error =
      fields[1].empty() ? std::nullopt : std::optional<std::string>(fields[1]);
  const std::string_view text = fields[2];

  const std::string digest = moxel::social::ExpectedDigest(text, asset);
  for (char c : digest) MOXEL_FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
  MOXEL_FUZZ_REQUIRE(digest.find_first_of(" \t\n") == std::string::npos);

  const std::string line = moxel::social::ultimoErro(text, run_error);
  if (!line.starts_with("yt-dlp: ") && line != "o yt-dlp falhou sem dizer o motivo") {
    MOXEL_FUZZ_REQUIRE(line.size() <= 300);
  }
  (void)moxel::social::valeTentarDeNovo(moxel::Error(line));
  return 0;
}
