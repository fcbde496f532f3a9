#include "rpc/conn.h"

#include <algorithm>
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
// the system.
constexpr std::size_t kLargeLine = 1024 * 1024;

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

 private:
  std::string_view takeLine(std::size_t lineEnd, std::size_t next) {
    std::string_view line(buf_.get() + start_, lineEnd - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next;
    scanned_ = 0;
    return line;
  }

  // Moves pending bytes to the front, or grows the buffer when a single line
  // fills all of it. Leaves end_ == size_ only at the size limit. A buffer
  // grown for a long line shrinks back as soon as what is pending fits the
  // initial size, so that one long line does not keep its memory for the rest
  // of the session.
  void makeRoom() {
    if (size_ > kInitialBuffer && end_ - start_ <= kInitialBuffer / 2) {
      char* small = static_cast<char*>(std::malloc(kInitialBuffer));
      if (small == nullptr) throw std::bad_alloc();
      std::memcpy(small, buf_.get() + start_, end_ - start_);
      buf_.reset(small);
      size_ = kInitialBuffer;
      end_ -= start_;
      start_ = 0;
    }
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

base::Error readString(const std::string& raw, std::string& out, std::string_view name) {
  // The raw text is valid JSON, so a literal without escapes is its own text.
  if (raw.size() >= 2 && raw.front() == '"' && raw.find('\\') == std::string::npos) {
    out.assign(raw, 1, raw.size() - 2);
    return base::Error();
  }
  base::Result<base::json::Value> v = base::json::parse(raw);
  if (!v.ok()) return v.error();
  return base::json::readJson(*v, out, name);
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
      case Member::jsonrpc: err = readString(raw, m.JSONRPC, "jsonrpc"); break;
      case Member::method: err = readString(raw, m.Method, "method"); break;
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

// Runs the requests that do not run on the reading thread. A worker that has
// answered a request takes the next waiting one; when every worker is busy, a
// new one starts, so no request ever waits behind a slow one and there is no
// limit on requests at once. After a burst, workers beyond kKeptIdle that
// find nothing to do for kIdleExit end, so a long session keeps few threads.
// Only the reading thread calls start and waitAll.
class RequestTasks {
 public:
  RequestTasks() = default;
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;
  ~RequestTasks() { waitAll(); }

  void start(std::function<void()> fn) {
    reap();
    {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(fn));
      ++pending_;
      if (queue_.size() <= idle_) {
        work_.notify_one();
        return;
      }
    }
    const std::uint64_t id = nextId_++;
    try {
      threads_.emplace(id, std::thread([this, id] { work(id); }));
    } catch (const std::system_error&) {
      // No thread to be had: answer the request here rather than drop it,
      // unless a worker has taken it meanwhile. Only this thread adds to the
      // queue, so a task of ours still waiting is the last one.
      std::function<void()> task;
      {
        std::lock_guard l(mu_);
        if (queue_.empty()) return;
        task = std::move(queue_.back());
        queue_.pop_back();
      }
      task();
      std::lock_guard l(mu_);
      if (--pending_ == 0) done_.notify_all();
    }
  }

  // Waits until every request has answered, then ends and joins all workers.
  void waitAll() {
    {
      std::unique_lock l(mu_);
      done_.wait(l, [this] { return pending_ == 0; });
      stopping_ = true;
      work_.notify_all();
    }
    for (auto& [id, t] : threads_) t.join();
    threads_.clear();
    std::lock_guard l(mu_);
    finished_.clear();
    stopping_ = false;
  }

 private:
  static constexpr std::size_t kKeptIdle = 4;
  static constexpr std::chrono::seconds kIdleExit{2};

  void work(std::uint64_t id) {
    std::unique_lock l(mu_);
    for (;;) {
      ++idle_;
      const bool woken = work_.wait_for(l, kIdleExit, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) {
        if (stopping_ || (!woken && idle_ >= kKeptIdle)) break;
        continue;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      task = nullptr;  // the request's captures go before it counts as done
      l.lock();
      if (--pending_ == 0) done_.notify_all();
    }
    finished_.push_back(id);
  }

  // Joins the workers that have ended.
  void reap() {
    std::vector<std::uint64_t> done;
    {
      std::lock_guard l(mu_);
      done.swap(finished_);
    }
    for (std::uint64_t id : done) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
  }

  // Used by the reading thread only.
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::thread> threads_;

  // Guarded by mu_
  std::mutex mu_;
  std::condition_variable work_;  // a task waits, or the workers are to end
  std::condition_variable done_;  // pending_ reached 0
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;     // workers waiting for a task
  std::size_t pending_ = 0;  // tasks started and not yet done
  bool stopping_ = false;
  std::vector<std::uint64_t> finished_;  // workers that have ended, to be joined
};

}  // namespace

base::Error Conn::Serve(const base::Context& ctx, Input& in, const Handler& handler) {
  const base::Derived request = base::withCancel(ctx);
  // Declared before the tasks, so that on every way out the running requests
  // have answered before their context is cancelled.
  base::Defer cancelLast(request.cancel);
  RequestTasks tasks;
  LineReader reader(in);

  base::Error readErr;
  std::string_view line;
  while (reader.next(line, readErr) == LineReader::Status::line) {
    message m;
    if (base::Error err = decodeMessage(line, m)) {
      Log("warn", "invalid message from Halvern: %v", {err});
      continue;
    }
    // Notifications and the host's answers need no answer of ours.
    if (m.Method.empty() || m.ID.empty()) continue;

    const bool large = line.size() >= kLargeLine;
    // The host expects these two answered before its next line is looked at.
    if (m.Method == "initialize" || m.Method == "shutdown") {
      reply(m.ID, handler(request.ctx, m.Method, m.Params.text));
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
  request.cancel();
  if (readErr) return base::errorf("read: %w", readErr);
  return base::Error();
}

void Conn::send(message m) {
  m.JSONRPC = "2.0";
  std::lock_guard l(mu_);
  if (writeErr_) return;
  writeErr_ = out_.write(encodeLine(m));
}

void Conn::reply(const base::json::RawValue& id, const HandlerResult& result) {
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
  send(std::move(m));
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
