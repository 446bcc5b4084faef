/*
 * Checks which variables ApplyDesktopDefaults sets and which it leaves alone. The fixture first
 * clears every defaulted variable and points the home folder at a temporary one, so the expected
 * paths follow from tmp_ and not from the machine. Tests then add their own entries to env_ before
 * making the call.
 */
#include "app/desktop_defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

using ::moxel::testing::ScopedEnv;

constexpr const char* kDefaulted[] = {
    "QUORLIN_BIND",        "QUORLIN_CATALOG_SOURCES", "QUORLIN_LAYOUT",
    "QUORLIN_BIBLIOTECA",  "QUORLIN_WISHLIST_XLSX",   "QUORLIN_ROOT",
    "QUORLIN_LEGACY_ROOT",
};

// Keeps an absent variable (nullopt) apart from one set to an empty string, a difference the tests
// below depend on.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class DesktopDefaultsTest : public ::moxel::testing::TempDirTest {
 protected:
  DesktopDefaultsTest() {
    for (const char* name : kDefaulted) env_.emplace_back(name, std::nullopt);
    env_.emplace_back("HOME", tmp_.path().string());
    env_.emplace_back("XDG_DOWNLOAD_DIR", std::nullopt);
    env_.emplace_back("XDG_CONFIG_HOME", (tmp_ / "no-config").string());
  }

  // A list never relocates its entries as it grows, so adding more does not move the existing
  // ones.
  std::list<ScopedEnv> env_;
};

TEST_F(DesktopDefaultsTest, AbsentVariablesGetTheirDefaults) {
  ApplyDesktopDefaults();

  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"QUORLIN_BIND", "127.0.0.1"},
      {"QUORLIN_CATALOG_SOURCES", "off"},
      {"QUORLIN_LAYOUT", "esde"},
      {"QUORLIN_BIBLIOTECA", "true"},
      {"QUORLIN_WISHLIST_XLSX", ""},
      {"QUORLIN_ROOT", (tmp_ / "Downloads" / "Moxel Downloader").string()},
      {"QUORLIN_LEGACY_ROOT", tmp_.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For QUORLIN_WISHLIST_XLSX this demands a variable that is present and empty; an absent one
    // would give nullopt and fail.
    EXPECT_EQ(Env(c.name), c.want);
  }
}

TEST_F(DesktopDefaultsTest, PresentVariablesStayAsTheyAreEvenWhenEmpty) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"QUORLIN_BIND", ""},
      {"QUORLIN_CATALOG_SOURCES", "on"},
      {"QUORLIN_LAYOUT", ""},
      {"QUORLIN_BIBLIOTECA", "false"},
      {"QUORLIN_WISHLIST_XLSX", "/tmp/lista.xlsx"},
      {"QUORLIN_ROOT", ""},
      {"QUORLIN_LEGACY_ROOT", "/srv/antigo"},
  };
  // These come after the fixture's entries for the same names, so the values here are the ones in
  // force during the call.
  for (const Case& c : cases) env_.emplace_back(c.name, c.value);

  ApplyDesktopDefaults();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Env(c.name), c.value);
  }
}

TEST_F(DesktopDefaultsTest, RootFollowsTheUsersDownloadFolder) {
  std::string downloads = (tmp_ / "Baixados").string();
  env_.emplace_back("XDG_DOWNLOAD_DIR", downloads);

  ApplyDesktopDefaults();

  // HOME still points at tmp_, so this also shows that XDG_DOWNLOAD_DIR wins over the Downloads
  // folder under it.
  EXPECT_EQ(Env("QUORLIN_ROOT"), downloads + "/Moxel Downloader");
}

}  // namespace
}  // namespace moxel::app
