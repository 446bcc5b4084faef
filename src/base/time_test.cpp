#include "base/time.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace moxel {
namespace {

TEST(TimeTest, DbTextRoundTripsAsUtcWhateverTheZone) {
  for (const char* tz : {"UTC0", "<-03>3", "<+09>-9"}) {
    SCOPED_TRACE(tz);
    testing::ScopedEnv zone("TZ", tz);
    auto t = ParseDbTime("2025-03-01 12:34:56");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->time_since_epoch().count(), 1740832496);
    EXPECT_EQ(FormatDbTime(*t), "2025-03-01 12:34:56");
    EXPECT_EQ(FormatRfc3339(*t), "2025-03-01T12:34:56Z");
  }
}

TEST(TimeTest, ZeroTimeFormats) { EXPECT_EQ(FormatRfc3339(ZeroTime()), "0001-01-01T00:00:00Z"); }

TEST(TimeTest, BadTextFails) {
  for (const char* text : {"", "2025-03-01", "2025-13-01 00:00:00", "2025-02-30 00:00:00",
                           "2025-03-01 24:00:00", "abcd-ef-gh ij:kl:mn", "2025-03-01 12:34:56x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDbTime(text));
  }
  EXPECT_TRUE(ParseDbTime("2025-03-01T12:34:56Z"));
}

}  // namespace
}  // namespace moxel
