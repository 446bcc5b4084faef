#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/random.h"
#include "db/db.h"
#include "db/db_test_fixture.h"
#include "secretstore/libsecret_store.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::db {
namespace {

using moxel::testing::ReadBytes;
using ::testing::HasSubstr;
using ::testing::Not;
using Map = std::map<std::string, std::string>;

class SettingsTest : public DbTest {
 protected:
  // The row's raw value; nullopt when the key has no row.
  std::optional<std::string> RowValue(std::string_view key) {
    auto rows = db_->Query("SELECT value FROM settings WHERE key = ?", {key});
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->empty()) return std::nullopt;
    EXPECT_EQ(rows->size(), 1u);
    return rows->front().Text(0);
  }

  void Reopen() {
    db_.reset();
    auto opened = DB::Open(DbPath(), secrets_);
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
  }

  void ExpectSetting(std::string_view key, std::string_view value) {
    auto got = db_->GetSetting(key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->value, value);
  }
};

TEST_F(SettingsTest, UnknownKeyIsNotFound) {
  ASSERT_TRUE(secrets_.Store("github_token", "stray"));
  for (const char* key : {"nope", "github_token"}) {
    SCOPED_TRACE(key);
    auto got = db_->GetSetting(key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->found);
    EXPECT_EQ(got->value, "");
  }
  auto all = db_->ListSettings();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(all->empty());
}

TEST_F(SettingsTest, SettingAKeyAgainReplacesItsValue) {
  for (const char* key : {"pasta_jogos", "romm_pass"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(db_->SetSetting(key, "first"));
    ASSERT_TRUE(db_->SetSetting(key, "second"));
    auto count = db_->QueryRow("SELECT COUNT(*) FROM settings WHERE key = ?", {key});
    ASSERT_TRUE(count);
    EXPECT_EQ(count->Int(0), 1);
    ExpectSetting(key, "second");
  }
  // An empty plain value is a value: the row stays, found, as "".
  ASSERT_TRUE(db_->SetSetting("smb_destino", ""));
  EXPECT_EQ(RowValue("smb_destino"), "");
  ExpectSetting("smb_destino", "");

  auto all = db_->ListSettings();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, (Map{{"pasta_jogos", "second"}, {"romm_pass", "second"}, {"smb_destino", ""}}));
}

TEST_F(SettingsTest, CredentialValuesLiveInTheSecretStore) {
  Map want_list;
  for (const char* key : kCredentialKeys) {
    SCOPED_TRACE(key);
    std::string value = std::string("secret of ") + key;
    ASSERT_TRUE(db_->SetSetting(key, value));
    EXPECT_EQ(RowValue(key), "") << "the row only tells that the setting exists";
    ExpectSetting(key, value);
    want_list[key] = value;
  }
  // Other keys stay in the table, also those that sound alike.
  ASSERT_TRUE(db_->SetSetting("romm_user", "alice"));
  ASSERT_TRUE(db_->SetSetting("archiveorg_email", "a@example.org"));
  EXPECT_EQ(RowValue("romm_user"), "alice");
  EXPECT_EQ(RowValue("archiveorg_email"), "a@example.org");
  want_list["romm_user"] = "alice";
  want_list["archiveorg_email"] = "a@example.org";

  Map want_secrets = want_list;
  want_secrets.erase("romm_user");
  want_secrets.erase("archiveorg_email");
  EXPECT_EQ(secrets_.Snapshot(), want_secrets);
  auto all = db_->ListSettings();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, want_list);

  // An empty value deletes the secret; the row remains, empty.
  ASSERT_TRUE(db_->SetSetting("romm_pass", ""));
  EXPECT_FALSE(secrets_.Snapshot().contains("romm_pass"));
  EXPECT_EQ(RowValue("romm_pass"), "");
  ExpectSetting("romm_pass", "");
}

TEST_F(SettingsTest, FailingStoreLeavesRowAndSecretAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> row;     // row before, written straight to the table
    std::optional<std::string> secret;  // secret before
    std::string read;                   // what GetSetting gives before and after
  };
  const Case kCases[] = {
      {"moved setting", "", "old", "old"},
      {"legacy row", "legacy", std::nullopt, "legacy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MustExec("DELETE FROM settings");
    secrets_.SetFailWrites(false);
    ASSERT_TRUE(secrets_.Delete("romm_pass"));
    if (c.row) MustExec("INSERT INTO settings (key, value) VALUES ('romm_pass', ?)", {*c.row});
    if (c.secret) {
      ASSERT_TRUE(secrets_.Store("romm_pass", *c.secret));
    }
    ExpectSetting("romm_pass", c.read);

    secrets_.SetFailWrites(true);
    for (const char* value : {"new", ""}) {
      SCOPED_TRACE(value);
      auto r = db_->SetSetting("romm_pass", value);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr("secret store: unavailable"));
      EXPECT_EQ(RowValue("romm_pass"), c.row);
      ExpectSetting("romm_pass", c.read);
    }
  }
  // Without a store, a new credential never lands in the table either.
  auto r = db_->SetSetting("github_token", "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(RowValue("github_token"), std::nullopt);
}

