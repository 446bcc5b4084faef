/*
 * Answers catalogue searches from tables keyed by title, letting a test decide result and timing.
 * A search logs itself, waits while its title is held, and only then reads the tables, so an
 * answer can still be changed during the hold. One condition variable announces releases,
 * cancellations and newly held searches, which is why waiters check their own condition again
 * after waking.
 */
#include "testing/fake_source.h"

namespace moxel::testing {

FakeSource::FakeSource(std::string name) : name_(std::move(name)) {}

void FakeSource::SetCandidates(const std::string& title, std::vector<sources::Candidate> candidates,
                               bool incomplete) {
  std::lock_guard lock(mu_);
  // Search looks at errors first, so an old one would hide these candidates.
  errors_.erase(title);
  found_[title] = {.candidates = std::move(candidates), .incomplete = incomplete};
}

void FakeSource::SetError(const std::string& title, Error err) {
  std::lock_guard lock(mu_);
  found_.erase(title);
  errors_.insert_or_assign(title, std::move(err));
}

void FakeSource::SetSupported(std::set<std::string> consoles) {
  std::lock_guard lock(mu_);
  supported_ = std::move(consoles);
}

void FakeSource::Hold(const std::string& title) {
  std::lock_guard lock(mu_);
  holds_.insert(title);
}

void FakeSource::Release(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    if (title.empty()) {
      holds_.clear();
    } else {
      // Releasing one title does not lift a hold on "": after Hold("") and Release("a"), searches
      // for "a" still wait.
      holds_.erase(title);
    }
  }
  cv_.notify_all();
}

bool FakeSource::WaitForHeld(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= count; });
}

int FakeSource::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::vector<std::string> FakeSource::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeSource::LastHadDeadline() const {
  std::lock_guard lock(mu_);
  return last_deadline_;
}

// The caller must hold `mu_`, which cannot be locked twice by one thread.
bool FakeSource::HeldLocked(const std::string& title) const {
  return holds_.contains("") || holds_.contains(title);
}

Result<sources::Found> FakeSource::Search(const Context& ctx, const std::string& title,
                                          const std::string& console) {
  // Registered before taking the lock: for a context already cancelled it runs at once.
  auto woken = ctx.OnCancel([this] {
    // Taking the mutex keeps the notification from falling between a search's check of the context
    // and its wait, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  calls_.push_back(title + "|" + console);
  last_deadline_ = ctx.Deadline().has_value();
  if (HeldLocked(title)) {
    ++held_;
    cv_.notify_all();
    while (HeldLocked(title) && !ctx.Done()) {
      if (auto deadline = ctx.Deadline()) {
        // Bounded by the deadline, so the context is looked at again then even if nobody notifies.
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    --held_;
    if (ctx.Done()) {
      lock.unlock();
      return Fail(ctx.Err().error());
    }
  }
  if (auto e = errors_.find(title); e != errors_.end()) return Fail(e->second);
  // A title with nothing scripted succeeds with an empty result.
  sources::Found found;
  if (auto f = found_.find(title); f != found_.end()) found = f->second;
  for (sources::Candidate& c : found.candidates) {
    // Filled in on the copy, so the scripted candidate stays blank and takes the next search's
    // console.
    if (c.Console.empty()) c.Console = console;
  }
  return found;
}

bool FakeSource::Supports(std::string_view console) const {
  std::lock_guard lock(mu_);
  return supported_.empty() || supported_.contains(std::string(console));
}

sources::RegistryFactory FakeSource::Factory(sources::RegistryOptions options) {
  return [this, options](db::DB&, const std::string& only) {
    // The registry holds the searcher without owning it: the test owns the fake.
    std::shared_ptr<sources::Source> self(std::shared_ptr<sources::Source>{}, this);
    return sources::RegistryOf({self}, only, options);
  };
}

}  // namespace moxel::testing
