// Contexts: a cancellation signal with an optional deadline, like Go's.
// A context made from another ends when that one ends, when its own deadline
// passes or when its cancel function is called, and remembers why it ended.
// Context, CancelFunc and Subscription are cheap handles; all operations are
// safe from any thread. Deadlines fire from one process-wide timer thread that
// is started on first use and stopped and joined when the process ends
// normally, after main has returned; a context that ends or goes takes its
// deadline out of the timer at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

enum class EndCause { none, canceled, deadline };

// The error of a context that was cancelled.
inline const Error errCanceled = newError("context canceled");
// The time-limit error: the context's deadline passed.
inline const Error errDeadlineExceeded = newError("context deadline exceeded");

namespace detail {
class ContextState;
}

// Unregisters an onEnd callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to return.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::ContextState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // Never ends, has no deadline.
  static Context background();

  // none while live; else the first cause that ended it.
  EndCause cause() const;
  bool done() const { return cause() != EndCause::none; }
  // errCanceled, errDeadlineExceeded, or empty while live.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends (forever for background()).
  void wait() const;
  // Sleeps for d or until the context ends; true when the context ended.
  bool sleepFor(Clock::duration d) const;
  // Sleeps until t or until the context ends; true when the context ended.
  bool sleepUntil(Clock::time_point t) const;

  // Runs fn once when the context ends, on the thread that ends it (the
  // cancelling thread or the timer thread), or at once on this thread if it
  // has already ended. fn must be quick and must not block.
  Subscription onEnd(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;  // null for background
};

// Ends its context; copyable, idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::ContextState> s_;
};

struct Derived {
  Context ctx;
  CancelFunc cancel;
};

Derived withCancel(const Context& parent);
Derived withDeadline(const Context& parent, Clock::time_point deadline);
Derived withTimeout(const Context& parent, Clock::duration limit);

// A context for clean-up that must still run after the caller has given up:
// it takes nothing of parent's end, neither its cancellation nor its
// deadline, and never ends by itself. Give it a limit of its own:
//   auto [cleanupCtx, cancel] = withTimeout(detached(ctx), 15s);
Context detached(const Context& parent);

// The number of deadlines the timer thread waits for, one for each context
// with a deadline of its own that has neither ended nor gone. For tests.
std::size_t waitingDeadlines();

// A periodic ticker for "ticker or context" waits. Ticks that fall due while
// the owner is busy are not made up one by one: at most one is pending.
class Ticker {
 public:
  explicit Ticker(Clock::duration period);
  // Waits for the next tick; false when ctx ended first.
  bool wait(const Context& ctx);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Runs a function when the scope ends (like Go's defer).
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { f_(); }

 private:
  F f_;
};

}  // namespace base
