#include "app/guarded_shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

using namespace std::chrono_literals;

constexpr char kTooLong[] = "desligamento demorou demais, saindo assim mesmo";

class GuardedShutdownTest : public ::moxel::testing::TempDirTest {
 protected:
  GuardedShutdownTest() { EXPECT_TRUE(log::Init(tmp_.path()).has_value()); }
  ~GuardedShutdownTest() override { log::Reset(); }

  std::string LogText() {
    auto text = ReadFile(tmp_ / "logs" / "moxel-downloader.log");
    return text ? *text : "";
  }
};

TEST_F(GuardedShutdownTest, HangingShutdownIsAbandonedAfterTheLimit) {
  // The fake stops only when the test lets it, after GuardedShutdown has given up.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> fake_done = finished->get_future();
  std::atomic<int> exits{0};

  bool in_time = GuardedShutdown(
      [released, finished] {
        released.wait();
        finished->set_value();
      },
      {.limit = 50ms, .exit = [&] { exits.fetch_add(1); }});

  EXPECT_FALSE(in_time);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_NE(LogText().find(kTooLong), std::string::npos);

  release->set_value();
  fake_done.wait();
}

TEST_F(GuardedShutdownTest, ShutdownThatFinishesInTimeReturnsWithoutExiting) {
  std::atomic<int> exits{0};
  std::thread::id ran_on;

  bool in_time = GuardedShutdown([&] { ran_on = std::this_thread::get_id(); },
                                 {.limit = 60s, .exit = [&] { exits.fetch_add(1); }});

  EXPECT_TRUE(in_time);
  EXPECT_EQ(exits.load(), 0);
  // It ran on a thread of its own, which has been joined (ran_on is safe to read).
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(LogText().find(kTooLong), std::string::npos);
}

TEST(GuardedShutdownDeathTest, DefaultExitEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(GuardedShutdownOptions{}.limit, 20s);
  // Without a log file the line goes to standard error; the worker is still blocked at the exit.
  EXPECT_EXIT(
      {
        GuardedShutdownOptions options;
        options.limit = 50ms;
        GuardedShutdown(
            [] {
              std::promise<void> never;
              never.get_future().wait();
            },
            options);
        std::exit(3);  // not reached when the default exit ran
      },
      ::testing::ExitedWithCode(0), kTooLong);
}

}  // namespace
}  // namespace moxel::app
