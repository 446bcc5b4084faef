// Cancellation token with an optional deadline and a parent. Cancelling a parent
// cancels every child; a child never cancels its parent. Copies share one state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace moxel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Unregisters its callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<void> owner_;
    void (*unregister_)(const std::shared_ptr<void>&, unsigned long) = nullptr;
    unsigned long id_ = 0;
  };

  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  // Cancels this context and all its children.
  void Cancel() const;
  // True once cancelled (here or in a parent) or past the deadline.
  bool Done() const;
  // Ok while not done; else "context canceled" (kCancelled) or
  // "context deadline exceeded" (kDeadlineExceeded).
  Status Err() const;
  // Waits for the duration. True when it ran out in full, false as soon as the
  // context is cancelled or its deadline passes.
  bool WaitFor(Clock::duration d) const;
  // The effective deadline, when there is one.
  std::optional<Clock::time_point> Deadline() const;
  // Runs `fn` once when the context is cancelled (explicitly or through a
  // parent); at once when it already is. A passed deadline alone does not call it.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace moxel
