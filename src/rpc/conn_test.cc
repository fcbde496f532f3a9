/*
 * Exercises the message channel end to end with in-memory inputs and outputs. A test feeds request
 * lines to an input, Serve reads them and calls the test's handler, and the answers are collected
 * write by write for comparison as text. Inputs that are complete beforehand are served on the
 * test's own thread; where feeding, holding or releasing must happen meanwhile, Serve runs on a
 * second thread and the two sides meet through mutexes and condition variables. Worker answers may
 * come in different orders, so such tests sort them, collect them in sets or force an order with
 * gates. The last two tests send without Serve, which takes the path that writes at once.
 */
#include "rpc/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using base::json::RawValue;

// Every wait in these tests ends on its own after this long.
constexpr auto kPatience = 10s;

// A pipe-like byte source: the test feeds it, then closes it or makes it
// fail. read blocks until bytes, the end or the failure are there.
class PipeInput : public Input {
 public:
  // Does not block however much is fed, since data_ simply grows. A test can therefore queue
  // hundreds of requests while the channel has stopped reading.
  void feed(std::string_view bytes) {
    std::lock_guard l(mu_);
    data_.append(bytes);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void fail(base::Error err) {
    std::lock_guard l(mu_);
    failure_ = std::move(err);
    cv_.notify_all();
  }
  // Waits until a read has reported the end of the input.
  bool waitEndSeen() {
    std::unique_lock l(mu_);
    // endSeen_ is set inside read just before it returns 0, so true here means that the reader has
    // asked again after taking all fed bytes, not merely that close was called.
    return cv_.wait_for(l, kPatience, [this] { return endSeen_; });
  }

  base::Result<std::size_t> read(char* buf, std::size_t size) override {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kPatience, [this] { return pos_ < data_.size() || closed_ || failure_; })) {
      return base::newError("test input: nothing fed in time");
    }
    // Bytes come before the failure or the end: whatever was fed before fail or close is still
    // delivered, and the next read after that reports the condition. Tests rely on this when they
    // feed and then close or fail at once.
    if (pos_ < data_.size()) {
      const std::size_t n = std::min(size, data_.size() - pos_);
      data_.copy(buf, n, pos_);
      pos_ += n;
      // Dropping the consumed text as soon as the reader has caught up resets the offset, so pos_
      // stays within data_ and a later feed starts again at the front.
      if (pos_ == data_.size()) {
        data_.clear();
        pos_ = 0;
      }
      return n;
    }
    // Failure is checked before the end, so it is still reported when Serving's destructor closes
    // an input that has already been made to fail.
    if (failure_) return failure_;
    endSeen_ = true;
    cv_.notify_all();
    return std::size_t{0};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  bool endSeen_ = false;
  base::Error failure_;
};

// One shared error value for each failed write; the channel under test keeps its first write
// error, and no test expects Serve to return it.
const base::Error errBrokenPipe = base::newError("broken pipe");

// Records every write. From the failFrom-th write on (1-based), writes fail.
// While held, a write waits (as on a pipe that the host does not read) until
// the output is released.
class RecordingOutput : public Output {
 public:
  // 0 means that no write fails. With 2, the first write succeeds and the second and all later
  // ones fail.
  explicit RecordingOutput(std::size_t failFrom = 0) : failFrom_(failFrom) {}

  // Needs no notify: a writer waits for held_ to become false, and nothing waits for it to become
  // true.
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }

  base::Error write(std::string_view bytes) override {
    std::unique_lock l(mu_);
    // The result is ignored on purpose of the bound: a write held longer than kPatience goes
    // ahead, so a test that leaves early without calling release can still join its threads.
    cv_.wait_for(l, kPatience, [this] { return !held_; });
    // Recorded before the failure check, so a failing write is counted and kept too. With
    // failFrom_ 1, one entry in writes_ means that the channel tried once and then gave up.
    writes_.emplace_back(bytes);
    cv_.notify_all();
    if (failFrom_ != 0 && writes_.size() >= failFrom_) return errBrokenPipe;
    return base::Error();
  }

  // Returns a copy made under the lock, so the caller can walk through it while the writer thread
  // keeps adding entries.
  std::vector<std::string> writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

  bool waitFor(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return writes_.size() >= n; });
  }

  // The written lines without their LF. Each write must be exactly one
  // line: one message, one write.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const std::string& w : writes()) {
      // The first LF must also be the last byte, which rules out two messages joined in one write
      // as well as one message split over two. These checks report a failure without stopping, so
      // the lines are still returned for the test's own comparison.
      EXPECT_TRUE(w.size() >= 2 && w.back() == '\n' && w.find('\n') == w.size() - 1) << w;
      EXPECT_EQ(w.find('\r'), std::string::npos) << w;
      out.push_back(w.substr(0, w.size() - 1));
    }
    return out;
  }

 private:
  const std::size_t failFrom_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  bool held_ = false;
};

