#include "queue/share_sender.h"

#include <algorithm>

namespace moxel::queue {

ShareSender::ShareSender(Send send) : send_(std::move(send)) {
  thread_ = std::thread([this] { Loop(); });
}

ShareSender::~ShareSender() { Close(); }

void ShareSender::Submit(int64_t id) {
  std::lock_guard lock(mu_);
  if (closed_ || sending_ == id || std::find(queue_.begin(), queue_.end(), id) != queue_.end()) {
    return;
  }
  queue_.push_back(id);
  cv_.notify_all();
}

void ShareSender::Start(const Context& run_ctx, std::chrono::milliseconds first,
                        std::chrono::milliseconds every, List list) {
  std::lock_guard lock(mu_);
  if (closed_ || started_) return;
  started_ = true;
  every_ = every;
  list_ = std::move(list);
  retry_at_ = std::chrono::steady_clock::now() + first;
  // The run context ending (shutdown) interrupts the running send as Close does.
  run_link_ = run_ctx.OnCancel([this] { ctx_.Cancel(); });
  cv_.notify_all();
}

void ShareSender::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_ && !thread_.joinable()) return;
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  run_link_ = Context::Registration();
}

void ShareSender::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || (queue_.empty() && !sending_); });
}

void ShareSender::Loop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    const auto now = std::chrono::steady_clock::now();
    if (retry_at_ && now >= *retry_at_ && queue_.empty()) {
      retry_at_.reset();
      List list = list_;
      const Context ctx = ctx_;
      lock.unlock();
      for (int64_t id : list()) {
        if (ctx.Done()) break;
        {
          std::lock_guard inner(mu_);
          if (closed_) break;
          sending_ = id;
        }
        send_(ctx, id);
        std::lock_guard inner(mu_);
        sending_.reset();
      }
      lock.lock();
      if (!ctx.Done()) retry_at_ = std::chrono::steady_clock::now() + every_;
      cv_.notify_all();
      continue;
    }
    if (!queue_.empty()) {
      const int64_t id = queue_.front();
      queue_.pop_front();
      sending_ = id;
      const Context ctx = ctx_;
      lock.unlock();
      send_(ctx, id);
      lock.lock();
      sending_.reset();
      cv_.notify_all();
      continue;
    }
    if (retry_at_) {
      cv_.wait_until(lock, *retry_at_);
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace moxel::queue
