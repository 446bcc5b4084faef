// A network share in memory for the share sender: records every place sent to, reports progress,
// and can hold an upload at a gate, fail it, or serve a different copy when read back. Its Send
// and Verify have the shapes of the queue's share operations, so a test binds them in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::testing {

class FakeShareOps {
 public:
  using Progress = std::function<void(int64_t done, int64_t total)>;

  // Stores the local file's bytes at `place` (the same place again replaces nothing: it counts
  // as sent); the remote address is address + "/" + place.
  Result<std::string> Send(const Context& ctx, const std::string& address, const std::string& place,
                           const std::filesystem::path& local, Progress progress);
  // The SHA-256 of what the share holds at that address.
  Result<std::string> Verify(const Context& ctx, const std::string& remote);

  // Every Send holds before storing until OpenGate or its context ends (then it fails with the
  // context's error and `Cancelled()` counts it).
  void CloseGate();
  void OpenGate();
  // Sends waiting at the gate right now.
  int Held() const;
  // Sends fail with this error from now on (empty: no failure).
  void FailWith(std::function<Error()> error);
  // Verify reports other bytes for this place.
  void Corrupt(const std::string& place);

  std::vector<std::string> Places() const;           // every place sent to, in order
  std::map<std::string, std::string> Files() const;  // place → bytes
  int Cancelled() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gate_closed_ = false;
  int held_ = 0;
  int cancelled_ = 0;
  std::function<Error()> fail_;
  std::vector<std::string> places_;
  std::map<std::string, std::string> files_;
  std::map<std::string, bool> corrupt_;
  std::string address_;
};

}  // namespace moxel::testing
