/*
 * Worker threads take jobs from the front of one deque, run each with the mutex released, and
 * sleep on a condition variable they share with Wait. Every wake leads back to the top of a loop
 * that checks the end and the deque again, so a spurious wake does no harm.
 */
#include "base/work_queue.h"

namespace moxel {

WorkQueue::WorkQueue(const Context& ctx, int workers) : ctx_(Context::WithCancel(ctx)) {
  // Taking the mutex before notifying closes the gap between a worker's check of the context and
  // its sleep; without it the wake could be lost.
  on_cancel_ = ctx_.OnCancel([s = s_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  if (workers < 1) workers = 1;
  threads_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
}

WorkQueue::~WorkQueue() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(s_->mu);
    s_->closing = true;
    dropped.swap(s_->jobs);
  }
  s_->cv.notify_all();
  ctx_.Cancel();
  for (auto& t : threads_) t.join();
}

bool WorkQueue::EndedLocked() {
  if (!s_->closing && !ctx_.Done()) return false;
  s_->jobs.clear();
  return true;
}

void WorkQueue::WaitForChange(std::unique_lock<std::mutex>& lock) {
  // A deadline ends the context without any callback: look again when it passes.
  auto deadline = ctx_.Deadline();
  if (deadline && !ctx_.Done()) {
    s_->cv.wait_until(lock, *deadline);
  } else {
    s_->cv.wait(lock);
  }
}

bool WorkQueue::Push(Job job) {
  {
    std::lock_guard lock(s_->mu);
    if (EndedLocked()) return false;
    s_->jobs.push_back(std::move(job));
  }
  s_->cv.notify_one();
  return true;
}

void WorkQueue::Wait() {
  std::unique_lock lock(s_->mu);
  for (;;) {
    EndedLocked();
    if (s_->jobs.empty() && s_->running == 0) return;
    WaitForChange(lock);
  }
}

void WorkQueue::Run() {
  std::unique_lock lock(s_->mu);
  for (;;) {
    EndedLocked();
    if (s_->closing) return;
    if (s_->jobs.empty()) {
      WaitForChange(lock);
      continue;
    }
    Job job = std::move(s_->jobs.front());
    s_->jobs.pop_front();
    // Counted before the lock is released, or Wait could find the deque empty with a job about to
    // start and return.
    ++s_->running;
    lock.unlock();
    job(ctx_);
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
    --s_->running;
    if (s_->jobs.empty() && s_->running == 0) s_->cv.notify_all();
  }
}

}  // namespace moxel
