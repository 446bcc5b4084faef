/*
 * Exercises the settings and readiness endpoints through a test harness, then the mask rules
 * directly. Requests go in through the harness, and the tests look at three places for the
 * outcome: the reply, the settings table and the running configuration or key store. Comparing
 * them shows that a refused or failed write leaves the old state alone. Steps inside a test share
 * one database and configuration, so their order often matters.
 */
#include "api/settings_endpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/settings_policy.h"
#include "config/config.h"
#include "config/service_keys.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::HttpReply;

// Each test gets a harness of its own, so rows and configuration do not carry over from one test
// to the next.
class SettingsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = ApiHarness::Start();
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise use an empty
    // h_.
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }
  // Service keys belong to the process, not to the harness; without this reset a key set by one
  // test would still be there in the next.
  void TearDown() override { config::detail::ResetServiceKeysForTest(); }

  HttpReply Put(const std::string& key, const std::string& value) {
    return testing::ReplyOf(h_->Fetch({.method = "PUT",
                                       .target = "/api/settings",
                                       .body = Json{{"key", key}, {"value", value}}.dump()}));
  }
  std::string Stored(const std::string& key) {
    auto got = h_->Db().GetSetting(key);
    return got && got->found ? got->value : "<none>";
  }
  Json Settings() {
    auto reply = h_->Get("/api/settings");
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    return reply->JsonBody();
  }

  std::unique_ptr<ApiHarness> h_;
};

TEST_F(SettingsApiTest, SecretsReadAsMaskAndAMaskSentBackKeepsThem) {
  const std::string token(40, 't');
  // The token has 4 + 32 + 4 = 40 characters, so its partial mask is "ghp_...wxyz", the second
  // value sent back below.
  const std::string long_token = "ghp_" + std::string(32, 'x') + "wxyz";
  // Rows are written straight to the database because the endpoint refuses some of these keys,
  // smb_destino among them, yet reading must still list them.
  ASSERT_TRUE(h_->Db().SetSetting("github_token", long_token));
  ASSERT_TRUE(h_->Db().SetSetting("romm_pass", "secret"));
  ASSERT_TRUE(h_->Db().SetSetting("thegamesdb_api_key", ""));
  ASSERT_TRUE(h_->Db().SetSetting("romm_user", "maria"));
  ASSERT_TRUE(h_->Db().SetSetting("smb_destino", "smb://nas/Jogos"));
  ASSERT_TRUE(h_->Db().SetSetting("cloud_drive_root", "/srv/lib"));
  const Json got = Settings();
  EXPECT_EQ(got["github_token"], "***");
  EXPECT_EQ(got["romm_pass"], "***");
  EXPECT_EQ(got["thegamesdb_api_key"], "");
  EXPECT_EQ(got["romm_user"], "maria");
  EXPECT_EQ(got["smb_destino"], "smb://nas/Jogos");
  EXPECT_EQ(got["cloud_drive_root"], "/srv/lib");
  // Searching the whole reply also catches the secret turning up under some other key.
  EXPECT_EQ(got.dump().find("secret"), std::string::npos);

  // Both forms of mask must answer 200 and yet leave the full token in the table.
  for (const std::string& sent : {std::string("***"), std::string("ghp_...wxyz")}) {
    SCOPED_TRACE(sent);
    HttpReply reply = Put("github_token", sent);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.JsonBody(), (Json{{"ok", true}}));
    EXPECT_EQ(Stored("github_token"), long_token);
  }
  EXPECT_EQ(Put("romm_pass", "***").status, 200);
  EXPECT_EQ(Stored("romm_pass"), "secret");
  // A value that is not a mask must still get through, or a password could never be changed.
  EXPECT_EQ(Put("romm_pass", "new-pass").status, 200);
  EXPECT_EQ(Stored("romm_pass"), "new-pass");
}

