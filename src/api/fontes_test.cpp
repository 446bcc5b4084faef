#include "api/fontes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using FontesTest = testing::TempDirTest;

TEST_F(FontesTest, ReadingRules) {
  const auto path = tmp_.path() / "fontes.json";
  // Keys in any case, unknown keys ignored, empty links skipped, names and links kept as stored,
  // a missing name taken from the link's host (with its port), or the link itself.
  testing::WriteBytes(path, R"({"Fontes": [
      {"NOME": " NAS ", "Url": " smb://10.0.0.2/Jogos ", "extra": 1},
      {"nome": "", "url": "http://example.test:8080/roms/"},
      {"nome": "  ", "url": "not a link"},
      {"nome": "vazio", "url": "   "},
      {"url": "https://[fd00::1]/x"}
    ], "outra": true})");
  auto list = ReadFontes(path);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Nome, " NAS ");
  EXPECT_EQ((*list)[0].URL, " smb://10.0.0.2/Jogos ");
  EXPECT_EQ((*list)[1].Nome, "example.test:8080");
  EXPECT_EQ((*list)[2].Nome, "not a link");
  EXPECT_EQ((*list)[3].Nome, "[fd00::1]");
}

TEST_F(FontesTest, MissingEmptyAndBrokenFiles) {
  auto missing = ReadFontes(tmp_.path() / "nada.json");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_TRUE(missing->empty());

  const auto path = tmp_.path() / "fontes.json";
  testing::WriteBytes(path, R"({})");
  ASSERT_TRUE(ReadFontes(path));
  EXPECT_TRUE(ReadFontes(path)->empty());

  for (const char* broken :
       {"{", "[]", R"({"fontes": {}})", R"({"fontes": [1]})", R"({"fontes": [{"url": 5}]})"}) {
    testing::WriteBytes(path, broken);
    EXPECT_FALSE(ReadFontes(path)) << broken;
  }
  // A folder where the file should be cannot be read.
  EXPECT_FALSE(ReadFontes(tmp_.path()));
}

TEST(FontesPathTest, InTheConfigurationFolder) {
  config::Config cfg;
  cfg.ConfigDir = "/cfg/moxel";
  EXPECT_EQ(FontesPath(cfg), std::filesystem::path("/cfg/moxel/fontes.json"));
}

}  // namespace
}  // namespace moxel::api
