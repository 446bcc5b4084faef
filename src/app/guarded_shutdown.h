// The window's shutdown callback: the back end gets a fixed time to stop, and then the process
// ends whether it stopped or not.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>

namespace moxel::app {

inline constexpr std::chrono::milliseconds kShutdownLimit = std::chrono::seconds(20);

struct GuardedShutdownOptions {
  std::chrono::milliseconds limit = kShutdownLimit;
  // Ends the process when the limit passes. Returning from main instead would run destructors
  // and join threads while the shutdown still uses them, so production ends at once; tests
  // inject a function that records the call and returns.
  std::function<void()> exit = [] { std::_Exit(0); };
};

// Runs `shutdown` on a thread of its own and waits for it up to the limit. True when it returned
// in time. Otherwise logs "desligamento demorou demais, saindo assim mesmo", flushes the output
// and calls options.exit; if that returns, the call returns false and the thread is left running
// on its own: the only thread the program ever abandons.
bool GuardedShutdown(std::function<void()> shutdown, const GuardedShutdownOptions& options = {});

}  // namespace moxel::app
