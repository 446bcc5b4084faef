/*
 * Covers the exact JSON text and time format, then the channel's limits, order and wake-ups. The
 * threaded cases assert only what holds under every interleaving, so they need no sleeps to line
 * threads up.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/scoped_env.h"

namespace moxel {
namespace {

using std::chrono::system_clock;
using testing::ScopedEnv;

// 2026-03-01T17:05:09Z plus the given nanoseconds.
system_clock::time_point Stamp(int64_t nanos) {
  using namespace std::chrono;
  return system_clock::time_point(sys_days{year{2026} / March / 1} + hours{17} + minutes{5} +
                                  seconds{9} + nanoseconds{nanos});
}

TEST(EventJsonTest, KeysInOrderAndOptionalOnesLeftOut) {
  struct Case {
    const char* name;
    Event event;
    std::string want;
  };
  const Case cases[] = {
      {"no gid, no data", Event{.type = "resolving", .download_id = 7},
       R"({"type":"resolving","download_id":7,"ts":"0001-01-01T00:00:00Z"})"},
      {"no download keeps id 0",
       Event{.type = "aviso", .data = Json{{"mensagem", "pasta indisponível"}}},
       R"({"type":"aviso","download_id":0,"data":{"mensagem":"pasta indisponível"},)"
       R"("ts":"0001-01-01T00:00:00Z"})"},
      {"every field, data keys sorted",
       Event{.type = "completed",
             .download_id = -3,
             .gid = "2089b05ecca3d829",
             .data = Json{{"total_bytes", 10}, {"category", "ROMs/SNES"}, {"dest_path", "/a\"b"}}},
       R"({"type":"completed","download_id":-3,"gid":"2089b05ecca3d829",)"
       R"("data":{"category":"ROMs/SNES","dest_path":"/a\"b","total_bytes":10},)"
       R"("ts":"0001-01-01T00:00:00Z"})"},
      {"attached empty object is written", Event{.type = "x", .data = Json::object()},
       R"({"type":"x","download_id":0,"data":{},"ts":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EventToJson(c.event);
    EXPECT_EQ(text, c.want);
    // The outer object is assembled by hand, so parsing it back guards against a missing quote or
    // comma in both the text and the expectation.
    EXPECT_TRUE(ParseJson(text).has_value());
  }
}

TEST(EventJsonTest, StampUsesLocalOffsetAndShortestFraction) {
  struct Case {
    const char* tz;
    int64_t nanos;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, so "<-03>3" is UTC-3 and 17:05:09Z reads
  // 14:05:09, while "<+0530>-5:30" lies east and reads 22:35:09.
  const Case cases[] = {
      {"<-03>3", 123'400'000, "2026-03-01T14:05:09.1234-03:00"},
      {"<-03>3", 123'456'789, "2026-03-01T14:05:09.123456789-03:00"},
      {"<-03>3", 0, "2026-03-01T14:05:09-03:00"},
      {"UTC0", 500'000'000, "2026-03-01T17:05:09.5Z"},
      {"<+0530>-5:30", 1, "2026-03-01T22:35:09.000000001+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(FormatEventTime(Stamp(c.nanos)), c.want);
  }
  ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(EventToJson(Event{.type = "progress", .download_id = 1, .ts = Stamp(0)}),
            R"({"type":"progress","download_id":1,"ts":"2026-03-01T17:05:09Z"})");
}

TEST(EventChannelTest, FullChannelRefusesWithoutWaitingAndKeepsOrder) {
  EventChannel channel;
  ASSERT_EQ(channel.Capacity(), 256u);
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(channel.TryPush(Event{.type = "progress", .download_id = i}));
  }
  // Ids 0 to 255 fill the channel, so this one is refused; the loop below shows that it displaced
  // none of them.
  EXPECT_FALSE(channel.TryPush(Event{.type = "progress", .download_id = 256}));
  EXPECT_EQ(channel.Size(), 256u);

  for (int i = 0; i < 256; ++i) {
    auto event = channel.TryPop();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->download_id, i);
  }
  EXPECT_FALSE(channel.TryPop().has_value());
  // Room again once the reader took the records.
  EXPECT_TRUE(channel.TryPush(Event{.type = "progress"}));
}

TEST(EventChannelTest, ConcurrentWritersKeepTheirOwnOrder) {
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  // Room for all 800 records, so no push may be refused whatever the scheduling.
  EventChannel channel(kWriters * kEach);
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&channel, w] {
      for (int i = 0; i < kEach; ++i) {
        // The type carries the writer's number and the id its position in that writer's run, which
        // is all the reader needs to check the order.
        EXPECT_TRUE(channel.TryPush(Event{.type = std::to_string(w), .download_id = i}));
      }
    });
  }
  writers.clear();  // joins

  // next[w] is the id due from writer w. Records of different writers may interleave freely, but
  // each writer's ids must come as 0, 1, 2 and so on.
  std::vector<int> next(kWriters, 0);
  const Context ctx = Context::Background();
  // The writers have finished, so with every push accepted 800 records are waiting and no Pop here
  // has to block.
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto event = channel.Pop(ctx);
    ASSERT_TRUE(event.has_value());
    const int w = std::stoi(event->type);
    EXPECT_EQ(event->download_id, next[w]) << "writer " << w;
    next[w] = static_cast<int>(event->download_id) + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kEach));
}

TEST(EventChannelTest, PopWaitsForAWriter) {
  EventChannel channel;
  const Context ctx = Context::Background();
  // Starts as a failure, so the test passes only if the reader stores a record.
  Result<Event> got = Fail("not popped");
  std::jthread reader([&] { got = channel.Pop(ctx); });
  // May run before or after the reader starts waiting; Pop checks the queue before it sleeps, so
  // neither order loses the record.
  ASSERT_TRUE(channel.TryPush(Event{.type = "resolving", .download_id = 9}));
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->download_id, 9);
}

TEST(EventChannelTest, PopEndsOnCancelAndDeadline) {
  EventChannel channel;
  {
    const Context ctx = Context::WithCancel(Context::Background());
    // Starts as a success, so the failure checked below can only come from Pop.
    Result<Event> got = Event{};
    std::jthread reader([&] { got = channel.Pop(ctx); });
    ctx.Cancel();
    reader.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsKind(got.error(), kCancelled));
  }
  {
    // Nothing is pushed and nobody cancels, so only the deadline can end this wait.
    const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    auto got = channel.Pop(ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsKind(got.error(), kDeadlineExceeded));
  }
  {
    // A reader told to stop stops, even with records waiting; they stay for the next reader.
    const Context ctx = Context::WithCancel(Context::Background());
    ctx.Cancel();
    ASSERT_TRUE(channel.TryPush(Event{.type = "paused"}));
    EXPECT_FALSE(channel.Pop(ctx).has_value());
    EXPECT_EQ(channel.Size(), 1u);
  }
}

}  // namespace
}  // namespace moxel
