// The one sender of share deliveries: an owned thread working through a FIFO of download ids, one
// at a time, and running the retry pass on the same thread. A download already queued or being
// sent is not queued again, so no caller ever waits on another's upload.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"

namespace moxel::queue {

class ShareSender {
 public:
  using Send = std::function<void(const Context& ctx, int64_t id)>;
  using List = std::function<std::vector<int64_t>()>;

  // Sends run under a context that Close cancels (and, once started, the run context too).
  explicit ShareSender(Send send);
  ~ShareSender();
  ShareSender(const ShareSender&) = delete;
  ShareSender& operator=(const ShareSender&) = delete;

  // Returns at once; does nothing when the id is queued, being sent, or the sender is closed.
  void Submit(int64_t id);
  // The retry pass: `first` after this call, then `every` after the end of each pass, sending
  // every id `list` gives in turn. Later sends run under `run_ctx`. Only the first call counts.
  void Start(const Context& run_ctx, std::chrono::milliseconds first,
             std::chrono::milliseconds every, List list);
  // Drops queued ids, cancels the running send and joins. Idempotent.
  void Close();
  // Until nothing is queued or being sent (tests).
  void WaitIdle();

 private:
  void Loop();

  const Send send_;
  const Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;                                      // guarded by mu_
  std::optional<int64_t> sending_;                                 // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
  bool started_ = false;                                           // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> retry_at_;  // guarded by mu_
  std::chrono::milliseconds every_{0};                             // guarded by mu_
  List list_;                                                      // guarded by mu_
  Context::Registration run_link_;                                 // guarded by mu_
  std::thread thread_;
};

}  // namespace moxel::queue
