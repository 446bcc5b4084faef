// A catalogue searcher whose answers a test scripts per title: candidates (with the incomplete
// flag) or an error, gates that hold searches until released, and a log of every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sources/registry.h"
#include "sources/source.h"

namespace moxel::testing {

class FakeSource final : public sources::Source {
 public:
  explicit FakeSource(std::string name = "fake");

  // What a search for the title finds. A candidate without Console gets the searched key.
  void SetCandidates(const std::string& title, std::vector<sources::Candidate> candidates,
                     bool incomplete = false);
  void SetError(const std::string& title, Error err);
  // Only these category keys are supported; none set: every key.
  void SetSupported(std::set<std::string> consoles);

  // Searches for the title ("" for every title) wait until released or until their context
  // ends, which they then answer with the context's error.
  void Hold(const std::string& title = "");
  void Release(const std::string& title = "");
  // Waits until `count` searches are being held; false when `limit` passed first.
  bool WaitForHeld(int count, std::chrono::milliseconds limit = std::chrono::seconds(60));
  int Held() const;

  // Every search as "<title>|<console>", in the order they began.
  std::vector<std::string> Calls() const;
  // Whether the last search's context had a deadline.
  bool LastHadDeadline() const;

  std::string Name() const override { return name_; }
  Result<sources::Found> Search(const Context& ctx, const std::string& title,
                                const std::string& console) override;
  bool Supports(std::string_view console) const override;

  // A factory of registries holding this searcher alone, with the real "only" rule.
  sources::RegistryFactory Factory(sources::RegistryOptions options = {});

 private:
  bool HeldLocked(const std::string& title) const;

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, sources::Found> found_;  // guarded by mu_
  std::map<std::string, Error> errors_;          // guarded by mu_
  std::set<std::string> supported_;              // guarded by mu_
  std::set<std::string> holds_;                  // guarded by mu_
  int held_ = 0;                                 // guarded by mu_
  std::vector<std::string> calls_;               // guarded by mu_
  bool last_deadline_ = false;                   // guarded by mu_
};

}  // namespace moxel::testing
