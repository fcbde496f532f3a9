#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace detail {

// Where a context's deadline waits in the timer: its time and a number that
// tells contexts with the same time apart.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

void removeFromTimer(const TimerKey& key);

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  // A context that nobody holds any more takes its deadline out of the timer.
  ~ContextState() {
    if (timerKey_) removeFromTimer(*timerKey_);
  }

  EndCause cause() {
    std::lock_guard l(mu_);
    return cause_;
  }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Ends the context with cause unless it already ended; runs the callbacks.
  // An ended context no longer needs its deadline in the timer nor its
  // parent's callback: both go at once, so that a request's contexts hold
  // nothing once it has answered, however long their time limits were.
  void end(EndCause cause) {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::optional<TimerKey> timerKey;
    Subscription parentLink;
    {
      std::lock_guard l(mu_);
      if (cause_ != EndCause::none) return;
      cause_ = cause;
      callbacks.swap(callbacks_);
      timerKey.swap(timerKey_);
      parentLink = std::move(parentLink_);
      firing_ = true;
      firingThread_ = std::this_thread::get_id();
    }
    if (timerKey) removeFromTimer(*timerKey);
    // Outside the lock: the parent may be firing this state's callback.
    parentLink.reset();
    for (auto& [id, fn] : callbacks) fn();
    {
      std::lock_guard l(mu_);
      firing_ = false;
    }
    firedCv_.notify_all();
  }

  // Records where the deadline waits in the timer; a context that has
  // already ended takes it out again.
  void setTimerKey(const TimerKey& key) {
    {
      std::lock_guard l(mu_);
      if (cause_ == EndCause::none) {
        timerKey_ = key;
        return;
      }
    }
    removeFromTimer(key);
  }

  // Registers fn; returns 0 (and runs nothing) when already ended.
  std::uint64_t subscribe(std::function<void()>& fn) {
    std::lock_guard l(mu_);
    if (cause_ != EndCause::none) return 0;
    const std::uint64_t id = ++lastId_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::unique_lock l(mu_);
    if (callbacks_.erase(id) > 0) return;
    firedCv_.wait(l, [&] { return !firing_ || firingThread_ == std::this_thread::get_id(); });
  }

  // Keeps the parent's subscription until this context ends or goes.
  void setParentLink(Subscription link) {
    {
      std::lock_guard l(mu_);
      if (cause_ == EndCause::none) {
        parentLink_ = std::move(link);
        return;
      }
    }
    link.reset();  // ended already; outside the lock, as in end
  }

 private:
  const std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable firedCv_;
  EndCause cause_ = EndCause::none;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t lastId_ = 0;
  bool firing_ = false;
  std::thread::id firingThread_;
  std::optional<TimerKey> timerKey_;  // while the deadline waits in the timer
  Subscription parentLink_;           // while the context is live
};

