/*
 * Answers network requests in process, using registered handlers or a simulated server in place of
 * a connection. An exchange converts the request, logs it, may pause on a matching hold, gets a
 * reply from a route or the simulator, and converts that reply back. One mutex, mu_, guards the
 * log, routes, holds and reachability flag, while each hold has its own lock for its two flags. A
 * hold or route must be registered before the request it is meant to affect is sent.
 */
#include "testing/memory_transport.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "net/errors.h"
#include "net/url.h"

namespace fake {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool matches(const std::string& pattern, const std::string& method) { return pattern == "*" || pattern == method; }

}  // namespace

// One condition variable signals both flags, so wakeups use notify_all and each waiter rechecks
// its own flag.
struct MemoryTransport::Hold::State {
  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu.
  bool arrived = false;
  bool released = false;
};

// Releasing on destruction keeps a paused exchange from waiting for a handle that is gone.
MemoryTransport::Hold::~Hold() {
  if (state_) release();
}

// Returns false on timeout. The flag is never reset, so this stays true after release.
bool MemoryTransport::Hold::arrived(std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->changed.wait_for(l, timeout, [this] { return state_->arrived; });
}

void MemoryTransport::Hold::release() const {
  {
    std::lock_guard l(state_->mu);
    state_->released = true;
  }
  state_->changed.notify_all();
}

MemoryTransport::MemoryTransport(Nextcloud& sim) : sim_(sim) { sim_.setURL(kDefaultURL); }

base::Result<net::Response> MemoryTransport::exchange(const base::Context& ctx, const net::Request& request) {
  // The error is marked as a timeout only when the cause is an exceeded deadline, so cancellation
  // stays distinguishable.
  const auto noAnswer = [&request](const std::string& detail, const base::Error& cause) {
    return net::newNetworkError(base::sprintf("%s %q: %s", request.Method, request.URL, detail),
                                cause == base::errDeadlineExceeded, cause);
  };
  const auto ended = [&] { return noAnswer(ctx.err().text(), ctx.err()); };

  base::Result<net::URL> url = net::URL::parse(request.URL);
  if (!url.ok()) return url.error();
  Request in;
  in.method = request.Method;
  in.path = url->part(net::URL::Part::path).value_or("/");
  in.query = url->part(net::URL::Part::query).value_or("");
  // Splits at the first colon: "Accept: a:b" gives key "accept" and value "a:b". Lines without a
  // colon are dropped, and a repeated name keeps its last value.
  for (const std::string& line : request.Headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    in.headers[lower(trimBlanks(std::string_view(line).substr(0, colon)))] =
        std::string(trimBlanks(std::string_view(line).substr(colon + 1)));
  }
  if (!request.ContentType.empty()) in.headers["content-type"] = request.ContentType;
  in.body = request.Body.value_or("");
  if (request.Auth) {
    in.hasAuth = true;
    in.authUser = request.Auth->User;
    in.authPassword = request.Auth->Password;
  }
  in.connection = 1;
  in.deadline = ctx.deadline();

  // A context that has already ended returns here, so the request is never logged.
  if (ctx.done()) return ended();
  std::shared_ptr<Hold::State> hold;
  Handler route;
  {
    std::lock_guard l(mu_);
    // Logged before the reachability check, so unreachable attempts count in requests() and
    // waitForRequests().
    requests_.push_back(in);
    arrived_.notify_all();
    if (unreachable_) return noAnswer("no connection to the server", base::Error());
    // The oldest matching hold is taken and removed, so each one pauses a single request.
    const auto held = std::find_if(holds_.begin(), holds_.end(), [&in](const Waiting& w) {
      return matches(w.method, in.method) && w.path == in.path;
    });
    if (held != holds_.end()) {
      hold = held->hold;
      holds_.erase(held);
    }
    // An exact method wins over a "*" route for the same path.
    auto it = routes_.find({in.method, in.path});
    if (it == routes_.end()) it = routes_.find({"*", in.path});
    if (it != routes_.end()) route = it->second;
  }

  if (hold) {
    // Subscribing before locking hold->mu avoids self-deadlock if the callback runs immediately.
    // The callback takes the lock so its notification cannot slip between the waiter's check and
    // its sleep.
    base::Subscription wake = ctx.onEnd([&hold] {
      std::lock_guard l(hold->mu);
      hold->changed.notify_all();
    });
    std::unique_lock l(hold->mu);
    hold->arrived = true;
    hold->changed.notify_all();
    hold->changed.wait(l, [&] { return hold->released || ctx.done(); });
    // If release and context end coincide, release wins and the request proceeds.
    if (!hold->released) return ended();
  }

  // Runs on a copied handler with mu_ unlocked, so a handler can call back into this transport.
  Reply reply = route ? route(in) : sim_.serve(in);
  // The handler or simulator has already run by now, so its side effects remain although the
  // caller gets an error.
  if (reply.hang) {
    ctx.wait();
    return ended();
  }
  if (reply.delay.count() > 0 && ctx.sleepFor(reply.delay)) return ended();

  net::Response out;
  out.Status = reply.status;
  out.Body = std::move(reply.body);
  for (const auto& [name, value] : reply.headers) out.Headers[lower(name)] = value;
  if (!reply.contentType.empty()) out.Headers["content-type"] = reply.contentType;
  return out;
}

void MemoryTransport::route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard l(mu_);
  routes_[{method, path}] = std::move(h);
}

void MemoryTransport::route(const std::string& method, const std::string& path, Reply fixed) {
  route(method, path, [fixed = std::move(fixed)](const Request&) { return fixed; });
}

void MemoryTransport::unroute(const std::string& method, const std::string& path) {
  std::lock_guard l(mu_);
  routes_.erase({method, path});
}

std::vector<Request> MemoryTransport::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<Request> MemoryTransport::requestsTo(const std::string& path) const {
  std::lock_guard l(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void MemoryTransport::clearRequests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

// Counts the whole current log, including requests made before the call; an empty path matches
// every request.
bool MemoryTransport::waitForRequests(std::size_t n, std::chrono::milliseconds timeout,
                                      const std::string& path) const {
  std::unique_lock l(mu_);
  return arrived_.wait_for(l, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&path](const Request& r) {
             return path.empty() || r.path == path;
           })) >= n;
  });
}

void MemoryTransport::setUnreachable(bool on) {
  std::lock_guard l(mu_);
  unreachable_ = on;
}

// The list and the returned handle share one state. If the handle is destroyed early, the entry
// stays queued but already released, so the next match consumes it without pausing.
MemoryTransport::Hold MemoryTransport::holdNext(const std::string& method, const std::string& path) {
  auto state = std::make_shared<Hold::State>();
  std::lock_guard l(mu_);
  holds_.push_back({method, path, state});
  return Hold(std::move(state));
}

}  // namespace fake
