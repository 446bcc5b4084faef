// Waiting in tests for something another thread or process does: poll until it holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace moxel::testing {

// True as soon as `done` holds; false when it still does not after `limit`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds tick = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(tick);
  }
  return done();
}

}  // namespace moxel::testing
