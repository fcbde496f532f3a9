#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace detail {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  EndCause cause() {
    std::lock_guard l(mu_);
    return cause_;
  }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Ends the context with cause unless it already ended; runs the callbacks.
  void end(EndCause cause) {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard l(mu_);
      if (cause_ != EndCause::none) return;
      cause_ = cause;
      callbacks.swap(callbacks_);
      firing_ = true;
      firingThread_ = std::this_thread::get_id();
    }
    for (auto& [id, fn] : callbacks) fn();
    {
      std::lock_guard l(mu_);
      firing_ = false;
    }
    firedCv_.notify_all();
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

  // Keeps the parent's subscription alive as long as this state.
  Subscription parentLink;

 private:
  const std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable firedCv_;
  EndCause cause_ = EndCause::none;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t lastId_ = 0;
  bool firing_ = false;
  std::thread::id firingThread_;
};

namespace {

// One thread for all deadlines. It is never stopped or destroyed, so it can
// outlive everything else at process end without touching freed state.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // intentionally never destroyed
    return *timer;
  }

  // Wakes the thread only for a deadline that comes before all others: for
  // a later one it is already waiting long enough. Requests that start
  // together with the same time limit then cost the thread no wake-up each.
  void add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    bool first = false;
    {
      std::lock_guard l(mu_);
      const auto it = queue_.emplace(when, std::move(state));
      first = it == queue_.begin();
    }
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      const auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      l.unlock();
      if (auto state = weak.lock()) state->end(EndCause::deadline);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

}  // namespace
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
    state->parentLink = parent.onEnd([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (s) s->end(p ? p->cause() : EndCause::canceled);
    });
    // A deadline inherited from the parent fires through the parent.
    if (deadline && effective == deadline) detail::DeadlineTimer::instance().add(*effective, weak);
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
