#include "rpc/conn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/thread.h"
#include "base/text.h"

namespace rpc {

base::Error newRPCError(std::int64_t code, std::string message) {
  return base::makeError<RPCError>(code, std::move(message));
}

namespace {

constexpr std::size_t kInitialBuffer = 64 * 1024;
// A line may hold this many bytes before its LF; the buffer keeps one more
// byte so that the LF of the longest allowed line still fits.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
constexpr std::size_t kMaxBuffer = kMaxLine + 1;

constexpr std::int64_t kServerErrorCode = -32000;

// After a line this long has been answered, the memory it took goes back to
// the system. Benchmark row 4 (one "configure" line of 16 MiB): 3.6 MiB
// resident 2 s later, 1.04x idle; with the limit above the line, 3.8 MiB
// (1.08x), as the allocator already gives back large blocks when they are
// freed.
constexpr std::size_t kLargeLine = 1024 * 1024;

// Workers beyond the few that are kept end when they have found nothing to
// do for this long. Benchmark rows 7 and 8: 5 s after a burst (6,000
// "status" after a 3 s pause, or 100,000 "status") the plug-in is back at
// 1.08x and 1.23x its idle RSS, and after 5 s of quiet no thread wakes in
// 20 s; with 10 s, 1.32x and 1.59x, and 5 wake-ups.
constexpr std::chrono::seconds kIdleExit{2};

// When the writer has had nothing to write for this long, the traffic is
// over, the threads of a burst have ended, and the freed memory goes back
// to the system. Benchmark row 7: 5 s after a burst the plug-in is back at
// 1.1-1.2x its idle RSS.
constexpr std::chrono::seconds kQuiet = kIdleExit + std::chrono::seconds(1);

const base::Error errLineTooLong = base::newError("line too long (more than 16777216 bytes)");

// Splits the input into LF-ended lines. The buffer starts small and doubles
// only while a line does not fit, so ordinary traffic stays cheap.
class LineReader {
 public:
  enum class Status { line, end, failed };

  explicit LineReader(Input& in)
      : in_(in), buf_(static_cast<char*>(std::malloc(kInitialBuffer))), size_(kInitialBuffer) {
    if (!buf_) throw std::bad_alloc();
  }

  // On Status::line, line views the next line without its LF and without one
  // CR right before it; the view is valid until the next call. On
  // Status::failed, err holds the cause.
  Status next(std::string_view& line, base::Error& err) {
    for (;;) {
      const char* data = buf_.get();
      const std::size_t from = start_ + scanned_;
      if (const void* lf = std::memchr(data + from, '\n', end_ - from)) {
        const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        line = takeLine(pos, pos + 1);
        return Status::line;
      }
      scanned_ = end_ - start_;
      if (eof_) {
        // A last line without LF still counts; nothing after a final LF does.
        if (end_ == start_) return Status::end;
        line = takeLine(end_, end_);
        return Status::line;
      }
      makeRoom();
      if (end_ == size_) {
        err = errLineTooLong;
        return Status::failed;
      }
      base::Result<std::size_t> n = in_.read(buf_.get() + end_, size_ - end_);
      if (!n.ok()) {
        err = n.error();
        return Status::failed;
      }
      if (*n == 0) {
        eof_ = true;
      } else {
        end_ += std::min(*n, size_ - end_);
      }
    }
  }

  // A buffer grown for a long line shrinks back as soon as what is pending
  // fits the initial size, so that one long line does not keep its memory
  // for the rest of the session. Ends the view of the last line.
  void shrink() {
    if (size_ <= kInitialBuffer || end_ - start_ > kInitialBuffer / 2) return;
    char* small = static_cast<char*>(std::malloc(kInitialBuffer));
    if (small == nullptr) throw std::bad_alloc();
    std::memcpy(small, buf_.get() + start_, end_ - start_);
    buf_.reset(small);
    size_ = kInitialBuffer;
    end_ -= start_;
    start_ = 0;
  }

