// The live event feed: one record per change a user should see at once, and the bounded channel
// that carries the records from many writers (queue, store scanner, box-art runs) to the one
// reader (the WebSocket hub). The feed is best effort: a writer never waits for room, and a full
// channel loses the record; the interface makes up for it by reloading its lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace moxel {

// Every member has an initializer so that designated initializers may name only the ones they set.
struct Event {
  std::string type = {};
  int64_t download_id = 0;  // 0 when the event concerns no download
  std::string gid = {};     // the engine job; left out of the JSON when empty
  // Left out of the JSON when absent; an attached empty object is written as {}.
  std::optional<Json> data = std::nullopt;
  // Year 1, the "unset" stamp on the wire, does not fit a nanosecond time point, so unset is the
  // empty optional.
  std::optional<std::chrono::system_clock::time_point> ts = std::nullopt;
};

// The one JSON text of a record, keys in the order type, download_id, gid, data, ts. The keys of
// "data" come out sorted. Never throws: invalid UTF-8 becomes U+FFFD as in DumpJson.
std::string EventToJson(const Event& event);

// RFC 3339 in the local zone with up to nine fraction digits, trailing zeros dropped
// ("2026-03-01T14:05:09.1234-03:00"); a zero offset prints "Z"; no value prints
// "0001-01-01T00:00:00Z". The zone is the one the C library last loaded (tzset).
std::string FormatEventTime(const std::optional<std::chrono::system_clock::time_point>& ts);

// A bounded multi-producer queue of events. Records of one writer keep their order. Safe for any
// number of concurrent writers and readers; it is shared by reference and never copied.
class EventChannel {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  explicit EventChannel(size_t capacity = kDefaultCapacity);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel();

  // One attempt that never waits: false (and the record is dropped) when the channel is full.
  bool TryPush(Event event);
  // The oldest record, waiting for one while the channel is empty. Fails with the context's error
  // once it is cancelled or past its deadline, even when records are waiting: a reader that is
  // told to stop stops.
  Result<Event> Pop(const Context& ctx);
  // The oldest record when there is one, without waiting.
  std::optional<Event> TryPop();

  size_t Size() const;
  size_t Capacity() const { return capacity_; }

  struct Shared;

 private:
  const size_t capacity_;
  // Shared with the cancel callbacks of waiting readers, which may still run after a Pop
  // returned.
  std::shared_ptr<Shared> shared_;
};

}  // namespace moxel