namespace {

// One thread for all deadlines. With no deadline waiting it sleeps until one
// comes: an idle process has no thread that wakes up.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // The state is never destroyed: a context that goes during the process's
    // end, after the thread has stopped, still finds it to take its deadline
    // out. The thread is stopped and joined among the static destructors,
    // once main has returned and with it every owner of a thread that could
    // be waiting for a deadline.
    static DeadlineTimer* timer = new DeadlineTimer();
    static const Stopper stopper{*timer};
    return *timer;
  }

  // Wakes the thread only for a deadline that comes before the time it
  // waits for: for a later one it is already waiting long enough. Requests
  // that start together with the same time limit then cost the thread no
  // wake-up each.
  TimerKey add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    bool wake = false;
    TimerKey key;
    {
      std::lock_guard l(mu_);
      key = TimerKey(when, ++lastId_);
      queue_.emplace(key, std::move(state));
      wake = when < waitUntil_;
    }
    if (wake) cv_.notify_one();
    return key;
  }

  // Takes a deadline out, if it still waits. The thread is woken only when
  // it would otherwise wake for nothing at a time long before the next
  // deadline (or with none left): a stream of requests that each end
  // before their limit costs it no wake-up each, and once they are over it
  // sleeps until the next deadline that still counts.
  void remove(const TimerKey& key) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      if (queue_.erase(key) == 0) return;
      // Only a thread that sleeps until a set time can wake for nothing.
      if (waitUntil_ == Clock::time_point::min() || waitUntil_ == Clock::time_point::max()) return;
      wake = queue_.empty() || queue_.begin()->first.first > waitUntil_ + kEarlyWake;
    }
    if (wake) cv_.notify_one();
  }

  std::size_t size() {
    std::lock_guard l(mu_);
    return queue_.size();
  }

 private:
  // A wake-up this much before the next deadline is left as it is.
  static constexpr std::chrono::seconds kEarlyWake{1};

  // Stops the thread and joins it, from an exit handler. A flag under mu_
  // rather than a stop token: on Windows the C runtime holds its exit lock
  // while the handlers run, and MinGW's libstdc++ 12 makes the stop token's
  // semaphore wait through a static that it creates on first use and
  // registers for the process's end, which needs that lock. The .exe hung
  // so at exit under Wine, the timer thread in that registration and the
  // main thread waiting for the static.
  struct Stopper {
    DeadlineTimer& timer;
    ~Stopper() {
      {
        std::lock_guard l(timer.mu_);
        timer.stopping_ = true;
      }
      timer.cv_.notify_all();
      timer.thread_.join();
    }
  };

  DeadlineTimer() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        waitUntil_ = Clock::time_point::max();
        cv_.wait(l);
        continue;
      }
      const Clock::time_point when = queue_.begin()->first.first;
      if (Clock::now() < when) {
        waitUntil_ = when;
        cv_.wait_until(l, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      waitUntil_ = Clock::time_point::min();  // busy: nothing to wake it for
      l.unlock();
      if (auto state = weak.lock()) state->end(EndCause::deadline);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> queue_;
  std::uint64_t lastId_ = 0;
  // The time the thread sleeps until; max() while it waits for a deadline
  // to come, min() while it is not waiting.
  Clock::time_point waitUntil_ = Clock::time_point::min();
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace

void removeFromTimer(const TimerKey& key) { DeadlineTimer::instance().remove(key); }

}  // namespace detail

using detail::ContextState;

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->unsubscribe(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::background() { return Context(nullptr); }

EndCause Context::cause() const {
  if (!s_) return EndCause::none;
  const EndCause c = s_->cause();
  if (c != EndCause::none) return c;
  // The timer thread may not have run yet; a passed deadline counts at once.
  if (s_->deadline() && Clock::now() >= *s_->deadline()) {
    s_->end(EndCause::deadline);
    return s_->cause();
  }
  return EndCause::none;
}

Error Context::err() const {
  switch (cause()) {
    case EndCause::canceled: return errCanceled;
    case EndCause::deadline: return errDeadlineExceeded;
    case EndCause::none: break;
  }
  return Error();
}

std::optional<Clock::time_point> Context::deadline() const {
  return s_ ? s_->deadline() : std::nullopt;
}

Subscription Context::onEnd(std::function<void()> fn) const {
  if (!s_) return Subscription();
  if (cause() != EndCause::none) {
    fn();
    return Subscription();
  }
  const std::uint64_t id = s_->subscribe(fn);
  if (id == 0) {
    fn();  // ended in between; subscribe left fn untouched
    return Subscription();
  }
  return Subscription(s_, id);
}

namespace {

// Blocks until ctx ends or, when given, until the time passes; true when the
// context ended.
bool waitForEnd(const Context& ctx, std::optional<Clock::time_point> until) {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  Subscription sub = ctx.onEnd([&] {
    {
      std::lock_guard l(m);
      ended = true;
    }
    cv.notify_all();
  });
  std::unique_lock l(m);
  if (!until) {
    cv.wait(l, [&] { return ended; });
    return true;
  }
  cv.wait_until(l, *until, [&] { return ended; });
  if (ended) return true;
  l.unlock();
  return ctx.done();
}

}  // namespace

bool Context::sleepUntil(Clock::time_point t) const { return waitForEnd(*this, t); }

bool Context::sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

void Context::wait() const { waitForEnd(*this, std::nullopt); }

void CancelFunc::operator()() const {
  if (s_) s_->end(EndCause::canceled);
}

struct ContextAccess {
  static Derived derive(const Context& parent, std::optional<Clock::time_point> deadline) {
    std::optional<Clock::time_point> effective = deadline;
    if (auto pd = parent.deadline(); pd && (!effective || *pd < *effective)) effective = pd;
    auto state = std::make_shared<ContextState>(effective);
    // The child ends with its parent, for the parent's reason. The callback
    // holds the parent weakly: a strong reference would keep the parent
    // alive from inside its own callback list.
    std::weak_ptr<ContextState> weak = state;
    std::weak_ptr<ContextState> weakParent = parent.s_;
    state->setParentLink(parent.onEnd([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (s) s->end(p ? p->cause() : EndCause::canceled);
    }));
    // A deadline inherited from the parent fires through the parent.
    if (deadline && effective == deadline) state->setTimerKey(detail::DeadlineTimer::instance().add(*effective, weak));
    return Derived{Context(state), CancelFunc(state)};
  }
};

Derived withDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextAccess::derive(parent, deadline);
}

Derived withTimeout(const Context& parent, Clock::duration limit) {
  return withDeadline(parent, Clock::now() + limit);
}

Derived withCancel(const Context& parent) { return ContextAccess::derive(parent, std::nullopt); }

// Contexts carry no values, so nothing of parent is kept.
Context detached(const Context&) { return Context::background(); }

std::size_t waitingDeadlines() { return detail::DeadlineTimer::instance().size(); }

Ticker::Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::wait(const Context& ctx) {
  const auto now = Clock::now();
  if (now >= next_) {
    // One tick is pending; later missed ticks are dropped.
    const auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
    return !ctx.done();
  }
  if (ctx.sleepUntil(next_)) return false;
  next_ += period_;
  return true;
}

}  // namespace base
