// A scripted folder lister for the browser's tests: canned batches per folder, gates the test
// opens step by step, failures, and counts of calls and of calls in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "resolver/drive_level.h"

namespace moxel::resolver {

struct ListScript {
  std::string name{};
  std::vector<std::vector<gdriveEntry>> batches{};
  std::optional<std::string> error{};  // returned after the batches
  bool partial = false;
  // Gated scripts send batch k only once Allow gave more than k steps, and return only after
  // one step more than there are batches.
  bool gated = false;
  // A deaf script waits at its gates whatever becomes of the load's context.
  bool deaf = false;
};

class ScriptedLister {
 public:
  // Folders without a script are empty and named after their id.
  void Set(const std::string& id, ListScript script) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(script);
  }
  // Every folder without a script of its own waits for Allow (steps counted per folder).
  void GateAll(bool gated) {
    std::lock_guard lock(mu_);
    gate_all_ = gated;
    cv_.notify_all();
  }
  void Allow(const std::string& id, int steps) {
    std::lock_guard lock(mu_);
    allowed_[id] = steps;
    cv_.notify_all();
  }
  void AllowAll() {
    std::lock_guard lock(mu_);
    open_all_ = true;
    cv_.notify_all();
  }
  int Calls(const std::string& id = "") {
    std::lock_guard lock(mu_);
    if (id.empty()) {
      int n = 0;
      for (const auto& [k, v] : calls_) n += v;
      return n;
    }
    return calls_[id];
  }
  std::vector<std::string> Called() {
    std::lock_guard lock(mu_);
    return order_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  // Waits (bounded, for a broken build only) until `n` calls are in flight.
  bool WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight_ >= n; });
  }

  DriveLister Lister() {
    return [this](const Context& ctx, const std::string& id, const DriveProgress& progress) {
      return Run(ctx, id, progress);
    };
  }

 private:
  DriveLevel Run(const Context& ctx, const std::string& id, const DriveProgress& progress) {
    ListScript script;
    bool gated = false;
    {
      std::lock_guard lock(mu_);
      ++calls_[id];
      order_.push_back(id);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      cv_.notify_all();
      auto it = scripts_.find(id);
      script = it != scripts_.end() ? it->second : ListScript{.name = id};
      gated = it != scripts_.end() ? script.gated : gate_all_;
    }
    Context::Registration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    const auto step = [&](int k) {
      if (!gated) return !ctx.Done();
      std::unique_lock lock(mu_);
      const auto open = [&] {
        return open_all_ || allowed_[id] > k || (!script.deaf && ctx.Done());
      };
      // A passed deadline wakes nobody by itself.
      if (auto deadline = ctx.Deadline(); deadline && !script.deaf) {
        cv_.wait_until(lock, *deadline, open);
      } else {
        cv_.wait(lock, open);
      }
      return script.deaf || !ctx.Done();
    };
    DriveLevel out{.name = script.name};
    int k = 0;
    for (; k < static_cast<int>(script.batches.size()); ++k) {
      if (!step(k)) break;
      progress(script.name, script.batches[k]);
    }
    if (k == static_cast<int>(script.batches.size()) && step(k)) {
      if (script.error) out.error = Error(*script.error);
      out.partial = script.partial;
    } else {
      out.error = ctx.Err() ? Error("stopped") : ctx.Err().error();
    }
    std::lock_guard lock(mu_);
    --in_flight_;
    cv_.notify_all();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ListScript> scripts_;  // guarded by mu_
  std::map<std::string, int> allowed_;         // guarded by mu_
  std::map<std::string, int> calls_;           // guarded by mu_
  std::vector<std::string> order_;             // guarded by mu_
  bool gate_all_ = false;                      // guarded by mu_
  bool open_all_ = false;                      // guarded by mu_
  int in_flight_ = 0, max_in_flight_ = 0;      // guarded by mu_
};

inline gdriveEntry File(std::string id, std::string name, int64_t size = 1) {
  return {std::move(id), std::move(name), false, size};
}
inline gdriveEntry Folder(std::string id, std::string name) {
  return {std::move(id), std::move(name), true, 0};
}

}  // namespace moxel::resolver
