// A fixed set of owned worker threads over a FIFO of jobs. Used where a piece
// of work fans out (a folder tree, a range of slices) but must never start a
// thread per item nor leave anything running after its caller returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace moxel {

class WorkQueue {
 public:
  using Job = std::function<void(const Context&)>;

  // Starts `workers` threads (at least one). Jobs receive a child of `ctx`
  // that the destructor cancels, so a job blocked in a wait wakes up.
  WorkQueue(const Context& ctx, int workers);
  // Drops queued jobs, cancels the running ones' context and joins.
  ~WorkQueue();

  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues a job; jobs may push further jobs. False once the context has ended
  // or the queue is being destroyed: the job is not run.
  bool Push(Job job);
  // Returns when nothing is queued or running. Once the context ends, queued
  // jobs are dropped, so this then waits only for the running ones.
  void Wait();

 private:
  // Shared with the cancel callback, which may still run while the queue is
  // being destroyed (a parent's cancel calls it outside any lock we hold).
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;  // a job queued, a job finished, or the end
    std::deque<Job> jobs;        // guarded by mu
    int running = 0;             // guarded by mu
    bool closing = false;        // guarded by mu
  };

  void Run();
  // Under the lock: drops the queue once no job may start any more.
  bool EndedLocked();
  void WaitForChange(std::unique_lock<std::mutex>& lock);

  Context ctx_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  Context::Registration on_cancel_;
  std::vector<std::thread> threads_;
};

}  // namespace moxel