// The box-art switch takes effect for the next finished download, without a restart.
TEST_F(SettingsApiTest, FetchBoxartIsAppliedOnceStored) {
  h_->Config().SetFetchBoxart(true);
  // The order carries the check: "0" turns the switch off, "" is stored but leaves it off, and "1"
  // turns it on again. The configuration starts as true so that the first step shows a change.
  const std::pair<std::string, bool> steps[] = {{"0", false}, {"", false}, {"1", true}};
  for (const auto& [value, want] : steps) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Put("fetch_boxart", value).status, 200);
    EXPECT_EQ(Stored("fetch_boxart"), value);
    EXPECT_EQ(h_->Config().FetchBoxartOn(), want);
  }
  // A refused value must not disturb the switch, still on from the last step.
  EXPECT_EQ(Put("fetch_boxart", "2").status, 400);
  EXPECT_EQ(h_->Config().FetchBoxartOn(), true);
  for (const char* ok : {"1", "20", ""})
    EXPECT_EQ(Put("max_concurrent_downloads", ok).status, 200) << ok;
  // "0" and "21" fail the range of 1 to 20; "-1", "3.5" and "x" fail earlier, on a character that
  // is not a digit.
  for (const char* bad : {"0", "21", "-1", "3.5", "x"}) {
    EXPECT_EQ(Put("max_concurrent_downloads", bad).status, 400) << bad;
  }
}

TEST_F(SettingsApiTest, OnlyKnownKeysWithValidValuesAreStored) {
  struct Case {
    std::string key, value;
    long status;
    std::string error;  // "" when stored
  };
  // The cases run in order against one database. For romm_url, the refused values come before the
  // accepted one, so the row it checks is its own.
  const Case cases[] = {
      {"pasta_jogos", "/x", 400, "unknown setting key: pasta_jogos"},
      {"smb_destino", "smb://h/s", 400, "unknown setting key: smb_destino"},
      {"x", "1", 400, "unknown setting key: x"},
      {"romm_url", "ftp://h", 400, "valor inválido para romm_url"},
      {"romm_url", "http://u:p@h", 400, "valor inválido para romm_url"},
      {"romm_url", "https://romm.lan:8080/", 200, ""},
      {"romm_enabled", "yes", 400, "valor inválido para romm_enabled"},
      {"romm_enabled", "true", 200, ""},
      {"romm_user", "a\nb", 400, "valor inválido para romm_user"},
      {"romm_lib_mount", "relative", 400, "valor inválido para romm_lib_mount"},
      {"max_concurrent_downloads", "21", 400, "valor inválido para max_concurrent_downloads"},
      {"max_concurrent_downloads", "20", 200, ""},
      {"fetch_boxart", "2", 400, "valor inválido para fetch_boxart"},
      {"fetch_boxart", "1", 200, ""},
      {"", "1", 400, "key is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    HttpReply reply = Put(c.key, c.value);
    EXPECT_EQ(reply.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(Stored(c.key), c.value);
    } else {
      EXPECT_EQ(reply.JsonBody(), (Json{{"error", c.error}}));
      // These keys have no accepted case in the table, so a missing row proves that the refusal
      // stored nothing.
      if (c.key == "pasta_jogos" || c.key == "smb_destino" || c.key == "x" ||
          c.key == "romm_user" || c.key == "romm_lib_mount") {
        EXPECT_EQ(Stored(c.key), "<none>");
      }
    }
  }
  EXPECT_EQ(Settings()["fetch_boxart"], "1");
  // Sent by hand because Put builds its body with the JSON library and so cannot produce a
  // malformed one.
  auto bad = h_->Fetch({.method = "PUT", .target = "/api/settings", .body = "nope"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->JsonBody(), (Json{{"error", "invalid JSON"}}));
}

TEST_F(SettingsApiTest, LibraryRootIsCheckedStoredThenApplied) {
  const std::string before = h_->Config().Root();
  const std::string refused =
      "o app não consegue gravar nessa pasta. Escolha outra ou dê permissão.";
  // A plain file stands where a parent folder is needed, so "a-file/sub" cannot be made or written
  // whatever the permissions of the user running the test.
  testing::WriteBytes(h_->Dir() / "a-file", "x");
  for (const std::string& bad :
       {std::string("relative/lib"), (h_->Dir() / "a-file/sub").string()}) {
    SCOPED_TRACE(bad);
    HttpReply reply = Put("cloud_drive_root", bad);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.JsonBody(), (Json{{"error", refused}}));
    EXPECT_EQ(h_->Config().Root(), before);
    EXPECT_EQ(Stored("cloud_drive_root"), "<none>");
  }
  const fs::path lib = h_->Dir() / "new-lib";
  // The blanks and the "/./" must be gone from both the table and the configuration, which have to
  // hold the same text.
  HttpReply ok = Put("cloud_drive_root", "  " + lib.string() + "/./ ");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Stored("cloud_drive_root"), lib.string());
  EXPECT_EQ(h_->Config().Root(), lib.string());

  // A store that fails leaves the root where it was.
  ASSERT_TRUE(
      h_->Db().Exec("CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT "
                    "RAISE(ABORT, 'disk full'); END"));
  // With the row gone the next write has to insert, which the trigger aborts. The trigger is
  // created only now because the write above had to succeed.
  ASSERT_TRUE(h_->Db().Exec("DELETE FROM settings WHERE key = 'cloud_drive_root'"));
  HttpReply failed = Put("cloud_drive_root", (h_->Dir() / "other-lib").string());
  EXPECT_EQ(failed.status, 500);
  // The folder itself was acceptable, so the unchanged root shows that the configuration waits for
  // the store.
  EXPECT_EQ(h_->Config().Root(), lib.string());
}

