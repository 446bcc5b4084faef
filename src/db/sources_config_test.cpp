/*
 * Checks the source settings through DB: writing the same name twice, looking up an unknown name,
 * the list order, and how rows written by plain SQL are read. The last part bypasses
 * UpsertSourceConfig in order to store values it would not write, such as NULL flags.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "db/db_test_fixture.h"

namespace moxel::db {
namespace {

using SourcesTest = DbTest;

TEST_F(SourcesTest, UpsertTwiceKeepsOneRowWithTheSecondValues) {
  ASSERT_TRUE(db_->UpsertSourceConfig({"myrient", "Myrient", true, 10, "first"}));
  ASSERT_TRUE(db_->UpsertSourceConfig({"myrient", "Myrient Mirror", false, 30, "second"}));

  // With one row, MAX(enabled) is simply that row's stored flag, read without the conversion in
  // ReadSourceConfig.
  auto count = db_->QueryRow("SELECT COUNT(*), MAX(enabled) FROM sources_config");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0), 1);
  EXPECT_EQ(count->Int(1), 0);  // a false flag is stored as 0
  auto got = db_->GetSourceConfig("myrient");
  ASSERT_TRUE(got) << got.error().Text();
  // Comparing the JSON forms checks the fields together.
  EXPECT_EQ(Json(*got), Json(SourceConfig{"myrient", "Myrient Mirror", false, 30, "second"}));
}

TEST_F(SourcesTest, MissingSourceIsNoRows) {
  auto got = db_->GetSourceConfig("nowhere");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), kNoRows));
}

// "beta" is inserted before "alpha" at the same priority 50, so insertion order would fail here; a
// disabled source is still listed.
TEST_F(SourcesTest, ListIsByPriorityThenName) {
  ASSERT_TRUE(db_->UpsertSourceConfig({"zeta", "Zeta", true, 20, ""}));
  ASSERT_TRUE(db_->UpsertSourceConfig({"beta", "Beta", true, 50, ""}));
  ASSERT_TRUE(db_->UpsertSourceConfig({"alpha", "Alpha", true, 50, ""}));
  ASSERT_TRUE(db_->UpsertSourceConfig({"omega", "Omega", false, 5, ""}));

  auto list = db_->ListSourcesConfig();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"omega", "zeta", "alpha", "beta"}));
}

TEST_F(SourcesTest, StoredDefaultsAndOddValuesRead) {
  struct Case {
    const char* sql;
    bool enabled;
    int64_t priority;
    std::string notes;
  };
  // The first row leaves columns out and so shows the table's defaults, enabled with priority 50.
  // The others show that 2 and NULL read as disabled and that NULL notes read as empty.
  const Case cases[] = {
      {"INSERT INTO sources_config (name, display_name) VALUES ('s', 'S')", true, 50, ""},
      {"INSERT INTO sources_config VALUES ('s', 'S', 2, 7, NULL)", false, 7, ""},
      {"INSERT INTO sources_config VALUES ('s', 'S', NULL, 1, 'n')", false, 1, "n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sql);
    // The cases share the key 's', so the previous row must go before the next insert.
    MustExec("DELETE FROM sources_config");
    MustExec(tc.sql);
    auto got = db_->GetSourceConfig("s");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->DisplayName, "S");
    EXPECT_EQ(got->Enabled, tc.enabled);
    EXPECT_EQ(got->Priority, tc.priority);
    EXPECT_EQ(got->Notes, tc.notes);
  }
}

}  // namespace
}  // namespace moxel::db