 private:
  std::string_view takeLine(std::size_t lineEnd, std::size_t next) {
    std::string_view line(buf_.get() + start_, lineEnd - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next;
    scanned_ = 0;
    return line;
  }

  // Moves pending bytes to the front, or grows the buffer when a single line
  // fills all of it. Leaves end_ == size_ only at the size limit.
  void makeRoom() {
    shrink();
    if (start_ > 0 && (end_ == size_ || start_ > size_ / 2)) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == size_ && size_ < kMaxBuffer) {
      // realloc can move large blocks by remapping pages instead of copying.
      const std::size_t size = std::min(size_ * 2, kMaxBuffer);
      char* grown = static_cast<char*>(std::realloc(buf_.get(), size));
      if (grown == nullptr) throw std::bad_alloc();
      static_cast<void>(buf_.release());
      buf_.reset(grown);
      size_ = size;
    }
  }

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  Input& in_;
  std::unique_ptr<char, Free> buf_;
  std::size_t size_;         // of buf_
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
  bool eof_ = false;
};

enum class Member { none, jsonrpc, id, method, params, result, error };

Member memberOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"jsonrpc", Member::jsonrpc}, {"id", Member::id},         {"method", Member::method},
      {"params", Member::params},   {"result", Member::result}, {"error", Member::error},
  };
  for (const auto& [n, m] : kMembers) {
    if (n == name) return m;
  }
  for (const auto& [n, m] : kMembers) {
    if (base::equalFoldASCII(n, name)) return m;
  }
  return Member::none;
}

base::Error readRPCError(const std::string& raw, std::optional<RPCError>& out) {
  base::Result<base::json::Value> v = base::json::parse(raw);
  if (!v.ok()) return v.error();
  if (v->is_null()) {
    out.reset();
    return base::Error();
  }
  std::int64_t code = out ? out->Code : 0;
  std::string text = out ? out->Message : std::string();
  if (base::Error err = base::json::readObject(*v, "RPCError",
                                               {base::json::field("code", code), base::json::field("message", text)})) {
    return err;
  }
  out.emplace(code, std::move(text));
  return base::Error();
}

// Decodes one line as one message. The raw members keep their text exactly
// (compacted), so an id with more digits than any machine number survives.
base::Error decodeMessage(std::string_view line, message& m) {
  base::Result<base::json::RawObject> obj = base::json::splitObject(line, "message");
  if (!obj.ok()) return obj.error();
  for (auto& [name, raw] : obj->members) {
    base::Error err;
    switch (memberOf(name)) {
      case Member::jsonrpc: err = base::json::decodeString(raw, m.JSONRPC, "jsonrpc"); break;
      case Member::method: err = base::json::decodeString(raw, m.Method, "method"); break;
      case Member::id: m.ID.text = std::move(raw); break;
      case Member::params: m.Params.text = std::move(raw); break;
      case Member::result: m.Result.text = std::move(raw); break;
      case Member::error: err = readRPCError(raw, m.Error); break;
      case Member::none: break;
    }
    if (err) return err;
  }
  return base::Error();
}

