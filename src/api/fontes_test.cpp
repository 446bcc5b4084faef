#include "api/fontes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "smbfs/smbfs.h"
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

// The checks of a stored list: each case one list, what is stored or the refusal.
TEST(ValidateFontesTest, CleansTheListOrRefusesItWhole) {
  struct Case {
    std::string name;
    std::vector<Fonte> list;
    std::vector<Fonte> want = {};
    std::string error = {};
  };
  const std::string seventy_nine(79, 'a');
  const Case cases[] = {
      {"empty", {}, {}},
      {"unnamed http takes the host without the port",
       {{"", " http://nas:8080/x "}},
       {{"nas", "http://nas:8080/x"}}},
      {"empty links dropped",
       {{"a", "  "}, {" Casa ", "https://h.test/"}, {"b", ""}},
       {{"Casa", "https://h.test/"}}},
      {"other scheme", {{"x", "ftp://x"}}, {}, "link inválido: ftp://x"},
      {"no host", {{"x", "http://"}}, {}, "link inválido: http://"},
      {"not a link", {{"ok", "https://a.test/"}, {"x", " nada "}}, {}, "link inválido: nada"},
      {"unc path becomes smb", {{"", "\\\\srv\\share"}}, {{"srv", "smb://srv/share"}}},
      {"smb password dropped by the normaliser",
       {{"NAS", "smb://u:segredo@10.0.0.5/Jogos"}},
       {{"NAS", "smb://u@10.0.0.5/Jogos"}}},
      {"a bad share address", {{"x", "smb://"}}, {}, "link inválido: smb://"},
      {"80 bytes cut at a character boundary",
       {{seventy_nine + "é" + "zz", "http://a.test/"}},
       {{seventy_nine, "http://a.test/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateFontes(c.list, smbfs::StripPassword);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].Nome, c.want[i].Nome);
      EXPECT_EQ((*got)[i].URL, c.want[i].URL);
    }
  }

  // 100 entries pass however many are empty; the 101st fails the list.
  std::vector<Fonte> hundred(100, Fonte{"", ""});
  hundred[7] = {"", "https://only.test/"};
  auto kept = ValidateFontes(hundred, smbfs::StripPassword);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  hundred.push_back({"", "https://more.test/"});
  auto over = ValidateFontes(hundred, smbfs::StripPassword);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "máximo de 100 fontes");
}

TEST(FontesPathTest, InTheConfigurationFolder) {
  config::Config cfg;
  cfg.ConfigDir = "/cfg/moxel";
  EXPECT_EQ(FontesPath(cfg), std::filesystem::path("/cfg/moxel/fontes.json"));
}

}  // namespace
}  // namespace moxel::api
