/*
 * Feeds lines as the plug-in would write them through classify and describe, and compares the
 * resulting texts and the style of the first one. A second test looks at classify alone, because
 * the ids it returns serve as lookup keys for answers. No plug-in process is needed, since both
 * functions work on strings.
 */
#include "console/display.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(Display, LinesFromThePlugin) {
  struct Case {
    std::string line;
    // Handed to describe by the test, because an answer line carries only an id and not the method
    // it belongs to.
    std::string method;  // of the answered request
    std::vector<std::string> shown;
    Style style;
  };
  // The row with an empty method stands for an answer whose id is unknown and expects "answer: "
  // without a name. The last two rows expect the whole line back unchanged: one is not JSON, the
  // other is an emit for an event other than "status".
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"connected":false}})", "status", {"answer to status: not connected"},
       Style::answer},
      {R"({"jsonrpc":"2.0","id":3,"result":{"connected":true,"server":"https://c.example","user":"alice","displayName":"Alice A"}})",
       "login.password",
       {"answer to login.password: connected to https://c.example as alice (Alice A)"},
       Style::answer},
      {R"({"jsonrpc":"2.0","id":"x","result":{"connected":false,"loginUrl":"https://c.example/login/v2/flow/1","error":"Timed out"}})",
       "login.start",
       {"answer to login.start: not connected; browser login waiting at https://c.example/login/v2/flow/1; last "
        "login failed: Timed out"},
       Style::answer},
      {R"({"jsonrpc":"2.0","id":4,"result":{"url":"https://c.example/call/abc","token":"abc","warnings":["w1","w2"]}})",
       "room.create",
       {"answer to room.create: conversation https://c.example/call/abc (token abc)", "  warning: w1",
        "  warning: w2"},
       Style::answer},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "initialize", {"answer to initialize: ready"}, Style::answer},
      {R"({"jsonrpc":"2.0","id":2,"result":true})", "configure", {"answer to configure: done"}, Style::answer},
      {R"({"jsonrpc":"2.0","id":9,"result":[1,2]})", "", {"answer: [1,2]"}, Style::answer},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Not connected."}})", "room.create",
       {"error from room.create (-32000): Not connected."},
       Style::failure},
      {R"({"jsonrpc":"2.0","method":"log","params":{"level":"warn","message":"open browser: no"}})", "",
       {"log warn: open browser: no"},
       Style::warn},
      {R"({"jsonrpc":"2.0","method":"log","params":{"level":"error","message":"e"}})", "", {"log error: e"},
       Style::error},
      {R"({"jsonrpc":"2.0","method":"emit","params":{"data":{"connected":false},"event":"status"}})", "",
       {"status event: not connected"},
       Style::event},
      {"not json", "", {"other line from the plug-in: not json"}, Style::note},
      {R"({"jsonrpc":"2.0","method":"emit","params":{"data":1,"event":"other"}})", "",
       {R"(other line from the plug-in: {"jsonrpc":"2.0","method":"emit","params":{"data":1,"event":"other"}})"},
       Style::note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Shown> shown = describe(classify(c.line), c.line, c.method);
    std::vector<std::string> texts;
    for (const Shown& s : shown) texts.push_back(s.text);
    // Comparing the complete list also catches a missing or surplus line, such as a warning
    // dropped from the three lines for room.create.
    EXPECT_EQ(texts, c.shown);
    // Has to stop the test here, since shown[0] below is undefined for an empty vector.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].style, c.style);
  }
}

TEST(Display, AnswerIdsMatchWhatWasSent) {
  // The console sends whole numbers as ids and looks answers up by their text.
  EXPECT_EQ(classify(R"({"jsonrpc":"2.0","id":12,"result":null})").id, "12");
  // The quotes stay part of the id, so an answer with the string "12" cannot be matched to a
  // request sent with the number 12.
  EXPECT_EQ(classify(R"({"jsonrpc":"2.0","id":"12","result":null})").id, "\"12\"");
  // An id with neither result nor error is not an answer, so it must not end the wait for one.
  Incoming noResult = classify(R"({"jsonrpc":"2.0","id":12})");
  EXPECT_EQ(noResult.kind, Incoming::Kind::other);
}

}  // namespace
}  // namespace console