std::string encodeLine(const message& m) {
  base::json::Writer w;
  w.beginObject();
  w.key("jsonrpc").string(m.JSONRPC);
  if (!m.ID.empty()) w.key("id").raw(m.ID.text);
  if (!m.Method.empty()) w.key("method").string(m.Method);
  if (!m.Params.empty()) w.key("params").raw(m.Params.text);
  if (!m.Result.empty()) w.key("result").raw(m.Result.text);
  if (m.Error) {
    w.key("error").beginObject();
    w.key("code").integer(m.Error->Code);
    w.key("message").string(m.Error->Message);
    w.endObject();
  }
  w.endObject();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

// Runs the requests that do not run on the reading thread. Idle workers take
// the waiting requests in order; a worker that has just finished looks for
// the next request for a moment before it sleeps (up to kMaxLooking at a
// time), so that a stream of short requests costs no wake-up each. When a
// request has waited kWaitForWorker while every worker is busy, a watcher
// starts a new worker for it, so no request waits long behind a slow one and
// there is no limit on requests at once. A reader that is far ahead of the
// workers waits in start until they have taken half of what waits, so that
// requests do not pile up unstarted. After a burst, workers beyond
// kKeptIdle that find nothing to do for kIdleExit end. Only the reading
// thread calls start and waitAll.
class RequestTasks {
 public:
  explicit RequestTasks(std::size_t maxWaiting) : maxWaiting_(std::max<std::size_t>(maxWaiting, 1)) {}
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;
  ~RequestTasks() { waitAll(); }

  void start(std::function<void()> fn) {
    reap();
    std::unique_lock l(mu_);
    if (queue_.size() >= maxWaiting_) {
      // The workers keep taking, and the watcher adds workers while none
      // does, so this ends.
      readerWaits_ = true;
      taken_.wait(l, [this] { return queue_.size() <= maxWaiting_ / 2; });
      readerWaits_ = false;
    }
    queue_.push_back(Waiting{std::move(fn), Clock::now()});
    queued_.store(queue_.size(), std::memory_order_release);
    ++pending_;
    if (!watcher_.joinable()) {
      try {
        watcher_ = std::thread([this] { watch(); });
      } catch (const std::system_error&) {
        // The running workers take the request when one is free.
      }
    } else if (watcherAsleep_) {
      watch_.notify_one();
    }
    const std::size_t spinning = spinning_.load(std::memory_order_acquire);
    if (queue_.size() <= spinning) return;  // a looking worker takes it
    if (idle_ > spinning) {
      work_.notify_one();
      return;
    }
    if (workers_ == 0 && !spawnWorker()) {
      // No thread to be had: answer the request here rather than drop it.
      std::function<void()> task = std::move(queue_.back().task);
      queue_.pop_back();
      queued_.store(queue_.size(), std::memory_order_release);
      runUnlocked(l, std::move(task));
    }
    // Otherwise every worker is busy; the watcher adds workers if they stay so.
  }

  // Waits until every request has answered, then ends and joins all threads.
  void waitAll() {
    std::vector<base::Thread> threads;
    {
      std::unique_lock l(mu_);
      done_.wait(l, [this] { return pending_ == 0; });
      stopping_ = true;
      work_.notify_all();
      watch_.notify_all();
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
    }
    if (watcher_.joinable()) watcher_.join();
    for (base::Thread& t : threads) t.join();
    std::lock_guard l(mu_);
    stopping_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Benchmark row 1 (100,000 "status" pipelined): 1.8-3.1x jq's rate and
  // 2.7-4.7 us CPU per request; with 1 ms the watcher adds workers during a
  // plain stream of quick requests, 0.51-0.58x jq and 12-19 us. Row 5
  // (1,000 "room.create" held 100 ms): 1.1-1.7x the client's time, median
  // 1.44x; with 20 ms 1.5-1.9x, median 1.60x.
  static constexpr std::chrono::milliseconds kWaitForWorker{5};
  // These three save the wake-ups of a stream of short requests. Rows 1
  // and 5 do not tell them apart from their run-to-run spread on the 2-core
  // build machine: row 1 gave 1.7-2.4x jq with no looking (0 us),
  // 1.7-2.2x with every idle worker looking, 2.1-2.4x with the watcher
  // asleep at once (0 s), against 1.8-3.1x as set.
  static constexpr std::chrono::microseconds kLookBeforeSleep{50};
  static constexpr std::size_t kMaxLooking = 2;
  static constexpr std::chrono::seconds kWatchAfterTraffic{1};
  // Kept so that the next burst finds its workers. The benchmark shows only
  // the cost: row 8, 6 threads at rest against 4 with none kept; row 7,
  // 4.3 MiB against 3.9 MiB 5 s after 100,000 "status"; row 1 the same
  // (2.1x jq).
  static constexpr std::size_t kKeptIdle = 4;
  // A worker runs one request at a time, whose deepest use of the stack in
  // the end-to-end tests, TLS handshakes included, was 14 KiB. Benchmark row
  // 5 (1,000 "room.create" at once, a worker each), ten rounds alternating
  // with the 8 MiB default: median 1.178 s against 1.255 s, and 0.91 s of
  // CPU against 1.03 s; making the thousand workers took 147-259 ms against
  // 244-297 ms. Smaller stacks measured no faster alone (256 KiB).
  static constexpr std::size_t kWorkerStack = 512 * 1024;

  struct Waiting {
    std::function<void()> task;
    Clock::time_point since;
  };

  // Starts a worker that counts as idle from now on. Called with mu_ held.
  bool spawnWorker() {
    const std::uint64_t id = nextId_++;
    try {
      threads_.emplace(id, base::Thread([this, id] { work(id); }, kWorkerStack));
    } catch (const std::system_error&) {
      return false;
    }
    ++idle_;
    ++workers_;
    return true;
  }

  // Runs a request without the lock and counts it as done. The caller holds
  // l and gets it back.
  void runUnlocked(std::unique_lock<std::mutex>& l, std::function<void()> task) {
    l.unlock();
    task();
    task = nullptr;  // the request's captures go before it counts as done
    l.lock();
    if (--pending_ == 0) done_.notify_all();
  }

  // Watches the queue for kLookBeforeSleep without the lock, or until a
  // request comes. The caller holds l and gets it back.
  void lookForWork(std::unique_lock<std::mutex>& l) {
    spinning_.fetch_add(1, std::memory_order_acq_rel);
    l.unlock();
    const Clock::time_point until = Clock::now() + kLookBeforeSleep;
    for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
      if (i % 64 == 0 && Clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    l.lock();
  }

  void work(std::uint64_t id) {
    std::unique_lock l(mu_);
    // A worker that has had a request waits kIdleExit for the next; one that
    // is kept after that sleeps until a request comes, so an idle channel
    // has no thread that wakes up.
    bool kept = false;
    for (;;) {
      // Counted as idle here: by spawnWorker on the first round, below after.
      // A few looking workers take a stream of requests as well as many; the
      // rest of a burst's workers go to sleep at once.
      if (queue_.empty() && !stopping_ && spinning_.load(std::memory_order_acquire) < kMaxLooking) lookForWork(l);
      const auto ready = [this] { return !queue_.empty() || stopping_; };
      bool woken = true;
      if (kept) {
        work_.wait(l, ready);
      } else {
        woken = work_.wait_for(l, kIdleExit, ready);
      }
      if (queue_.empty()) {
        if (stopping_ || (!woken && idle_ > kKeptIdle)) break;
        if (!woken) kept = true;
        continue;
      }
      --idle_;
      std::function<void()> task = std::move(queue_.front().task);
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      if (readerWaits_ && queue_.size() <= maxWaiting_ / 2) taken_.notify_one();
      lastTake_ = Clock::now();
      runUnlocked(l, std::move(task));
      ++idle_;
      kept = false;
    }
    --idle_;
    --workers_;
    // Joined by the watcher, so that the thread's stack goes now rather
    // than at the next request.
    finished_.push_back(id);
    if (watcherAsleep_) watch_.notify_one();
  }

  // Sees that requests do not wait behind slow ones. While workers keep
  // taking requests, a queue is only a burst being worked off. When requests
  // wait and none has been taken for kWaitForWorker, every worker is held up,
  // and the pool doubles, until each waiting request has a worker.
  void watch() {
    std::unique_lock l(mu_);
    Clock::time_point lastSeen = Clock::now();  // when a request last waited
    while (!stopping_) {
      if (!finished_.empty()) {
        std::vector<base::Thread> ended = takeEnded();
        l.unlock();
        for (base::Thread& t : ended) t.join();
        l.lock();
        continue;
      }
      if (queue_.empty()) {
        // During traffic the watcher looks in at short intervals, so that
        // starting a request need not wake it; after a quiet spell it sleeps
        // until the next request.
        if (Clock::now() - lastSeen < kWatchAfterTraffic) {
          watch_.wait_for(l, kWaitForWorker);
        } else {
          watcherAsleep_ = true;
          watch_.wait(l);
          watcherAsleep_ = false;
        }
        continue;
      }
      lastSeen = Clock::now();
      const Clock::time_point due = std::max(queue_.front().since, lastTake_) + kWaitForWorker;
      if (Clock::now() < due) {
        watch_.wait_until(l, due);
        continue;
      }
      if (idle_ >= queue_.size()) {
        work_.notify_all();
      } else {
        // As many new workers as are running, up to one per waiting request:
        // a burst of slow requests soon has a worker each, while a worker
        // that was merely kept off the processor adds few threads.
        for (std::size_t n = std::min(queue_.size() - idle_, std::max<std::size_t>(workers_, 1)); n > 0; --n) {
          if (!spawnWorker()) break;
        }
      }
      // The woken and new workers get their moment before the next look.
      watch_.wait_for(l, kWaitForWorker);
    }
  }

  // The threads of the workers that have ended, to be joined. Called with
  // mu_ held.
  std::vector<base::Thread> takeEnded() {
    std::vector<base::Thread> ended;
    for (std::uint64_t id : finished_) {
      auto it = threads_.find(id);
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    return ended;
  }

  // Joins the workers that have ended, when there is no watcher to do it.
  void reap() {
    std::vector<base::Thread> ended;
    {
      std::lock_guard l(mu_);
      ended = takeEnded();
    }
    for (base::Thread& t : ended) t.join();
  }

  const std::size_t maxWaiting_;
  std::thread watcher_;  // used by the reading thread only

  std::atomic<std::size_t> queued_{0};    // queue_.size(), for workers looking without the lock
  std::atomic<std::size_t> spinning_{0};  // workers looking without the lock

  // Guarded by mu_
  std::mutex mu_;
  std::condition_variable work_;   // a request waits, or the workers are to end
  std::condition_variable watch_;  // the watcher has something to look at
  std::condition_variable done_;   // pending_ reached 0
  std::condition_variable taken_;  // the waiting requests fell to half the bound
  std::deque<Waiting> queue_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, base::Thread> threads_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;     // workers without a request, spinning_ included
  std::size_t pending_ = 0;  // requests started and not yet done
  Clock::time_point lastTake_;  // when a worker last took a request
  bool watcherAsleep_ = false;
  bool readerWaits_ = false;
  bool stopping_ = false;
  std::vector<std::uint64_t> finished_;  // workers that have ended, to be joined
};

}  // namespace

Conn::Conn(Output& out, Backlog backlog) : out_(out), backlog_(backlog) {}

Conn::~Conn() { stopWriter(); }

base::Error Conn::Serve(const base::Context& ctx, Input& in, const Handler& handler) {
  const base::Derived request = base::withCancel(ctx);
  // Declared in this order so that on every way out the running requests
  // have answered, and their answers have been written, before their context
  // is cancelled.
  base::Defer cancelLast(request.cancel);
  startWriter();
  base::Defer writeLast([this] { stopWriter(); });
  RequestTasks tasks(backlog_.Messages);
  LineReader reader(in);

  base::Error readErr;
  std::string_view line;
  for (;;) {
    // A host that does not take its answers gets no more of them: its
    // requests stay in the pipe until it reads.
    waitForRoom();
    if (reader.next(line, readErr) != LineReader::Status::line) break;
    message m;
    if (base::Error err = decodeMessage(line, m)) {
      Log("warn", "invalid message from Halvern: %v", {err});
      continue;
    }
    // Notifications and the host's answers need no answer of ours.
    if (m.Method.empty() || m.ID.empty()) continue;

    const bool large = line.size() >= kLargeLine;
    // The message holds its own copy of what it needs; the line's memory can
    // go before the request runs.
    if (large) reader.shrink();
    // The host expects these two answered before its next line is looked at.
    if (m.Method == "initialize" || m.Method == "shutdown") {
      waitWritten(answer(m.ID, handler(request.ctx, m.Method, m.Params.text)));
      if (m.Method == "shutdown") request.cancel();
      if (large) base::releaseFreeMemory();
      continue;
    }
    tasks.start([this, &handler, reqCtx = request.ctx, m = std::move(m), large]() mutable {
      reply(m.ID, handler(reqCtx, m.Method, m.Params.text));
      if (large) {
        m = message();
        base::releaseFreeMemory();
      }
    });
  }

  tasks.waitAll();
  stopWriter();
  request.cancel();
  if (readErr) return base::errorf("read: %w", readErr);
  return base::Error();
}

void Conn::startWriter() {
  std::lock_guard l(mu_);
  try {
    writer_ = std::thread([this] { writeLoop(); });
    writing_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: every sender writes for itself, as outside Serve.
  }
}

void Conn::stopWriter() {
  {
    std::lock_guard l(mu_);
    if (!writing_) return;
    stopWriter_ = true;
  }
  toWrite_.notify_one();
  writer_.join();
  std::lock_guard l(mu_);
  stopWriter_ = false;
}

void Conn::writeLoop() {
  std::deque<std::string> batch;
  std::unique_lock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopWriter_) break;
      writerAsleep_ = true;
      if (!trimDue_) {
        toWrite_.wait(l);
      } else if (!toWrite_.wait_for(l, kQuiet, [this] { return !queue_.empty() || stopWriter_; })) {
        // Nothing to write for a while: the traffic is over, and what it
        // took can go back to the system. Once, until there is traffic again.
        trimDue_ = false;
        l.unlock();
        base::releaseFreeMemory();
        l.lock();
      }
      writerAsleep_ = false;
      continue;
    }
    batch.swap(queue_);
    bool failed = static_cast<bool>(writeErr_);
    l.unlock();
    for (std::string& line : batch) {
      if (!failed) {
        if (base::Error err = out_.write(line)) {
          failed = true;
          std::lock_guard g(mu_);
          if (!writeErr_) writeErr_ = err;
        }
      }
      written(line.size());
    }
    batch.clear();
    l.lock();
    trimDue_ = true;
  }
  // Whatever is sent from now on is written at once by its sender.
  writing_ = false;
}

