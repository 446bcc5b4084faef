/*
 * Checks the time conversions against known epoch counts, against one another and against text
 * built with fmt. Comparing two paths through the code shows that the quick digit-copying ways
 * agree with the general ones, while the fixed counts catch a mistake that reading and writing
 * might share. Tables of text cover the calendar's edges, leap seconds, offsets and the limits of
 * 64-bit nanoseconds, for input that must parse and input that must fail.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "testing/scoped_env.h"

namespace moxel {
namespace {

TEST(TimeTest, DbTextRoundTripsAsUtcWhateverTheZone) {
  // POSIX zone rules count hours west of UTC as positive, so "<-03>3" is three hours behind UTC
  // and "<+09>-9" nine ahead.
  for (const char* tz : {"UTC0", "<-03>3", "<+09>-9"}) {
    SCOPED_TRACE(tz);
    testing::ScopedEnv zone("TZ", tz);
    auto t = ParseDbTime("2025-03-01 12:34:56");
    ASSERT_TRUE(t);
    // A fixed count is needed here: the round trip alone would still pass if reading and writing
    // were shifted by the same amount.
    EXPECT_EQ(t->time_since_epoch().count(), 1740832496);
    EXPECT_EQ(FormatDbTime(*t), "2025-03-01 12:34:56");
    EXPECT_EQ(FormatRfc3339(*t), "2025-03-01T12:34:56Z");
  }
}

// The fast digits agree with the general formatter at every year width, and outside 0-9999 the
// general formatter still writes the year.
TEST(TimeTest, FormatsMatchTheGeneralFormatterAtEveryYear) {
  using namespace std::chrono;
  // -1, 10000 and 12345 lie outside the four-digit range and take the fmt branch of
  // AppendFormatted; the others take the digit branch, with the short years testing its zero
  // padding.
  for (int y : {-1, 0, 1, 9, 999, 1000, 1969, 2024, 9999, 10000, 12345}) {
    for (auto [h, mi, sec] : {std::tuple{0, 0, 0}, {9, 5, 7}, {23, 59, 59}}) {
      SCOPED_TRACE(fmt::format("{} {}:{}:{}", y, h, mi, sec));
      const year_month_day ymd{year{y}, month{12}, day{31}};
      const Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
      const std::string date = fmt::format("{:04}-{:02}-{:02}", y, 12, 31);
      const std::string clock = fmt::format("{:02}:{:02}:{:02}", h, mi, sec);
      EXPECT_EQ(FormatRfc3339(t), date + "T" + clock + "Z");
      EXPECT_EQ(FormatDbTime(t), date + " " + clock);
    }
  }
}

// The stored text written as RFC 3339 straight from its digits is what parsing and formatting
// give, for every stored shape, the calendar's edges and a leap second; what does not parse fails
// with the parser's own text and appends nothing.
TEST(TimeTest, DbTextAsRfc3339EqualsParseThenFormat) {
  // The first nine texts parse and the rest fail. The last one has each separator in its place, so
  // only the refusal of a sign among the digits stops it.
  const char* texts[] = {"2025-03-01 12:34:56",
                         "2025-03-01T12:34:56Z",
                         "2025-03-01T12:34:56",
                         "0000-01-01 00:00:00",
                         "0001-01-01 00:00:00",
                         "9999-12-31 23:59:59",
                         "2024-02-29 10:00:00",
                         "2024-12-31 23:59:60",
                         "2025-06-30 12:00:60Z",
                         "2025-02-29 00:00:00",
                         "2025-04-31 00:00:00",
                         "2025-03-01 24:00:00",
                         "2025-03-01 12:60:00",
                         "2025-03-01 12:00:61",
                         "2025-3-01 12:00:00",
                         "2025-03-01 12:00:00+00",
                         "2025-03-01",
                         "yesterday",
                         "",
                         "2025-03-01 12:34:5x",
                         "-025-03-01 12:34:56"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The text starts non-empty to show that a success appends after it and a failure leaves it
    // alone.
    std::string got = "x";
    auto appended = AppendDbTimeAsRfc3339(got, text);
    auto parsed = ParseDbTime(text);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error of both results according to `parsed` alone.
    ASSERT_EQ(appended.has_value(), parsed.has_value());
    if (parsed) {
      EXPECT_EQ(got, "x" + FormatRfc3339(*parsed));
    } else {
      EXPECT_EQ(got, "x");
      EXPECT_EQ(appended.error().Text(), parsed.error().Text());
    }
  }
}

// Year 1 lies far beyond what 64-bit nanoseconds reach, but Time counts whole seconds and holds
// it.
TEST(TimeTest, ZeroTimeFormats) { EXPECT_EQ(FormatRfc3339(ZeroTime()), "0001-01-01T00:00:00Z"); }

TEST(TimeTest, BadTextFails) {
  // "abcd-ef-gh ij:kl:mn" has the right shape and fails on its digits, while "2025-02-30" has good
  // digits and fails in the calendar.
  for (const char* text : {"", "2025-03-01", "2025-13-01 00:00:00", "2025-02-30 00:00:00",
                           "2025-03-01 24:00:00", "abcd-ef-gh ij:kl:mn", "2025-03-01 12:34:56x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDbTime(text));
  }
  EXPECT_TRUE(ParseDbTime("2025-03-01T12:34:56Z"));
}

TEST(TimeTest, Rfc3339WithFractionAndOffset) {
  using namespace std::chrono;
  // The digit separator in the counts divides whole seconds from nanoseconds. Several rows name
  // the same instant: 21:04:56.25+08:30 is 12:34:56.25 in UTC. The 1969 row adds 999 ms to second
  // -1, which leaves -1000000 ns.
  struct Case {
    const char* text;
    int64_t ns_since_epoch;
  } cases[] = {
      {"2025-03-01T12:34:56Z", 1740832496'000000000},
      {"2025-03-01T12:34:56.5Z", 1740832496'500000000},
      {"2025-03-01T12:34:56.123456789Z", 1740832496'123456789},
      {"2025-03-01t12:34:56.000000001z", 1740832496'000000001},
      {"2025-03-01T09:34:56-03:00", 1740832496'000000000},
      {"2025-03-01T21:04:56.25+08:30", 1740832496'250000000},
      {"1969-12-31T23:59:59.999Z", -1'000000},
      // The ends of what nanoseconds in 64 bits can hold.
      {"2262-04-11T23:47:15.999999999Z", 9223372035'999999999},
      {"1677-09-21T00:12:45Z", -9223372035'000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    // Stops before `t` is read when parsing failed, and shows the parser's message.
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->time_since_epoch().count(), c.ns_since_epoch);
  }
  // The last row is two seconds earlier than the earliest one accepted above: 00:12:45 is second
  // -9223372035, the lowest that ParseRfc3339 lets through.
  for (const char* text :
       {"", "2025-03-01T12:34:56", "2025-03-01 12:34:56Z", "2025-03-01T12:34:56.Z",
        "2025-03-01T12:34:56.1234567890Z", "2025-03-01T12:34:56+0300", "2025-03-01T12:34:56+24:00",
        "2025-02-30T00:00:00Z", "2025-03-01T12:34:56Zx", "2025-03-01T12:3a:56Z",
        // Years a nanosecond count cannot hold.
        "0974-01-01T00:00:00.123+02:00", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
        "2262-04-12T00:00:00Z", "1677-09-21T00:12:43Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRfc3339(text));
  }
}

TEST(TimeTest, Rfc3339MillisCutsTheFraction) {
  using namespace std::chrono;
  // The last second of a month, so that rounding up instead of cutting would show as a change of
  // date, as the added full second does.
  sys_time<nanoseconds> base = sys_days{2024y / 1 / 31} + 23h + 59min + 59s;
  EXPECT_EQ(FormatRfc3339Millis(base + 678900000ns), "2024-01-31T23:59:59.678Z");
  EXPECT_EQ(FormatRfc3339Millis(base + 999999999ns), "2024-01-31T23:59:59.999Z");
  EXPECT_EQ(FormatRfc3339Millis(base + 1s), "2024-02-01T00:00:00.000Z");
  // A negative instant must also go to the earlier millisecond; cutting toward zero would give
  // 1970.
  EXPECT_EQ(FormatRfc3339Millis(sys_time<nanoseconds>{-1ns}), "1969-12-31T23:59:59.999Z");
  // A whole number of milliseconds loses nothing when written, so it must come back exactly.
  auto back = ParseRfc3339(FormatRfc3339Millis(base + 5ms));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base + 5ms);
}

}  // namespace
}  // namespace moxel

namespace moxel {
namespace {

TEST(FormatDurationTest, LargestFittingUnits) {
  using namespace std::chrono;
  // The rows sit on both sides of the unit changes: 59 seconds and a nanosecond keeps all nine
  // decimals and has no minutes, while two minutes still show "0s". The lowest value has no
  // positive counterpart in 64 signed bits; its magnitude of 9223372036.854775808 seconds splits
  // into 2562047 hours, 47 minutes and 16.854775808 seconds.
  struct Case {
    nanoseconds d;
    std::string text;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(250), "250ms"},
      {microseconds(1250), "1.25ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(2) + milliseconds(5250), "2h0m5.25s"},
      {seconds(59) + nanoseconds(1), "59.000000001s"},
      {-seconds(3), "-3s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace moxel