TEST_F(SettingsTest, StoreDownAtOpenKeepsTheLegacyRowReadable) {
  MustExec(
      "INSERT INTO settings (key, value) VALUES ('romm_pass', 'legacy-pw'), "
      "('github_token', 'legacy-tok'), ('romm_user', 'alice')");
  secrets_.SetFailAll(true);
  Reopen();

  EXPECT_EQ(RowValue("romm_pass"), "legacy-pw");
  EXPECT_EQ(RowValue("github_token"), "legacy-tok");
  ExpectSetting("romm_pass", "legacy-pw");
  auto all = db_->ListSettings();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(
      *all,
      (Map{{"github_token", "legacy-tok"}, {"romm_pass", "legacy-pw"}, {"romm_user", "alice"}}));

  // The move is tried again at the next opening.
  secrets_.SetFailAll(false);
  Reopen();
  EXPECT_EQ(RowValue("romm_pass"), "");
  EXPECT_EQ(RowValue("github_token"), "");
  EXPECT_EQ(RowValue("romm_user"), "alice");
  EXPECT_EQ(secrets_.Snapshot(), (Map{{"github_token", "legacy-tok"}, {"romm_pass", "legacy-pw"}}));
  ExpectSetting("romm_pass", "legacy-pw");
}

// An emptied row says nothing about the value; with the store down the read
// fails rather than passing the credential off as unset.
TEST_F(SettingsTest, StoreDownWithAMovedSettingIsAnError) {
  ASSERT_TRUE(db_->SetSetting("romm_pass", "pw"));
  ASSERT_TRUE(db_->SetSetting("romm_user", "alice"));
  secrets_.SetFailAll(true);

  auto got = db_->GetSetting("romm_pass");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("secret store lookup romm_pass: "));
  auto all = db_->ListSettings();
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().Text(), HasSubstr("romm_pass"));
  ExpectSetting("romm_user", "alice");
}

// Once a credential leaves the table, its bytes are gone from the database file
// and from the write-ahead log, not just unreachable through SQL.
TEST_F(SettingsTest, MovedSecretLeavesNoBytesBehind) {
  enum class Move { kAtOpen, kBySetSetting };
  for (Move move : {Move::kAtOpen, Move::kBySetSetting}) {
    SCOPED_TRACE(move == Move::kAtOpen ? "at open" : "by SetSetting");
    secrets_.SetFailAll(false);
    ASSERT_TRUE(secrets_.Delete("romm_pass"));
    // Long enough that a shorter row written into the freed space cannot cover
    // its start, which is what the search looks for.
    const std::string secret = RandomHex(32);
    const std::string head = secret.substr(0, 24);
    MustExec("DELETE FROM settings");
    MustExec(
        "INSERT INTO settings (key, value) VALUES ('pasta_jogos', '/g'), ('romm_pass', ?), "
        "('setup_done', '1')",
        {secret});
    db_.reset();  // the last connection folds the log into the file
    ASSERT_THAT(ReadBytes(DbPath()), HasSubstr(secret)) << "the fixture holds the secret";

    if (move == Move::kAtOpen) {
      Reopen();
      EXPECT_EQ(secrets_.Snapshot(), (Map{{"romm_pass", secret}}));
    } else {
      secrets_.SetFailAll(true);
      Reopen();
      ASSERT_EQ(RowValue("romm_pass"), secret);
      secrets_.SetFailAll(false);
      ASSERT_TRUE(db_->SetSetting("romm_pass", "replacement"));
      EXPECT_EQ(secrets_.Snapshot(), (Map{{"romm_pass", "replacement"}}));
    }
    EXPECT_EQ(RowValue("romm_pass"), "");
    ExpectSetting("pasta_jogos", "/g");

    // Checked while the handle is open, before closing could tidy anything up.
    for (const char* suffix : {"", "-wal"}) {
      SCOPED_TRACE(suffix);
      EXPECT_THAT(ReadBytes(DbPath().string() + suffix), Not(HasSubstr(head)));
    }
  }
}

// The same through the desktop session's real secret service. scripts/with-keyring
// starts a throw-away keyring and sets MOXEL_REQUIRE_KEYRING=1; run by hand
// without a reachable service, the test skips.
TEST(SettingsKeyringTest, CredentialThroughTheRealKeyring) {
  const char* require = std::getenv("MOXEL_REQUIRE_KEYRING");
  const bool required = require != nullptr && std::string_view(require) == "1";
  secretstore::LibsecretStore store(secretstore::kSettingsSchema);
  auto previous = store.Lookup("romm_pass");
  if (!previous) {
    if (required) FAIL() << "secret service unreachable: " << previous.error().Text();
    GTEST_SKIP() << "secret service unreachable (" << previous.error().Text()
                 << "); run under scripts/with-keyring to test it";
  }
  // A keyring of a real session may already hold this setting; put it back.
  struct Restore {
    secretstore::SecretStore& store;
    std::optional<std::string> value;
    ~Restore() {
      auto r = value ? store.Store("romm_pass", *value) : store.Delete("romm_pass");
      EXPECT_TRUE(r) << r.error().Text();
    }
  } restore{store, *previous};

  moxel::testing::TempDir tmp;
  auto db = DB::Open(tmp / "quorlin.db", store);
  ASSERT_TRUE(db) << db.error().Text();
  for (const std::string& value : {"first-" + RandomHex(8), "second-" + RandomHex(8)}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE((*db)->SetSetting("romm_pass", value));
    auto got = (*db)->GetSetting("romm_pass");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->value, value);
    auto row = (*db)->QueryRow("SELECT value FROM settings WHERE key = 'romm_pass'");
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), "");
    auto held = store.Lookup("romm_pass");
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(*held, value);
  }
  ASSERT_TRUE((*db)->SetSetting("romm_pass", ""));
  auto held = store.Lookup("romm_pass");
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(*held, std::nullopt);
}

}  // namespace
}  // namespace moxel::db
