#include "app/guarded_shutdown.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace moxel::app {
namespace {

// Shared with the shutdown thread, which may outlive the call.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

}  // namespace

bool GuardedShutdown(std::function<void()> shutdown, const GuardedShutdownOptions& options) {
  auto finished = std::make_shared<Finished>();
  std::thread worker([finished, shutdown = std::move(shutdown)] {
    shutdown();
    std::lock_guard lock(finished->mu);
    finished->done = true;
    finished->cv.notify_all();
  });

  bool in_time;
  {
    std::unique_lock lock(finished->mu);
    in_time = finished->cv.wait_for(lock, options.limit, [&] { return finished->done; });
  }
  if (in_time) {
    worker.join();
    return true;
  }

  worker.detach();
  MOXEL_LOG("desligamento demorou demais, saindo assim mesmo");
  // Log lines are written with write(2) and are already in the file; stdio may still hold
  // output that _Exit would drop.
  std::fflush(nullptr);
  options.exit();
  return false;
}

}  // namespace moxel::app
