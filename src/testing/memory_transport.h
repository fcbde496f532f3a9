// A transport that hands every request to a simulated Nextcloud in this
// process instead of sending it: no sockets and no waits of its own, so the
// code above the transport can be tested in milliseconds. Routes override
// the simulation for chosen paths, every request is recorded, a switch makes
// the server unreachable, and a hold keeps one request waiting until the
// test lets it go, to set up races. All operations are safe from any thread.
//
// The test helpers of src/testing live in namespaces named after what they
// are (fake, testing_process, testing_env), not after their folder: ::testing
// belongs to GoogleTest, and names of ours in it could clash with its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/transport.h"
#include "testing/fake_nextcloud.h"

namespace fake {

class MemoryTransport : public net::Transport {
 public:
  // The address that the constructor gives the simulation
  // (Nextcloud::setURL; set another after it where a test needs one). A
  // reserved name: nothing could reach it, were a request to leave.
  static constexpr const char* kDefaultURL = "https://cloud.test";

  // sim must outlive the transport.
  explicit MemoryTransport(Nextcloud& sim);
  MemoryTransport(const MemoryTransport&) = delete;
  MemoryTransport& operator=(const MemoryTransport&) = delete;

  // One exchange, as a server would see it: method, path and query of the
  // URL, the header lines with their names in lower case (Content-Type from
  // the request's ContentType), the body, and the Basic sign-in decoded
  // into the request's auth fields. The answer carries the reply's status,
  // body and headers (names in lower case, Content-Type among them).
  // Redirects are not followed. Errors as the network's: "parse %q: %s" for
  // a URL that cannot be parsed, and a NetworkError "METHOD "URL": DETAIL"
  // when no answer comes: the server is unreachable, or ctx ended first
  // (during a hold, a reply's delay or a hanging reply), in which case it
  // wraps ctx.err() and is a time-out for a passed deadline.
  base::Result<net::Response> exchange(const base::Context& ctx, const net::Request& request) override;

  // Answers method ("*" for any) on path (without the query) with h
  // instead of the simulation, as Server::route does. h runs without any
  // lock of the transport's and may call the simulation.
  void route(const std::string& method, const std::string& path, Handler h);
  void route(const std::string& method, const std::string& path, Reply fixed);
  void unroute(const std::string& method, const std::string& path);

  // The requests so far, in order of arrival, or those to path.
  std::vector<Request> requests() const;
  std::vector<Request> requestsTo(const std::string& path) const;
  void clearRequests();
  // Waits until at least n requests to path (empty: to any path) have
  // arrived since the last clearRequests(); false if timeout passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout, const std::string& path = "") const;

  // While on, every exchange fails as an unreachable server does, after
  // being recorded.
  void setUnreachable(bool on);

  // Keeps one request waiting before it is served.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    // Releases the request, so that a test that ends early leaves nothing
    // waiting.
    ~Hold();

    // Waits until the held request has arrived (it is recorded by then);
    // false if timeout passed first.
    bool arrived(std::chrono::milliseconds timeout) const;
    // Lets the request go on: it is served as the server stands now.
    void release() const;

   private:
    friend class MemoryTransport;
    struct State;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Holds the next request to method ("*" for any) and path that arrives
  // from now on, until the Hold is released or the request's context ends.
  // Later requests to the path go on as usual.
  Hold holdNext(const std::string& method, const std::string& path);

 private:
  struct Waiting {
    std::string method;
    std::string path;
    std::shared_ptr<Hold::State> hold;
  };

  Nextcloud& sim_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;  // a request was recorded
  // Guarded by mu_.
  std::vector<Request> requests_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Waiting> holds_;  // not yet taken by a request
  bool unreachable_ = false;
};

}  // namespace fake
