// The message channel: JSON-RPC 2.0 over a byte input and output, one JSON
// text per line. Serve runs the read loop on the calling thread; Notify, Log,
// Emit (and the internal send/reply) may be called from any thread at any
// time. Every message is written whole under one write lock in a single
// write; after the first failed write the channel drops all later messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  explicit Conn(Output& out) : out_(out) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the read loop until the input ends (no error) or fails ("read: %w",
  // also for a line longer than 16,777,216 bytes). Waits for every running
  // request to answer before it returns.
  base::Error Serve(const base::Context& ctx, Input& in, const Handler& handler);

  // Sends a notification with method and params (JSON text).
  void Notify(std::string_view method, const base::json::RawValue& params);
  // "log" notification: {"level":level,"message":formatted text}.
  void Log(std::string_view level, std::string_view format, const base::FormatArgs& args);
  // "emit" notification: {"data":data,"event":event}.
  void Emit(std::string_view event, const base::json::RawValue& data);

  // Writes one message under the write lock (JSONRPC set to "2.0").
  void send(message m);
  // Builds and sends the answer to one request.
  void reply(const base::json::RawValue& id, const HandlerResult& result);

 private:
  Output& out_;
  std::mutex mu_;
  base::Error writeErr_;  // guarded by mu_
};

}  // namespace rpc