void Conn::written(std::size_t bytes) {
  queuedBytes_.fetch_sub(bytes);
  const std::uint64_t done = done_.fetch_add(1) + 1;
  if (done >= wakeAt_.load()) {
    {
      std::lock_guard l(mu_);
      wakeAt_.store(UINT64_MAX);
    }
    progress_.notify_all();
  }
}

void Conn::waitWritten(std::uint64_t n) {
  if (n == 0) return;
  std::unique_lock l(mu_);
  while (done_.load() < n) {
    if (n < wakeAt_.load()) wakeAt_.store(n);
    if (done_.load() >= n) break;
    progress_.wait(l);
  }
}

bool Conn::overBacklog(std::size_t messages, std::size_t bytes) const {
  // done_ first: it never passes posted_, so the difference cannot wrap.
  const std::uint64_t done = done_.load();
  return posted_.load() - done > messages || queuedBytes_.load() > bytes;
}

void Conn::waitForRoom() {
  if (!overBacklog(backlog_.Messages, backlog_.Bytes)) return;
  const std::size_t lowMessages = backlog_.Messages / 2;
  const std::size_t lowBytes = backlog_.Bytes / 2;
  std::unique_lock l(mu_);
  while (overBacklog(lowMessages, lowBytes)) {
    // Woken once the messages over the lower mark have gone, or half of what
    // waits when it is the bytes that are over; more may have come
    // meanwhile, so the marks are looked at again.
    const std::uint64_t done = done_.load();
    const std::uint64_t unwritten = posted_.load() - done;
    const std::uint64_t over = unwritten > lowMessages ? unwritten - lowMessages : 0;
    const std::uint64_t target = done + std::max<std::uint64_t>({1, over, unwritten / 2});
    if (target < wakeAt_.load()) wakeAt_.store(target);
    if (!overBacklog(lowMessages, lowBytes)) break;
    progress_.wait(l);
  }
}

