// One job of the engine and the task that runs it. Private to nativedl.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "aria2/engine.h"
#include "base/context.h"
#include "nativedl/bt.h"

namespace moxel::nativedl {

// The thread of one started job and the signal of its end.
struct Task {
  Context ctx = Context::Background();
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  void MarkDone() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool IsDone() {
    std::lock_guard lock(mu);
    return done;
  }
};

struct Job {
  // Fixed at creation.
  std::string gid;
  std::string uri;

  // Guarded by the engine's mu_.
  aria2::OptionMap opts;
  std::string status;
  std::string path;
  int64_t total = 0;
  std::string err_msg;
  int64_t stopped_seq = 0;
  int64_t speed = 0;
  bool sampled = false;
  std::chrono::steady_clock::time_point sample_at{};
  int64_t sample_bytes = 0;
  std::shared_ptr<Task> task;
  // Present exactly for torrent jobs; fixed at creation, its fields guarded as BtPart says.
  std::shared_ptr<BtPart> bt;

  // Written by the transfer without the lock.
  std::atomic<int64_t> done_bytes{0};
  std::atomic<int32_t> conns{0};
};

}  // namespace moxel::nativedl