// A one-shot signal with a bounded wait.
class Gate {
 public:
  // Stays open once opened, so one call lets through the handlers waiting now and those that
  // arrive later.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The blanks in the result are deliberate: they have to be gone in the answer, which shows that
// the channel compacts what a handler returns.
HandlerResult okResult(const base::Context&, const std::string&, const std::string&) {
  return RawValue{R"({ "ok" : true })"};
}

struct Served {
  std::vector<std::string> lines;
  base::Error err;
};

// Serves a complete input to its end.
Served serveAll(std::string_view input, const Handler& handler) {
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  in.feed(input);
  in.close();
  Served s;
  s.err = conn.Serve(base::Context::background(), in, handler);
  s.lines = out.lines();
  return s;
}

// Takes its argument by value and sorts that copy, for answers of worker threads whose order is
// not fixed.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs Serve on a thread of its own while the test feeds the input.
class Serving {
 public:
  // The thread starts in the body, after all members have been constructed, because it uses
  // handler_, mu_ and cv_ at once. conn and in are held by reference and must outlive this object,
  // as must all that the handler captures; the tests declare those first, so they are destroyed
  // after it.
  Serving(Conn& conn, PipeInput& in, Handler handler) : in_(in), handler_(std::move(handler)) {
    thread_ = std::thread([this, &conn] {
      base::Error err = conn.Serve(base::Context::background(), in_, handler_);
      // Locked only once Serve has returned. Held during the call, it would keep wait from ever
      // checking its time limit.
      std::lock_guard l(mu_);
      err_ = err;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Closing the input is what lets Serve end, so it must come before the join. This also covers a
  // test that leaves early through a failed ASSERT; closing an input a second time changes
  // nothing.
  ~Serving() {
    in_.close();
    thread_.join();
  }
  // Waits for Serve to return; false if it did not in time.
  bool wait(base::Error& err) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kPatience, [this] { return done_; })) return false;
    err = err_;
    return true;
  }

 private:
  PipeInput& in_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Error err_;
  std::thread thread_;
};

TEST(ConnTest, AnswerCarriesTheRequestIdCompactedAndOtherwiseUnchanged) {
  const struct {
    std::string sent;
    std::string answered;
  } cases[] = {
      {"7", "7"},
      {R"("abc")", R"("abc")"},
      {"null", "null"},
      {"123456789012345678901234567890123", "123456789012345678901234567890123"},
      {"-1.50e+3", "-1.50e+3"},
      {R"([1 , 2,	{"a" : "b c"} ])", R"([1,2,{"a":"b c"}])"},
      {R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Served s = serveAll(R"({"jsonrpc":"2.0","id":)" + c.sent + R"(,"method":"status"})" "\n", okResult);
    EXPECT_FALSE(s.err);
    EXPECT_EQ(s.lines, std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + c.answered +
                                                R"(,"result":{"ok":true}})"});
  }
}

TEST(ConnTest, HandlerGetsMethodAndCompactRawParamsWithMemberNamesMatchedWithoutCase) {
  std::mutex mu;
  // A set, because these requests run on worker threads and may reach the handler in any order;
  // the mutex guards it for the same reason.
  std::set<std::string> calls;  // "method params"
  Handler handler = [&](const base::Context&, const std::string& method, const std::string& params) -> HandlerResult {
    std::lock_guard l(mu);
    calls.insert(method + " " + params);
    return RawValue{};
  };
  Served s = serveAll(
      R"({"jsonrpc":"2.0","id":1,"method":"room.create","params":{ "name" : "a <b>", "n": [1, 2] }})" "\n"
      R"({"id":2,"method":"status"})" "\n"
      R"({"JSONRPC":"2.0","Id":3,"METHOD":"configure","Params":null,"extra":{"x":[1]}})" "\n"
      R"({"id":4,"method":"logout","params":"x"})" "\n",
      handler);
  EXPECT_FALSE(s.err);
  // Absent params arrive as empty text, giving "status " with its trailing blank, while an
  // explicit null arrives as the text null. The unknown member "extra" is ignored.
  EXPECT_EQ(calls, (std::set<std::string>{
                       R"(room.create {"name":"a \u003cb\u003e","n":[1,2]})",
                       "status ",
                       "configure null",
                       R"(logout "x")",
                   }));
  // An empty result is answered as null.
  EXPECT_EQ(sorted(s.lines), (std::vector<std::string>{
                                 R"({"jsonrpc":"2.0","id":1,"result":null})",
                                 R"({"jsonrpc":"2.0","id":2,"result":null})",
                                 R"({"jsonrpc":"2.0","id":3,"result":null})",
                                 R"({"jsonrpc":"2.0","id":4,"result":null})",
                             }));
}

TEST(ConnTest, ErrorAnswersKeepTheCodeOfAnRPCErrorAnywhereInTheChain) {
  // Placed before the RPC error in the "deep" case, so the search has to go on past a first
  // wrapped error that does not match, into the second branch of a node that wraps two.
  const base::Error other = base::newError("other");
  const struct {
    std::string name;
    HandlerResult result;
    std::string answer;
  } cases[] = {
      {"plain", base::newError("no <connection> & more"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no \u003cconnection\u003e \u0026 more"}})"},
      {"rpc", newRPCError(-32601, "unknown method x"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method x"}})"},
      {"deep", base::errorf("outer: %w", base::errorf("mid: %w, %w", other, newRPCError(-32602, "invalid parameters: bad"))),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid parameters: bad"}})"},
      {"wrapped canceled", base::errorf("create room: %w", base::errCanceled),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"create room: context canceled"}})"},
      {"result text", RawValue{R"([ "<" , 1.0 ])"}, R"({"jsonrpc":"2.0","id":1,"result":["\u003c",1.0]})"},
  };
  // The "wrapped canceled" case is the counterpart of "deep": with no RPCError in its chain it
  // gets code -32000 and the full text with its prefix, whereas "deep" answers with the inner
  // message and loses "outer: mid: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serveAll(R"({"id":1,"method":"x"})" "\n",
                        [&](const base::Context&, const std::string&, const std::string&) { return c.result; });
    EXPECT_EQ(s.lines, std::vector<std::string>{c.answer});
  }

  // A result that is not JSON cannot go out as it is.
  Served s = serveAll(R"({"id":1,"method":"x"})" "\n",
                      [](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
                        // The object is cut off and contains an LF, which would also break the
                        // one-line framing. The request still gets an answer: an error whose text
                        // begins with "encode result: json: ".
                        return RawValue{"{\"a\":\n"};
                      });
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_TRUE(s.lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"encode result: json: )"))
      << s.lines[0];

  const base::Error rpcErr = newRPCError(-32602, "bad");
  EXPECT_EQ(rpcErr.text(), "bad");
  // Checked for null first because the next line dereferences the result of the same search.
  ASSERT_NE(base::findError<RPCError>(base::errorf("x: %w", rpcErr)), nullptr);
  EXPECT_EQ(base::findError<RPCError>(base::errorf("x: %w", rpcErr))->Code, -32602);
}