TEST_F(SettingsApiTest, ServiceKeyGoesToTheKeyStoreNotTheEnvironment) {
  const char* env_before = std::getenv("GITHUB_TOKEN");
  // The value is copied at once, since a later change to the environment could invalidate the
  // pointer from getenv.
  const std::string before = env_before == nullptr ? "<unset>" : env_before;
  EXPECT_EQ(Put("github_token", "tok-123").status, 200);
  EXPECT_EQ(config::ServiceKey(config::kGithubToken), "tok-123");
  const char* env_after = std::getenv("GITHUB_TOKEN");
  EXPECT_EQ(env_after == nullptr ? "<unset>" : std::string(env_after), before);
}

TEST_F(SettingsApiTest, ReadinessReportsEachCheck) {
  auto ready = h_->Get("/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->JsonBody(),
            (Json{{"ready", true},
                  {"checks", {{"aria2", "ok"}, {"database", "ok"}, {"library", "ok"}}}}));

  // Two parts are broken together while the database stays up, so the reply must report both
  // failures and still show the third check as "ok".
  h_->Engine().SetError(testing::FakeEngine::Op::kPing, Error("connection refused"));
  const fs::path missing = h_->Dir() / "gone";
  h_->Config().SetRoot(missing.string());
  auto down = h_->Get("/readyz");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->JsonBody(),
            (Json{{"ready", false},
                  {"checks",
                   {{"aria2", "connection refused"},
                    {"database", "ok"},
                    {"library", "library root unavailable: " + missing.string()}}}}));
}

TEST(SettingsPolicyTest, MaskRecognition) {
  EXPECT_TRUE(IsMaskOf("***", "abc"));
  EXPECT_TRUE(IsMaskOf("abcd...wxyz", "abcdefghijklmnopqrstuvwxyz"));
  // The secret has only 8 characters, so its first and last four would reveal all of it; such a
  // text is not taken for a mask.
  EXPECT_FALSE(IsMaskOf("abcd...wxyz", "abcdwxyz"));
  // The ending matches but "abce" differs from "abcd", so this counts as a new value.
  EXPECT_FALSE(IsMaskOf("abce...wxyz", "abcdefghijklmnopqrstuvwxyz"));
  EXPECT_FALSE(IsMaskOf("new", "abcdefghijklmnop"));
  EXPECT_TRUE(IsMaskedSetting("archiveorg_email"));
  EXPECT_FALSE(IsMaskedSetting("romm_user"));
}

}  // namespace
}  // namespace moxel::api
