// How nativedl_bench sees a job through: the same TellStatus the queue polls.
#pragma once

#include <chrono>
#include <string>

#include "nativedl/engine.h"

namespace moxel::bench {

// Polls the job every `every` until it ends, closes the engine, and prints the bytes, seconds and
// MiB/s (and the first file's path) to stderr. 0 when the job completed, else 1.
int FollowToEnd(nativedl::Engine& engine, const std::string& gid, std::chrono::milliseconds every);

}  // namespace moxel::bench