TEST(ConnTest, BadLinesAreWarnedAboutAndOtherUnanswerableLinesDroppedSilently) {
  const std::string warn = R"({"jsonrpc":"2.0","method":"log","params":{"level":"warn","message":"invalid message from Halvern: )";
  // The dividing line is whether the text decodes as one message object. Wrong member types, an
  // array of requests, trailing text after the object and blank lines do not, and give a warning.
  // Lines that decode but lack an id or a method, such as null, {} or an answer, call for no reply
  // and vanish; a method of null counts as absent, and an id inside params is not the message's
  // id.
  const struct {
    std::string line;
    bool warns;
    std::string exact;  // the whole warning line, when given
  } cases[] = {
      {"hello", true, ""},
      {"", true, ""},
      {"   ", true, ""},
      {R"({"id":1,"method":5})", true,
       warn + R"(json: cannot unmarshal number into field method of type string"}})"},
      {R"({"id":1,"method":"status","jsonrpc":2})", true, ""},
      {R"({"id":1,"method":"status","error":"x"})", true, ""},
      {R"({"id":1,"method":"status","error":{"code":1.5,"message":"m"}})", true, ""},
      {R"({"id":1,"method":"status","error":{"code":1,"message":false}})", true, ""},
      {R"([{"id":1,"method":"status"}])", true, ""},
      {R"("status")", true, ""},
      {R"({"id":1,"method":"status"} {"id":2,"method":"status"})", true, ""},
      {R"({"id":1,"method":"status")", true, ""},
      {"null", false, ""},
      {" null ", false, ""},
      {"{}", false, ""},
      {R"({"method":"status"})", false, ""},
      {R"({"jsonrpc":"2.0","method":"status","params":{"id":1}})", false, ""},
      {R"({"id":1})", false, ""},
      {R"({"id":1,"method":""})", false, ""},
      {R"({"id":1,"method":null})", false, ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", false, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Counts just the follow-up request. Most of the bad lines name "status", so a handler call
    // for one of them would fail both the method check and this count.
    std::atomic<int> handled{0};
    // The line after the bad one is still read and answered.
    Served s = serveAll(c.line + "\n" R"({"id":"next","method":"initialize"})" "\n",
                        [&](const base::Context&, const std::string& method, const std::string&) -> HandlerResult {
                          EXPECT_EQ(method, "initialize");
                          ++handled;
                          return RawValue{};
                        });
    EXPECT_FALSE(s.err);
    EXPECT_EQ(handled, 1);
    // Must stop the test on a mismatch, since lines[0] and back() are read below. The follow-up is
    // "initialize", answered on the reading thread, so the warning about the earlier line comes
    // first and the answer last.
    ASSERT_EQ(s.lines.size(), c.warns ? 2u : 1u);
    if (c.warns) {
      EXPECT_TRUE(s.lines[0].starts_with(warn)) << s.lines[0];
      if (!c.exact.empty()) {
        EXPECT_EQ(s.lines[0], c.exact);
      }
    }
    EXPECT_EQ(s.lines.back(), R"({"jsonrpc":"2.0","id":"next","result":null})");
  }
}