std::uint64_t Conn::post(message m) {
  m.JSONRPC = "2.0";
  std::string line = encodeLine(m);
  std::unique_lock l(mu_);
  if (writeErr_) return 0;
  if (!writing_) {
    writeErr_ = out_.write(line);
    return 0;
  }
  queuedBytes_.fetch_add(line.size());
  queue_.push_back(std::move(line));
  const std::uint64_t n = posted_.fetch_add(1) + 1;
  if (writerAsleep_) {
    writerAsleep_ = false;
    l.unlock();
    toWrite_.notify_one();
  }
  return n;
}

void Conn::send(message m) { post(std::move(m)); }

void Conn::reply(const base::json::RawValue& id, const HandlerResult& result) { answer(id, result); }

std::uint64_t Conn::answer(const base::json::RawValue& id, const HandlerResult& result) {
  message m;
  m.ID = id;
  if (!result.ok()) {
    const base::Error err = result.error();
    if (const RPCError* rpcErr = base::findError<RPCError>(err)) {
      m.Error.emplace(rpcErr->Code, rpcErr->Message);
    } else {
      m.Error.emplace(kServerErrorCode, err.text());
    }
  } else if (result->empty()) {
    m.Result.text = "null";
  } else {
    // The handler's text goes out inside our own line, so it must be one
    // valid JSON value in the written form.
    base::Result<std::string> text = base::json::compact(result->text);
    if (text.ok()) {
      m.Result.text = std::move(*text);
    } else {
      m.Error.emplace(kServerErrorCode, "encode result: " + text.error().text());
    }
  }
  return post(std::move(m));
}

void Conn::Notify(std::string_view method, const base::json::RawValue& params) {
  message m;
  m.Method = std::string(method);
  if (params.empty()) {
    m.Params.text = "null";
  } else {
    base::Result<std::string> text = base::json::compact(params.text);
    if (!text.ok()) return;
    m.Params.text = std::move(*text);
  }
  send(std::move(m));
}

void Conn::Log(std::string_view level, std::string_view format, const base::FormatArgs& args) {
  base::json::Writer w;
  w.beginObject();
  w.key("level").string(level);
  w.key("message").string(base::formatArgs(format, args));
  w.endObject();
  Notify("log", base::json::RawValue{w.take()});
}

void Conn::Emit(std::string_view event, const base::json::RawValue& data) {
  base::json::Writer w;
  w.beginObject();
  w.key("data");
  base::json::writeJson(w, data);
  w.key("event").string(event);
  w.endObject();
  Notify("emit", base::json::RawValue{w.take()});
}

}  // namespace rpc
