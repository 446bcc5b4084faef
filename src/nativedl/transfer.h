// The HTTP transfer of one job: one libcurl multi loop on the job's own task, with one handle for
// the first request and one per unfinished segment, so every counter, retry deadline and the
// control record have exactly one writer. Private to nativedl.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "megacrypt/megacrypt.h"
#include "nativedl/engine.h"

namespace moxel::nativedl {

// What the transfer needs of its job and engine.
struct TransferEnv {
  const Options* opts = nullptr;  // after defaults
  std::string uri;
  std::string out;  // option "out"
  // The job's "header" option, read under the engine lock for every request.
  std::function<std::string()> header_option;
  // Sets the job's path and total under the engine lock.
  std::function<void(const std::string& path, int64_t total)> set_path;
  std::atomic<int64_t>* done_bytes = nullptr;
  std::atomic<int32_t>* conns = nullptr;
  const megacrypt::Cipher* cipher = nullptr;  // a MEGA job: decrypt every piece at its offset
};

// Downloads env.uri into `path`, or into a fresh file in `folder` when `path` is empty.
Status RunHttp(const TransferEnv& env, const Context& ctx, const std::string& folder,
               const std::string& path);

// The user's message for an HTTP status; empty below 400.
std::string HttpStatusMessage(int status);

}  // namespace moxel::nativedl
