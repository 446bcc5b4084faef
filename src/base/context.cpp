/*
 * Carries cancellation down a tree of shared states. A context owns its state, while a parent
 * holds its children weakly, so a child nobody uses any more can go. Cancelling sets the flag
 * under the mutex, then wakes waiters, runs callbacks and descends into the children with no lock
 * held. Deadlines use no timer: the effective one is settled at creation and compared with the
 * clock on demand.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace moxel {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                                    // guarded by mu
  std::optional<Clock::time_point> deadline;                 // fixed at creation
  std::vector<std::weak_ptr<State>> children;                // guarded by mu
  std::map<unsigned long, std::function<void()>> callbacks;  // guarded by mu
  unsigned long next_id = 1;                                 // guarded by mu

  // The flag and both lists change under one lock, so a second call finds the flag set and no
  // callback runs twice. Swapping the lists out lets callbacks use this same context without
  // blocking on its mutex.
  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    std::map<unsigned long, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->CancelTree();
    }
  }
};

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = deadline;
  // A child can shorten the parent's deadline but not extend it.
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    child->deadline = parent->deadline;
  }
  bool parent_cancelled;
  {
    std::lock_guard lock(parent->mu);
    parent_cancelled = parent->cancelled;
    // Testing the flag and joining the list under one lock leaves no gap: a concurrent cancel
    // either finds the child in the list or is seen here.
    if (!parent_cancelled) {
      // Without this, a long-lived parent would gather an entry for each child it ever had.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  // No lock is needed, as the child is in no list and no other thread can reach it yet.
  if (parent_cancelled) child->cancelled = true;
  return child;
}

void UnregisterCallback(const std::shared_ptr<void>& owner, unsigned long id) {
  auto state = std::static_pointer_cast<Context::State>(owner);
  std::lock_guard lock(state->mu);
  state->callbacks.erase(id);
}

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is withdrawn first, or it would stay registered with no handle to
    // remove it.
    if (auto owner = owner_.lock(); owner && unregister_) unregister_(owner, id_);
    owner_ = std::move(other.owner_);
    unregister_ = other.unregister_;
    id_ = other.id_;
    other.unregister_ = nullptr;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!unregister_) return;
  // After a move construction unregister_ is still set here, but the emptied weak_ptr makes lock()
  // fail, so only the new holder unregisters.
  if (auto owner = owner_.lock()) unregister_(owner, id_);
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  return Context(NewChild(parent.state_, std::nullopt));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(NewChild(parent.state_, deadline));
}

void Context::Cancel() const { state_->CancelTree(); }

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    // Cancellation is tested first and wins over a deadline that has also passed.
    if (state_->cancelled) return Fail(kCancelled, "context canceled");
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Fail(kDeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // With a wait of 1h and a deadline in 10 minutes, the wait ends after 10 minutes and returns
  // false; a tie counts as the deadline.
  bool deadline_first = state_->deadline && *state_->deadline <= until;
  if (deadline_first) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  bool cancelled = state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  return !cancelled && !deadline_first;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      reg.owner_ = state_;
      reg.unregister_ = &UnregisterCallback;
      return reg;
    }
  }
  // Runs outside the lock, so the callback may use this context; the returned registration is
  // empty.
  fn();
  return reg;
}

}  // namespace moxel
