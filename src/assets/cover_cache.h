// The cover cache for browsing: one PNG per (system, game name), kept for good; a miss remembered
// for 7 days; at most 6 lookups at once and one per cover. CoverFor and its helpers are members
// of Fetcher (fetcher.h); this header holds what they share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::assets {

inline constexpr ErrorKind kNoCover{"sem capa"};
// "sem capa": no cover exists for the pair.
Error ErrNoCover();

// SHA-1 of the system key, one zero byte and the lower-cased name, as 40 lower-case hex digits.
std::string CoverKey(std::string_view system, std::string_view name);

// A repository's image names, loaded once for every caller.
struct CoverIndexEntry {
  std::mutex mu;  // held by the one load; later callers wait on it
  bool loaded = false;
  std::vector<std::string> names;
  std::optional<Error> err;
};

// The lookup slots, the per-cover locks and the repository indexes. The program has one
// (ProcessCoverShared); tests make their own.
class CoverShared {
 public:
  explicit CoverShared(int slots = 6) : free_(slots) {}

  // A lookup slot; false when `ctx` ended first.
  bool AcquireSlot(const Context& ctx);
  void ReleaseSlot();

  // The lock of one cover key, made on first use and removed when its last holder lets go.
  class KeyLock {
   public:
    KeyLock(CoverShared& shared, std::string key);
    ~KeyLock();
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

   private:
    CoverShared& shared_;
    std::string key_;
    std::shared_ptr<std::mutex> mu_;
  };
  size_t KeyLocks();

  // The entry of a repository, put in when absent.
  std::shared_ptr<CoverIndexEntry> Index(const std::string& repo);
  // Drops a failed entry, unless another has replaced it meanwhile.
  void DropIndex(const std::string& repo, const std::shared_ptr<CoverIndexEntry>& entry);

 private:
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  int free_;  // guarded by slots_mu_

  std::mutex locks_mu_;
  struct Held {
    std::shared_ptr<std::mutex> mu;
    int holders = 0;
  };
  std::map<std::string, Held> locks_;  // guarded by locks_mu_

  std::mutex index_mu_;
  std::map<std::string, std::shared_ptr<CoverIndexEntry>> indexes_;  // guarded by index_mu_
};

std::shared_ptr<CoverShared> ProcessCoverShared();

}  // namespace moxel::assets