TEST(ConnTest, LinesEndAtLFWithOneCRRemovedAndALastLineWithoutLFCounts) {
  // Warnings count the empty lines: "\r\n\n" holds two of them, while an empty input holds no line
  // at all. An LF at the very end closes its line and does not start another empty one. All
  // requests are "initialize", so the ids can be compared in input order.
  const struct {
    std::string input;
    std::vector<std::string> ids;  // answered, in order
    int warnings;
  } cases[] = {
      {"{\"id\":1,\"method\":\"initialize\"}\r\n{\"id\":2,\"method\":\"initialize\"}\r\n", {"1", "2"}, 0},
      {"{\"id\":1,\"method\":\"initialize\"}\n{\"id\":2,\"method\":\"initialize\"}", {"1", "2"}, 0},
      {"{\"id\":1,\"method\":\"initialize\"}\r", {"1"}, 0},
      {"", {}, 0},
      {"\n", {}, 1},
      {"\r\n\n", {}, 2},
      {"{\"id\":1,\"method\":\"initialize\"}\n\n", {"1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.input));
    Served s = serveAll(c.input, okResult);
    EXPECT_FALSE(s.err);
    int warnings = 0;
    std::vector<std::string> ids;
    for (const std::string& line : s.lines) {
      if (line.find(R"("method":"log")") != std::string::npos) {
        ++warnings;
      } else {
        // Cuts out the text between the id member's colon and the result member. In
        // {"jsonrpc":"2.0","id":1,"result":... the id member starts at 17, its value at 22 and
        // ,"result" at 23, so the length is 23 - 17 - 5 = 1.
        ids.push_back(line.substr(line.find("\"id\":") + 5, line.find(",\"result\"") - line.find("\"id\":") - 5));
      }
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// An input made of pieces, each a text or a run of one byte, produced as it
// is read so that long lines cost no memory beyond the reader's own buffer.
class PiecesInput : public Input {
 public:
  struct Piece {
    std::string text;
    std::size_t repeat = 0;  // when text is one byte: how often
  };
  explicit PiecesInput(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  // Hands out at most one piece per call and skips finished or empty ones in the loop, because a
  // return of 0 would be taken as the end of the input. offset_ counts within the current piece
  // and goes back to 0 on each step to the next.
  base::Result<std::size_t> read(char* buf, std::size_t size) override {
    while (index_ < pieces_.size()) {
      const Piece& p = pieces_[index_];
      const std::size_t length = p.repeat != 0 ? p.repeat : p.text.size();
      if (offset_ == length) {
        ++index_;
        offset_ = 0;
        continue;
      }
      const std::size_t n = std::min(size, length - offset_);
      if (p.repeat != 0) {
        // In a repeated piece every byte is the same, so the offset does not matter for what is
        // written, just for how much is left.
        std::memset(buf, p.text[0], n);
      } else {
        p.text.copy(buf, n, offset_);
      }
      offset_ += n;
      return n;
    }
    return std::size_t{0};
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

TEST(ConnTest, LinesOfUpTo16MiBAreReadAndALongerOneStopsReading) {
  using Piece = PiecesInput::Piece;
  // The limit applies to the line without its LF. In the "limit" case the 30-byte request is
  // padded with 16777216 - 30 = 16777186 blanks, and the LF follows as byte 16777217, yet the line
  // is accepted.
  constexpr std::size_t kLimit = 16777216;
  const std::string request = R"({"id":1,"method":"initialize"})";
  const std::string first = R"({"id":0,"method":"initialize"})" "\n";
  const std::string next = R"({"id":2,"method":"initialize"})" "\n";
  const std::string tooLong = "read: line too long (more than 16777216 bytes)";
  // A valid request padded with blanks up to the limit, or (cheaper to
  // decode) a line that fails at its first byte and shows up as a warning.
  const struct {
    // In "one byte more" the expected list ends with "0": the long line gives no warning, and the
    // valid request after it is not handled, because Serve stops at the long line.
    std::string name;
    std::vector<Piece> input;
    std::vector<std::string> seen;  // ids answered, "w" for a warning
    std::string err;
  } cases[] = {
      {"limit", {{request}, {" ", kLimit - request.size()}, {"\n" + next}}, {"1", "2"}, ""},
      {"limit without LF at the end", {{first}, {"x", kLimit}}, {"0", "w"}, ""},
      {"one byte more", {{first}, {"x", kLimit + 1}, {"\n" + next}}, {"0"}, tooLong},
      {"one byte more without LF at the end", {{"x", kLimit + 1}}, {}, tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    Conn conn(out);
    PiecesInput in(c.input);
    const base::Error err = conn.Serve(base::Context::background(), in,
                                       [](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
                                         return RawValue{};
                                       });
    std::vector<std::string> seen;
    for (const std::string& line : out.lines()) {
      // One character is enough for the id, since the ids used here have a single digit.
      seen.push_back(line.starts_with(R"({"jsonrpc":"2.0","method":"log")") ? "w" : line.substr(line.find("\"id\":") + 5, 1));
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(ConnTest, ReadFailureEndsServeAfterTheRunningRequestsHaveAnswered) {
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  Gate release;
  // Takes a copy of the request's context, so that its state can still be looked at after Serve
  // has returned. The handler thread writes it and the test reads it after the wait, by which time
  // the request has finished.
  base::Context seen = base::Context::background();
  Serving serving(conn, in, [&](const base::Context& ctx, const std::string&, const std::string&) -> HandlerResult {
    release.wait();
    seen = ctx;
    // Turns a context that was cancelled too early into an error answer, which the comparison with
    // "result":true below would catch.
    if (ctx.err()) return ctx.err();
    return RawValue{"true"};
  });
  // The second request is cut off without an LF. After a failure this rest is dropped with neither
  // an answer nor a warning, unlike an unfinished last line at a regular end of input, which is
  // processed.
  in.feed(R"({"id":1,"method":"status"})" "\n" R"({"id":2,"method":)");
  const base::Error cause = base::newError("device gone");
  in.fail(cause);
  release.open();
  base::Error err;
  ASSERT_TRUE(serving.wait(err));
  EXPECT_EQ(err.text(), "read: device gone");
  EXPECT_TRUE(base::isError(err, cause));
  // Answered with a live context; the context ended only afterwards.
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":true})"});
  EXPECT_EQ(seen.err(), base::errCanceled);
}

TEST(ConnTest, EndOfInputWaitsForRunningRequestsBeforeCancellingTheirContext) {
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  Gate release;
  std::atomic<int> started{0};
  Serving serving(conn, in, [&](const base::Context& ctx, const std::string&, const std::string&) -> HandlerResult {
    ++started;
    release.wait();
    if (ctx.err()) return ctx.err();
    return RawValue{R"("done")"};
  });
  in.feed(R"({"id":1,"method":"room.create"})" "\n" R"({"id":2,"method":"room.create"})" "\n");
  in.close();
  // Without this wait the handlers could be released before the reader has come to the end of the
  // input, and the test would say nothing about what Serve does there while requests are running.
  ASSERT_TRUE(in.waitEndSeen());
  release.open();
  base::Error err;
  ASSERT_TRUE(serving.wait(err));
  EXPECT_FALSE(err);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(sorted(out.lines()), (std::vector<std::string>{
                                     R"({"jsonrpc":"2.0","id":1,"result":"done"})",
                                     R"({"jsonrpc":"2.0","id":2,"result":"done"})",
                                 }));
}

TEST(ConnTest, OnlyExactInitializeAndShutdownRunOnTheReadingThreadAndAnswerFirst) {
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  std::mutex mu;
  std::map<std::string, std::thread::id> threadOf;
  std::map<std::string, std::size_t> writesBefore;
  // Method names are compared with case, unlike member names: "Initialize" and "SHUTDOWN" are
  // ordinary requests to the channel and go to workers.
  const std::string input =
      R"({"id":1,"method":"initialize"})" "\n"
      R"({"id":2,"method":"Initialize"})" "\n"
      R"({"id":3,"method":"SHUTDOWN"})" "\n"
      R"({"id":4,"method":"shutdown"})" "\n"
      R"({"id":5,"method":"status"})" "\n";
  in.feed(input);
  in.close();
  base::Error err = conn.Serve(base::Context::background(), in,
                               [&](const base::Context&, const std::string& method, const std::string&) -> HandlerResult {
                                 std::lock_guard l(mu);
                                 threadOf[method] = std::this_thread::get_id();
                                 // Takes the output's lock while holding mu. That cannot deadlock,
                                 // because the output does not call back into code that takes mu.
                                 writesBefore[method] = out.writes().size();
                                 return RawValue{};
                               });
  EXPECT_FALSE(err);
  // Serve was called directly, so the reading thread is this test's own thread. The maps are read
  // without the lock because Serve has returned and no handler is running any more.
  const auto self = std::this_thread::get_id();
  EXPECT_EQ(threadOf["initialize"], self);
  EXPECT_EQ(threadOf["shutdown"], self);
  EXPECT_NE(threadOf["Initialize"], self);
  EXPECT_NE(threadOf["SHUTDOWN"], self);
  EXPECT_NE(threadOf["status"], self);
  // The answers of initialize and shutdown were out before the next line
  // was dispatched.
  EXPECT_GE(writesBefore["Initialize"], 1u);
  // Lower bounds instead of exact counts: the two worker requests may write their answers before,
  // between or after these points.
  EXPECT_GE(writesBefore["status"], writesBefore["shutdown"] + 1);
  EXPECT_EQ(out.lines().size(), 5u);
}

TEST(ConnTest, ShutdownCancelsTheRequestContextAndLaterRequestsStillRun) {
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  std::mutex mu;
  std::map<std::string, base::Error> ctxErrAt;
  Serving serving(conn, in, [&](const base::Context& ctx, const std::string& method, const std::string&) -> HandlerResult {
    if (method == "login.start") {
      // A long operation that ends with its context.
      ctx.sleepFor(kPatience);
    }
    // Taken after the sleep on purpose. The "shutdown" handler needs the same mutex, and holding
    // it here would keep back the very request whose completion ends the sleep.
    std::lock_guard l(mu);
    ctxErrAt[method] = ctx.err();
    if (ctx.err()) return base::errorf("login flow: %w", ctx.err());
    return RawValue{};
  });
  in.feed(R"({"id":1,"method":"login.start"})" "\n" R"({"id":2,"method":"shutdown"})" "\n");
  // Waiting for both answers before feeding the third request fixes the order of the lines checked
  // below. It also means that "status" starts with a context that is already cancelled.
  ASSERT_TRUE(out.waitFor(2));
  in.feed(R"({"id":3,"method":"status"})" "\n");
  ASSERT_TRUE(out.waitFor(3));
  in.close();
  base::Error err;
  ASSERT_TRUE(serving.wait(err));
  EXPECT_FALSE(err);
  std::lock_guard l(mu);
  // The shutdown handler itself still sees a live context, and its answer is the first line. The
  // cancellation follows, which frees "login.start" for the second line.
  EXPECT_FALSE(ctxErrAt["shutdown"]);
  EXPECT_EQ(ctxErrAt["login.start"], base::errCanceled);
  EXPECT_EQ(ctxErrAt["status"], base::errCanceled);
  const std::vector<std::string> lines = out.lines();
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":null})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"login flow: context canceled"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"login flow: context canceled"}})");
}

TEST(ConnTest, SlowRequestsAreAnsweredInTheOrderTheyFinish) {
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  Gate first, second;
  Serving serving(conn, in, [&](const base::Context&, const std::string&, const std::string& params) -> HandlerResult {
    (params == "1" ? first : second).wait();
    return RawValue{params};
  });
  in.feed(R"({"id":"a","method":"room.create","params":1})" "\n" R"({"id":"b","method":"room.create","params":2})" "\n");
  // Opened in reverse order of the requests, with a wait for the first answer in between. If both
  // gates were opened together, either answer could be first.
  second.open();
  ASSERT_TRUE(out.waitFor(1));
  first.open();
  ASSERT_TRUE(out.waitFor(2));
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":"b","result":2})",
                             R"({"jsonrpc":"2.0","id":"a","result":1})",
                         }));
}

TEST(ConnTest, RequestsThatAllWaitAtOnceEachGetAWorker) {
  // None of these can answer before all of them have started, so the channel
  // must run every one of them at the same time. A burst of them, then a
  // second one, to cover workers that are reused.
  constexpr int kAtOnce = 100;
  RecordingOutput out;
  Conn conn(out);
  PipeInput in;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Serving serving(conn, in, [&](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
    std::unique_lock l(mu);
    // Calls 0 to 99 belong to round 0 and calls 100 to 199 to round 1. A handler of round 0 leaves
    // when started reaches 100, one of round 1 when it reaches 200; the wait gives up mu, so the
    // others can get in and count themselves.
    const int round = started++ / kAtOnce;
    cv.notify_all();
    if (!cv.wait_for(l, kPatience, [&] { return started >= (round + 1) * kAtOnce; })) {
      return base::newError("not all requests ran at once");
    }
    return RawValue{};
  });
  for (int round = 0; round < 2; ++round) {
    std::string burst;
    for (int i = 0; i < kAtOnce; ++i) burst += base::sprintf(R"({"id":%d,"method":"room.create"})" "\n", i);
    in.feed(burst);
    // The second burst must not start before the first has been answered in full; otherwise the
    // workers would still be busy and reuse would not be tested.
    ASSERT_TRUE(out.waitFor(static_cast<std::size_t>((round + 1) * kAtOnce)));
  }
  for (const std::string& line : out.lines()) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST(ConnTest, ManyRequestsInALongSessionAreAllAnswered) {
  std::string input;
  for (int i = 0; i < 300; ++i) input += base::sprintf(R"({"id":%d,"method":"status"})" "\n", i);
  std::atomic<int> handled{0};
  Served s = serveAll(input, [&](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
    ++handled;
    return RawValue{};
  });
  EXPECT_FALSE(s.err);
  EXPECT_EQ(handled, 300);
  // Repeats collapse in a set, so 300 entries mean 300 different answers, one for each id.
  EXPECT_EQ(std::set<std::string>(s.lines.begin(), s.lines.end()).size(), 300u);
}

std::string statusRequest(int id) { return base::sprintf(R"({"id":%d,"method":"status"})" "\n", id); }

// The ids of the answers among lines, each as often as it was answered.
std::multiset<std::string> answeredIds(const std::vector<std::string>& lines) {
  std::multiset<std::string> ids;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("\"id\":");
    if (at != std::string::npos) ids.insert(line.substr(at + 5, line.find(',', at) - at - 5));
  }
  return ids;
}

TEST(ConnTest, AHostThatDoesNotReadIsReadFromNoFurtherUntilItCatchesUp) {
  // Answers pile up past the bound by their number, or by their size.
  const std::string big(4096, 'x');
  // Each case leaves the other bound far away. In "bytes" the bound is 10240 and a result has 4098
  // bytes: two answers stay below it, the third goes past it, while 1000 messages are out of
  // reach.
  const struct {
    std::string name;
    Conn::Backlog backlog;
    std::string result;
  } cases[] = {
      {"messages", {8, 1024 * 1024}, "true"},
      {"bytes", {1000, 10 * 1024}, "\"" + big + "\""},
  };
  constexpr int kRequests = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    out.hold();
    Conn conn(out, c.backlog);
    PipeInput in;
    std::mutex mu;
    std::condition_variable cv;
    int handled = 0;
    Serving serving(conn, in, [&](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
      std::lock_guard l(mu);
      ++handled;
      cv.notify_all();
      return RawValue{c.result};
    });
    // One request at a time, until one is not read within a while.
    int read = 0;
    // Feeding one at a time keeps requests from piling up among the workers, so the count shows
    // where the reading stops. If request read + 1 is not handled within 300 ms, the reader is
    // taken to be waiting for room.
    for (; read < kRequests; ++read) {
      in.feed(statusRequest(read + 1));
      std::unique_lock l(mu);
      if (!cv.wait_for(l, 300ms, [&] { return handled == read + 1; })) break;
    }
    // Past the bound by a request at most, which came while the last answer
    // was on its way to the output.
    EXPECT_LT(read, 15);
    // Starts at read + 2 because the loop has already fed request read + 1, the one that was not
    // handled. With read 9, request 10 is waiting in the input and 11 to 40 are added, so each id
    // is fed exactly once.
    for (int id = read + 2; id <= kRequests; ++id) in.feed(statusRequest(id));
    out.release();
    ASSERT_TRUE(out.waitFor(kRequests));
    in.close();
    base::Error err;
    ASSERT_TRUE(serving.wait(err));
    EXPECT_FALSE(err);
    const std::multiset<std::string> ids = answeredIds(out.lines());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
    // The total above and a count of 1 for each id together show that pausing and resuming neither
    // lost a request nor answered one twice.
    for (int id = 1; id <= kRequests; ++id) EXPECT_EQ(ids.count(std::to_string(id)), 1u) << id;
  }
}

TEST(ConnTest, AfterAFailedWriteTheDroppedAnswersNeverHoldUpTheReading) {
  // The host reads nothing until the reading has stopped, then closes its
  // end: the answers waiting then are dropped, and count as gone.
  RecordingOutput out(/*failFrom=*/1);
  out.hold();
  Conn conn(out, Conn::Backlog{4, 1024});
  std::string input;
  for (int id = 1; id <= 500; ++id) input += statusRequest(id);
  std::atomic<int> handled{0};
  PipeInput in;
  in.feed(input);
  in.close();
  Serving serving(conn, in, [&](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
    ++handled;
    return RawValue{};
  });
  // Polls for up to about a second until the channel is past its bound of 4 messages, then allows
  // 20 ms in which an unbounded reader would run on through the rest of the 500.
  for (int i = 0; i < 1000 && handled < 5; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(handled, 500);
  out.release();
  base::Error err;
  ASSERT_TRUE(serving.wait(err));
  EXPECT_FALSE(err);
  // Reaching 500 takes a reader that woke up again: the messages dropped after the failed write
  // have to count towards making room, or Serve would wait for an output that takes nothing more.
  // The failure itself is not Serve's error.
  EXPECT_EQ(handled, 500);
  EXPECT_EQ(out.writes().size(), 1u);
}

TEST(ConnTest, AWorkerIsFreeOnceItsAnswerIsHandedToTheOutput) {
  // The host reads nothing; each request comes after the last has answered,
  // so one worker can take them all, and no more threads are needed.
  constexpr int kRequests = 20;
  RecordingOutput out;
  out.hold();
  // The default backlog of 4096 messages is far above the 20 requests, so the reading does not
  // pause here and the held output is the only thing that could tie up a worker.
  Conn conn(out);
  PipeInput in;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int handled = 0;
  Serving serving(conn, in, [&](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
    std::lock_guard l(mu);
    threads.insert(std::this_thread::get_id());
    ++handled;
    cv.notify_all();
    return RawValue{};
  });
  for (int id = 1; id <= kRequests; ++id) {
    in.feed(statusRequest(id));
    std::unique_lock l(mu);
    // The next request is fed only after this handler has run, so a worker that hands its answer
    // over without waiting for the write is free for it. If workers waited for the held output,
    // each request would need a new thread.
    ASSERT_TRUE(cv.wait_for(l, kPatience, [&] { return handled == id; }));
  }
  {
    std::lock_guard l(mu);
    // Now and then a request may wait long enough for the pool to add a
    // worker; a thread per unread answer is what must not happen.
    EXPECT_LE(threads.size(), 3u);
  }
  out.release();
  ASSERT_TRUE(out.waitFor(kRequests));
}

TEST(ConnTest, ARequestsNotificationsLeaveBeforeItsAnswer) {
  RecordingOutput out;
  Conn conn(out);
  std::string input;
  for (int id = 1; id <= 50; ++id) input += base::sprintf(R"({"id":%d,"method":"login.start","params":%d})" "\n", id, id);
  PipeInput in;
  in.feed(input);
  in.close();
  const base::Error err = conn.Serve(base::Context::background(), in,
                                     [&](const base::Context&, const std::string&, const std::string& params) -> HandlerResult {
                                       conn.Emit("status", RawValue{params});
                                       return RawValue{params};
                                     });
  EXPECT_FALSE(err);
  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 100u);
  // A line that is missing gives 100, the size of the list, so a lost notification fails the
  // comparison too.
  const auto indexOf = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  for (int id = 1; id <= 50; ++id) {
    EXPECT_LT(indexOf(base::sprintf(R"({"jsonrpc":"2.0","method":"emit","params":{"data":%d,"event":"status"}})", id)),
              indexOf(base::sprintf(R"({"jsonrpc":"2.0","id":%d,"result":%d})", id, id)))
        << id;
  }
}

TEST(ConnTest, AfterAFailedWriteNothingIsWrittenButRequestsAreStillHandled) {
  // The second write is the first to fail and is still recorded, which is why two answers are
  // expected. Both belong to "initialize" requests and are written before the next line is read,
  // so their order is fixed.
  RecordingOutput out(/*failFrom=*/2);
  Conn conn(out);
  PipeInput in;
  std::atomic<int> handled{0};
  in.feed(R"({"id":1,"method":"initialize"})" "\n" R"({"id":2,"method":"initialize"})" "\n"
          R"({"id":3,"method":"status"})" "\n" "bad\n" R"({"id":4,"method":"shutdown"})" "\n");
  in.close();
  base::Error err = conn.Serve(base::Context::background(), in,
                               [&](const base::Context&, const std::string&, const std::string&) -> HandlerResult {
                                 ++handled;
                                 return RawValue{};
                               });
  EXPECT_FALSE(err);
  // Ids 1 to 4; the line "bad" does not reach the handler, and its warning is dropped along with
  // the answers to 3 and 4.
  EXPECT_EQ(handled, 4);
  // Serve has returned, so these two would be written at once instead of being queued. The earlier
  // failure has to hold on this path as well.
  conn.Log("info", "later", {});
  conn.Emit("status", RawValue{"{}"});
  EXPECT_EQ(out.writes(), (std::vector<std::string>{
                              R"({"jsonrpc":"2.0","id":1,"result":null})" "\n",
                              R"({"jsonrpc":"2.0","id":2,"result":null})" "\n",
                          }));
}

TEST(ConnTest, NotificationsAndMessagesAreWrittenCompactInMemberOrder) {
  RecordingOutput out;
  Conn conn(out);
  conn.Log("info", "saved %v for %s", {base::newError("credentials"), "<bob> & \xff\xe2\x80\xa8"});
  conn.Emit("status", RawValue{R"({"connected" : false, "server" : "a&b"})"});
  conn.Notify("ping", RawValue{});
  // Dropping a message that cannot be encoded is not a write failure: the messages sent after it
  // still go out.
  conn.Notify("ignored", RawValue{"{bad"});  // cannot be encoded: dropped
  conn.Emit("status", RawValue{"[1,"});      // the same
  // Sets every member at once, which no normal message does, to fix the order in which they are
  // written. The "1.0" must come out as "2.0", since send sets the version itself.
  message m;
  m.JSONRPC = "1.0";
  m.ID = RawValue{"5"};
  m.Method = "m";
  m.Params = RawValue{"[1]"};
  m.Result = RawValue{"true"};
  m.Error.emplace(-1, "e<");
  conn.send(m);
  // With nothing set, absent members are left out altogether, in contrast to the notification
  // "ping" above, whose empty params are written as null.
  conn.send(message{});
  // The first expected line is pieced together from raw and ordinary literals, because the bytes
  // of the replacement character need escapes that a raw literal would not process.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","method":"log","params":{"level":"info","message":"saved credentials for \u003cbob\u003e \u0026 )"
                             "\xef\xbf\xbd"
                             R"(\u2028"}})",
                             R"({"jsonrpc":"2.0","method":"emit","params":{"data":{"connected":false,"server":"a\u0026b"},"event":"status"}})",
                             R"({"jsonrpc":"2.0","method":"ping","params":null})",
                             R"({"jsonrpc":"2.0","id":5,"method":"m","params":[1],"result":true,"error":{"code":-1,"message":"e\u003c"}})",
                             R"({"jsonrpc":"2.0"})",
                         }));
}

TEST(ConnTest, ConcurrentSendersNeverInterleave) {
  RecordingOutput out;
  Conn conn(out);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are running; conn is
    // shared by all of them, which is the point of the test.
    senders.emplace_back([&conn, t] {
      for (int i = 0; i < 50; ++i) {
        if (i % 2 == 0) {
          conn.Log("info", "sender %d message %d", {t, i});
        } else {
          // With i below 50, t * 100 + i is different for each reply. Even values of i send log
          // notifications, so both kinds of message compete for the output.
          conn.reply(RawValue{std::to_string(t * 100 + i)}, RawValue{R"({"n":[1,2,3]})"});
        }
      }
    });
  }
  for (std::thread& s : senders) s.join();
  const std::vector<std::string> lines = out.lines();
  // 8 threads with 50 messages each. lines() has already checked that each write is exactly one
  // line; parsing then shows that no text of another sender got into it.
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(base::json::parse(line).ok()) << line;
  }
}

}  // namespace
}  // namespace rpc
