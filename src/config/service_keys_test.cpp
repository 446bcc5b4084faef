/*
 * Exercises the process-wide key store: which source wins a lookup, the single reading of the
 * environment, and reads that run beside writes. The store outlives each test, so the fixture
 * resets it on both sides of the body. Within a test, the first ServiceKey or SetServiceKey call
 * fixes the snapshot, so variables meant to be seen are put in place before it and those meant to
 * be missed come after it.
 */
#include "config/service_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"

namespace moxel::config {
namespace {

using ::moxel::testing::ScopedEnv;

class ServiceKeysTest : public ::testing::Test {
 protected:
  // Members are built before this body runs and destroyed after the destructor's body, so both
  // resets happen while the three variables are still overridden.
  ServiceKeysTest() { detail::ResetServiceKeysForTest(); }
  ~ServiceKeysTest() override { detail::ResetServiceKeysForTest(); }

  ScopedEnv github_{std::string(kGithubToken), std::nullopt};
  ScopedEnv tgdb_{std::string(kTheGamesDbApiKey), std::nullopt};
  ScopedEnv drive_{std::string(kGoogleDriveApiKey), std::nullopt};
};

TEST_F(ServiceKeysTest, ReadsEachKnownVariableFromTheEnvironment) {
  ScopedEnv github(std::string(kGithubToken), "gh-123");
  ScopedEnv drive(std::string(kGoogleDriveApiKey), "");

  EXPECT_EQ(ServiceKey(kGithubToken), "gh-123");
  EXPECT_EQ(ServiceKey(kTheGamesDbApiKey), "");
  EXPECT_EQ(ServiceKey(kGoogleDriveApiKey), "");
}

TEST_F(ServiceKeysTest, EnvironmentIsReadOnceAtFirstUse) {
  {
    ScopedEnv tgdb(std::string(kTheGamesDbApiKey), "first");
    EXPECT_EQ(ServiceKey(kTheGamesDbApiKey), "first");
  }
  // The variable is gone now, and another one appeared: the snapshot holds.
  ScopedEnv github(std::string(kGithubToken), "late");
  // The first call recorded all three names, so the absence of the GitHub variable is as fixed as
  // the value "first".
  EXPECT_EQ(ServiceKey(kTheGamesDbApiKey), "first");
  EXPECT_EQ(ServiceKey(kGithubToken), "");
}

TEST_F(ServiceKeysTest, SetValueWinsOverTheEnvironmentWithoutChangingIt) {
  ScopedEnv github(std::string(kGithubToken), "from-env");
  ScopedEnv drive(std::string(kGoogleDriveApiKey), "drive-env");

  SetServiceKey(kGithubToken, "from-settings");
  SetServiceKey(kGoogleDriveApiKey, "");  // cleared in the settings

  EXPECT_EQ(ServiceKey(kGithubToken), "from-settings");
  EXPECT_EQ(ServiceKey(kGoogleDriveApiKey), "");
  EXPECT_STREQ(std::getenv(std::string(kGithubToken).c_str()), "from-env");
  SetServiceKey(kGithubToken, "second");
  EXPECT_EQ(ServiceKey(kGithubToken), "second");
}

TEST_F(ServiceKeysTest, SettingFirstStillSnapshotsTheOtherKeys) {
  ScopedEnv tgdb(std::string(kTheGamesDbApiKey), "tgdb-env");
  // Storing one key takes the whole snapshot, which is why "tgdb-env" is kept and "changed-later"
  // is missed.
  SetServiceKey(kGithubToken, "gh");
  ScopedEnv changed(std::string(kTheGamesDbApiKey), "changed-later");

  EXPECT_EQ(ServiceKey(kTheGamesDbApiKey), "tgdb-env");
  EXPECT_EQ(ServiceKey(kGithubToken), "gh");
}

TEST_F(ServiceKeysTest, OtherNamesComeOnlyFromTheStore) {
  ScopedEnv home_like("MOXEL_TEST_OTHER_KEY", "env-value");
  // The variable exists, but the snapshot copies just the three known names, so this lookup finds
  // no entry.
  EXPECT_EQ(ServiceKey("MOXEL_TEST_OTHER_KEY"), "");
  SetServiceKey("MOXEL_TEST_OTHER_KEY", "stored");
  EXPECT_EQ(ServiceKey("MOXEL_TEST_OTHER_KEY"), "stored");
}

TEST_F(ServiceKeysTest, ReadersDuringAnUpdateSeeTheOldOrTheNewValue) {
  ScopedEnv github(std::string(kGithubToken), "old-value");
  // Takes the snapshot before the threads start, so the readers never reach getenv themselves.
  ASSERT_EQ(ServiceKey(kGithubToken), "old-value");

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> saw_new{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = ServiceKey(kGithubToken);
        if (v == "new-value") {
          saw_new.fetch_add(1);
        } else if (v != "old-value") {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    SetServiceKey(kGithubToken, i % 2 == 0 ? "new-value" : "old-value");
  }
  // The loop ends with i = 199, an odd number that stores "old-value", so the final value is set
  // separately.
  SetServiceKey(kGithubToken, "new-value");
  // Each reader must observe the final value before stopping.
  while (saw_new.load() < 4) std::this_thread::yield();
  // Must come before the clear: destroying a jthread joins it, and these lambdas end only through
  // this flag.
  stop = true;
  readers.clear();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ServiceKey(kGithubToken), "new-value");
}

}  // namespace
}  // namespace moxel::config
