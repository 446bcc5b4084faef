/*
 * Turns events into JSON text and passes them through a bounded queue. Writers append under the
 * mutex or are refused when the queue is full, and a waiting reader sleeps on the condition
 * variable until a record arrives or its context ends. The queue, mutex and condition variable
 * live in one shared block, which a cancel callback can keep alive beyond a Pop call.
 */
#include "base/event.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

namespace moxel {

using std::chrono::system_clock;

std::string FormatEventTime(const std::optional<system_clock::time_point>& ts) {
  using namespace std::chrono;
  if (!ts) return "0001-01-01T00:00:00Z";
  // Rounds down, not toward zero, so the fraction is never negative: half a second before 1970
  // gives second -1 and 500000000 nanoseconds.
  const auto secs = floor<seconds>(*ts);
  const auto nanos = duration_cast<nanoseconds>(*ts - secs).count();

  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  long offset = 0;  // a stamp the C library cannot place in the local zone falls back to UTC
  if (::localtime_r(&t, &tm) != nullptr) offset = tm.tm_gmtoff;

  // Shifting by the offset first lets the calendar arithmetic yield local fields, with the date
  // moving too when the shift crosses midnight.
  const auto local = secs + seconds(offset);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // 123400000 becomes "1234" and 1 stays "000000001"; since nanos is above zero, there is a
    // non-zero digit to stop at.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string EventToJson(const Event& event) {
  // nlohmann's objects sort their keys, and the record keeps its declared order, so the outer
  // object is written by hand; every value still goes through DumpJson for its escaping.
  std::string out = "{\"type\":";
  out += DumpJson(Json(event.type));
  out += ",\"download_id\":";
  out += fmt::format("{}", event.download_id);
  if (!event.gid.empty()) {
    out += ",\"gid\":";
    out += DumpJson(Json(event.gid));
  }
  if (event.data) {
    out += ",\"data\":";
    out += DumpJson(*event.data);
  }
  out += ",\"ts\":\"";
  out += FormatEventTime(event.ts);
  out += "\"}";
  return out;
}

struct EventChannel::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue;  // guarded by mu
};

EventChannel::EventChannel(size_t capacity)
    : capacity_(capacity), shared_(std::make_shared<Shared>()) {}

EventChannel::~EventChannel() = default;

bool EventChannel::TryPush(Event event) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->queue.size() >= capacity_) return false;
    shared_->queue.push_back(std::move(event));
  }
  shared_->cv.notify_one();
  return true;
}

Result<Event> EventChannel::Pop(const Context& ctx) {
  // The callback holds its own reference: the context may run it after this call has returned.
  auto wake = [shared = shared_] {
    { std::lock_guard lock(shared->mu); }
    // Taking mu just before means this cannot fall between a reader's check of ready and its
    // sleep, where the wake would be lost. Readers may wait under different contexts, so waking
    // only one could miss the cancelled one.
    shared->cv.notify_all();
  };
  Context::Registration reg = ctx.OnCancel(wake);
  const auto deadline = ctx.Deadline();

  // Taken after the callback is registered, because that callback locks mu too; being declared
  // later than reg, it is also released first on return.
  std::unique_lock lock(shared_->mu);
  auto ready = [&] { return ctx.Done() || !shared_->queue.empty(); };
  if (deadline) {
    shared_->cv.wait_until(lock, *deadline, ready);
  } else {
    shared_->cv.wait(lock, ready);
  }
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  Event event = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return event;
}

std::optional<Event> EventChannel::TryPop() {
  std::lock_guard lock(shared_->mu);
  if (shared_->queue.empty()) return std::nullopt;
  Event event = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return event;
}

size_t EventChannel::Size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->queue.size();
}

}  // namespace moxel
