/*
 * Exercises the queue with real threads: nested pushes, the cap on parallel jobs, order on one
 * worker, and the three ways to end, by cancel, by deadline and by the destructor. The cancel and
 * destructor tests park the only worker in a gate, so that the jobs pushed next stay queued.
 * Results are read once Wait or the destructor has returned, when no job can still be changing
 * them.
 */
#include "base/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace moxel {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueueTest, JobsPushingJobsAllRunBeforeWaitReturns) {
  WorkQueue q(Context::Background(), 3);
  std::mutex mu;
  std::set<int> seen;
  // A binary tree of 127 jobs, each pushing its two children.
  std::function<void(int)> job = [&](int n) {
    {
      std::lock_guard lock(mu);
      seen.insert(n);
    }
    // Job 63 pushes 126 and 127, and 64 to 127 are leaves, so each number from 1 to 127 runs once.
    // A parent counts as running while it pushes, so Wait cannot return between the two levels.
    if (n < 64) {
      EXPECT_TRUE(q.Push([&, n](const Context&) { job(2 * n); }));
      EXPECT_TRUE(q.Push([&, n](const Context&) { job(2 * n + 1); }));
    }
  };
  ASSERT_TRUE(q.Push([&](const Context&) { job(1); }));
  q.Wait();
  EXPECT_EQ(seen.size(), 127u);
  EXPECT_EQ(*seen.rbegin(), 127);
}

TEST(WorkQueueTest, NeverRunsMoreThanItsWorkers) {
  WorkQueue q(Context::Background(), 4);
  std::atomic<int> now{0}, peak{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    q.Push([&](const Context&) {
      int n = ++now;
      int p = peak.load();
      // A failed exchange reloads p with the current peak, so the loop ends once the peak has
      // reached n.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(1ms);
      --now;
      ++done;
    });
  }
  q.Wait();
  EXPECT_EQ(done, 40);
  EXPECT_LE(peak, 4);
  EXPECT_GE(peak, 1);
}

TEST(WorkQueueTest, FifoOnOneWorker) {
  WorkQueue q(Context::Background(), 1);
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) q.Push([&, i](const Context&) { order.push_back(i); });
  q.Wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Holds the first job until released, so the test knows what is queued.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkQueueTest, CancelDropsQueuedJobsAndRefusesNewOnes) {
  auto ctx = Context::WithCancel(Context::Background());
  WorkQueue q(ctx, 1);
  Gate gate;
  std::atomic<int> ran{0};
  q.Push([&](const Context&) { gate.Enter(); });
  for (int i = 0; i < 5; ++i) q.Push([&](const Context&) { ++ran; });
  gate.AwaitEntered();
  ctx.Cancel();
  // The one worker is still inside the gate, so it is this Push that meets the ended context and
  // drops the five queued jobs.
  EXPECT_FALSE(q.Push([&](const Context&) { ++ran; }));
  gate.Open();
  q.Wait();
  EXPECT_EQ(ran, 0);
}

TEST(WorkQueueTest, DeadlineEndsTheQueue) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  WorkQueue q(ctx, 2);
  std::atomic<int> ran{0};
  q.Push([&](const Context& c) {
    c.WaitFor(10s);  // wakes at the deadline
    ++ran;
  });
  q.Wait();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(q.Push([&](const Context&) { ++ran; }));
}

TEST(WorkQueueTest, DestructorDropsQueuedJobsAndWakesRunningOnes) {
  std::atomic<int> ran{0};
  std::atomic<bool> woke{false};
  Gate started;
  {
    WorkQueue q(Context::Background(), 1);
    q.Push([&](const Context& c) {
      started.Enter();
      // WaitFor gives false when the destructor's cancel cuts the wait short.
      woke = !c.WaitFor(60s);
    });
    for (int i = 0; i < 3; ++i) q.Push([&](const Context&) { ++ran; });
    started.Open();
    started.AwaitEntered();
  }
  EXPECT_TRUE(woke);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace moxel
