// The message channel: JSON-RPC 2.0 over a byte input and output, one JSON
// text per line. Serve runs the read loop on the calling thread; Notify, Log,
// Emit (and the internal send/reply) may be called from any thread at any
// time and never wait for the output: while Serve runs, one writer thread
// writes the messages in the order they were sent. Every message is written
// whole in a single write; after the first failed write the channel drops all
// later messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace rpc {

// An error that carries a JSON-RPC code. Its text is Message alone.
class RPCError : public base::ErrorNode {
 public:
  RPCError(std::int64_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string text() const override { return Message; }

  std::int64_t Code;
  std::string Message;
};

base::Error newRPCError(std::int64_t code, std::string message);

// One JSON-RPC message, in and out. Raw members hold compact JSON text and
// are empty when absent.
struct message {
  std::string JSONRPC;
  base::json::RawValue ID;
  std::string Method;
  base::json::RawValue Params;
  base::json::RawValue Result;
  std::optional<RPCError> Error;
};

// A handler's result: the result as JSON text (empty encodes as null), or an
// error. An error that is or wraps an RPCError answers with that RPCError's
// code and message; any other error with -32000 and its text.
using HandlerResult = base::Result<base::json::RawValue>;
using Handler = std::function<HandlerResult(const base::Context& ctx, const std::string& method,
                                            const std::string& params)>;

// Byte source for Serve. read returns the number of bytes read, 0 at the end
// of the input, or an error.
class Input {
 public:
  virtual ~Input() = default;
  virtual base::Result<std::size_t> read(char* buf, std::size_t size) = 0;
};

// Byte sink. write writes all bytes or fails.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Error write(std::string_view bytes) = 0;
};

class Conn {
 public:
  // How many messages, and how many bytes of them, may wait for the output
  // before the read loop stops reading requests. It reads on once the host
  // has taken half of them, so a host that does not read its answers is
  // slowed down by its own pipe, and the channel's memory stays bounded.
  // Messages also bounds the requests that have been read and wait for a
  // worker. Benchmark row 6, a host that writes 200,000 "status" and reads
  // nothing for 5 s: 4-5 threads and 4.5-4.8 MiB at most meanwhile, then
  // every answer within 1.6 s.
  struct Backlog {
    std::size_t Messages;
    std::size_t Bytes;
  };
  static constexpr Backlog kBacklog{4096, 4 * 1024 * 1024};

  explicit Conn(Output& out, Backlog backlog = kBacklog);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs the read loop until the input ends (no error) or fails ("read: %w",
  // also for a line longer than 16,777,216 bytes). Waits for every running
  // request's answer to be written (or dropped after a failed write) before
  // it returns. The answers to "initialize" and "shutdown" are written before
  // the next line is read; other requests run on worker threads, and their
  // answers leave in the order the requests finish.
  base::Error Serve(const base::Context& ctx, Input& in, const Handler& handler);

  // Sends a notification with method and params (JSON text).
  void Notify(std::string_view method, const base::json::RawValue& params);
  // "log" notification: {"level":level,"message":formatted text}.
  void Log(std::string_view level, std::string_view format, const base::FormatArgs& args);
  // "emit" notification: {"data":data,"event":event}.
  void Emit(std::string_view event, const base::json::RawValue& data);

  // Sends one message (JSONRPC set to "2.0"): queued for the writer while
  // Serve runs, else written at once under the write lock.
  void send(message m);
  // Builds and sends the answer to one request.
  void reply(const base::json::RawValue& id, const HandlerResult& result);

 private:
  // send and reply, giving the message's number in the queue (0 when it
  // was written at once or dropped).
  std::uint64_t post(message m);
  std::uint64_t answer(const base::json::RawValue& id, const HandlerResult& result);
  // Waits until the messages up to number n have been written or dropped.
  void waitWritten(std::uint64_t n);
  // Waits while the backlog is over its bound, until half of it has gone.
  void waitForRoom();
  bool overBacklog(std::size_t messages, std::size_t bytes) const;
  void startWriter();
  // Lets the writer write what is queued, then joins it.
  void stopWriter();
  void writeLoop();
  // Counts one queued message as written or dropped.
  void written(std::size_t bytes);

  Output& out_;
  const Backlog backlog_;
  std::thread writer_;  // started and joined by Serve

  // Readable without the lock, changed under it or by the writer.
  std::atomic<std::uint64_t> posted_{0};     // messages queued so far
  std::atomic<std::uint64_t> done_{0};       // of those, written or dropped
  std::atomic<std::size_t> queuedBytes_{0};  // bytes queued and not yet written
  std::atomic<std::uint64_t> wakeAt_{UINT64_MAX};  // a waiter wants done_ to reach this

  std::mutex mu_;
  std::condition_variable toWrite_;  // a message waits, or the writer is to end
  std::condition_variable progress_;  // done_ has reached wakeAt_
  // Guarded by mu_
  base::Error writeErr_;
  std::deque<std::string> queue_;  // encoded lines for the writer
  bool writing_ = false;           // the writer runs: messages go through queue_
  bool writerAsleep_ = false;
  bool stopWriter_ = false;
  bool trimDue_ = false;  // messages were written since memory last went back
};

}  // namespace rpc
