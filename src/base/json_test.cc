#include "base/json.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Inner {
  std::string token;
};
Error readJson(const Value& v, Inner& r, std::string_view) {
  return readObject(v, "Inner", {field("token", r.token)});
}

struct Record {
  std::string name;
  std::string Name;  // exact-case twin: an exact match wins
  bool flag = false;
  std::int64_t count = 0;
  Inner inner;
  std::optional<Value> data;
};
Error readJson(const Value& v, Record& r, std::string_view) {
  return readObject(v, "Record",
                    {field("name", r.name), field("Name", r.Name), field("flag", r.flag), field("count", r.count),
                     field("inner", r.inner), field("data", r.data)});
}

TEST(JsonReadTest, MembersMatchWithoutCaseExactPreferred) {
  Record r;
  ASSERT_FALSE(decode(R"({"NAME":"a","Name":"b","FLAG":true,"Count":-3,"INNER":{"Token":"t"},"extra":[1]})", r));
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.Name, "b");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.count, -3);
  EXPECT_EQ(r.inner.token, "t");
  EXPECT_FALSE(r.data) << "missing raw member stays absent";
}

TEST(JsonReadTest, NullAndMissingLeaveFieldsAsTheyWere) {
  Record r;
  r.name = "kept";
  ASSERT_FALSE(decode(R"({"name":null,"data":null})", r));
  EXPECT_EQ(r.name, "kept");
  ASSERT_TRUE(r.data);
  EXPECT_TRUE(r.data->is_null());
  ASSERT_FALSE(decode("null", r));
  EXPECT_EQ(r.name, "kept");
}

TEST(JsonReadTest, FailuresHaveReadableTexts) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1000.0 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"([1,2])", "json: cannot unmarshal array into Record"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    EXPECT_EQ(decode(c.text, r).text(), c.want);
  }
  Record r;
  EXPECT_TRUE(decode("", r).text().starts_with("json: parse error"));
  EXPECT_TRUE(decode("{} x", r));
  EXPECT_TRUE(decode("\xEF\xBB\xBF{}", r)) << "a byte-order mark is refused";
}

TEST(JsonWriteTest, EscapingAndInvalidUTF8) {
  EXPECT_EQ(quoted("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(quoted("line\u2028para\u2029"), R"("line\u2028para\u2029")");
  EXPECT_EQ(quoted("tab\t\x01\\ ü"), "\"tab\\t\\u0001\\\\ ü\"");
  EXPECT_EQ(quoted("bad\xff"), "\"bad\uFFFD\"");
}

TEST(JsonWriteTest, WriterIsCompactAndTablesSorted) {
  Writer w;
  w.beginObject().key("z").integer(1).key("a").beginArray().string("x").boolean(false).null().endArray();
  w.key("t");
  writeJson(w, std::map<std::string, int>{{"b", 2}, {"a", 1}});
  w.endObject();
  EXPECT_EQ(w.text(), R"({"z":1,"a":["x",false,null],"t":{"a":1,"b":2}})");
  EXPECT_EQ(encode(nlohmann::json{{"roomType", 3}, {"roomName", "n<"}}), R"({"roomName":"n\u003c","roomType":3})");
}

TEST(JsonRawTest, CompactKeepsNumbersDigitForDigit) {
  EXPECT_EQ(*compact(" [ 1 , \"a b\" ,{ \"k\" : null } ] "), R"([1,"a b",{"k":null}])");
  EXPECT_EQ(*compact("123456789012345678901234567890"), "123456789012345678901234567890");
  EXPECT_EQ(*compact("1.50e+10"), "1.50e+10");
  EXPECT_EQ(*compact(R"("\u003c<\u00e9\/é& ")"), R"("\u003c\u003c\u00e9\/é\u0026\u2028")")
      << "escapes stay as written; only the always-escaped characters change";
  EXPECT_FALSE(compact("[1,").ok());
}

TEST(JsonReadTest, InvalidUTF8ReadsAsReplacementCharacter) {
  Record r;
  ASSERT_FALSE(decode("{\"name\":\"x\xff\"}", r));
  EXPECT_EQ(r.name, "x\uFFFD");
  auto obj = splitObject("{\"id\":\"a\xc3\"}", "message");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->members[0].second, "\"a\uFFFD\"");
}

TEST(JsonRawTest, SplitObjectGivesCompactMembersInOrder) {
  auto obj = splitObject(R"( {"id" : [ 1 , 2 ], "method":"x", "params": {"a" : "}"} , "n":-0.0} )", "message");
  ASSERT_TRUE(obj.ok());
  ASSERT_EQ(obj->members.size(), 4u);
  EXPECT_EQ(obj->members[0], (std::pair<std::string, std::string>{"id", "[1,2]"}));
  EXPECT_EQ(obj->members[1].second, R"("x")");
  EXPECT_EQ(obj->members[2].second, R"({"a":"}"})");
  EXPECT_EQ(obj->members[3].second, "-0.0");
  EXPECT_TRUE(splitObject("null", "message")->isNull);
  EXPECT_EQ(splitObject("true", "message").error().text(), "json: cannot unmarshal bool into message");
  EXPECT_TRUE(splitObject("{}", "message")->members.empty());
}

// Member names are read with their escapes undone; member values keep
// theirs, with the characters that are always escaped escaped, at any depth.
TEST(JsonRawTest, SplitObjectUnescapesNamesOnly) {
  auto obj = splitObject(R"({"\u0069d":"a<b\u0041", "m\"x" : [ "&", {"<":">"} ], "\u2028":" "})", "message");
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"id", R"("a\u003cb\u0041")"},
      {"m\"x", R"(["\u0026",{"\u003c":"\u003e"}])"},
      {"\u2028", R"("\u2028")"},
  };
  EXPECT_EQ(obj->members, want);
}

// A string read on its own says what a string field of a record says.
TEST(JsonRawTest, DecodeStringReadsAsAStringField) {
  struct Case {
    std::string text, want, error;
  };
  const Case cases[] = {
      {R"("plain")", "plain", ""},
      {R"( "a\u003cb\"\\ \ud834\udd1e" )", "a<b\"\\ \U0001D11E", ""},
      {"\"x\xff\"", "x\uFFFD", ""},
      {"null", "kept", ""},
      {"5", "kept", "json: cannot unmarshal number into field method of type string"},
      {R"(["in an array"])", "kept", "json: cannot unmarshal array into field method of type string"},
      {R"({"k":"in an object"})", "kept", "json: cannot unmarshal object into field method of type string"},
      {R"("a" "b")", "kept", "json: parse error"},
      {R"("open)", "kept", "json: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "kept";
    const Error err = decodeString(c.text, out, "method");
    EXPECT_EQ(out, c.want);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    }
  }
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Nesting is limited while parsing: a text at the limit reads, one level
// more fails with a readable text that names the position, however the
// levels are made and however deep the text goes.
TEST(JsonReadTest, NestingLimit) {
  ASSERT_TRUE(parse(nested(kMaxDepth)).ok());
  ASSERT_TRUE(parse(R"({"a":)" + nested(kMaxDepth - 1) + "}").ok());
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"one level too many", nested(kMaxDepth + 1),
       "json: parse error at line 1, column 513: nesting deeper than 512 levels"},
      {"objects", repeat(R"({"a":)", kMaxDepth + 1) + "1" + std::string(kMaxDepth + 1, '}'),
       "json: parse error at line 1, column 2561: nesting deeper than 512 levels"},
      {"60,000 levels in an OCS answer", R"({"ocs":{"meta":{},"data":)" + nested(60000) + "}}",
       "json: parse error at line 1, column 536: nesting deeper than 512 levels"},
      {"brackets inside strings do not count", R"(["[[[",)" + nested(kMaxDepth) + "]",
       "json: parse error at line 1, column 519: nesting deeper than 512 levels"},
      {"position on a later line", "{\n \"a\": " + nested(kMaxDepth + 1) + "}",
       "json: parse error at line 2, column 518: nesting deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), c.want);
    EXPECT_EQ(compact(c.text).error().text(), c.want);
    EXPECT_EQ(splitObject(c.text, "message").error().text(), c.want);
  }
}

// A value at the limit is read, copied, written and compacted on a thread
// with a quarter of the stack that Windows gives a thread by default
// (sanitizer builds need several times the stack and get the full 1 MiB).
TEST(JsonReadTest, ValueAtTheLimitNeedsLittleStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kStack = 1024 * 1024;
#else
  constexpr std::size_t kStack = 256 * 1024;
#endif
  struct Work {
    std::string text = R"({"data":)" + nested(kMaxDepth - 2, R"({"k":"v"})") + "}";
    bool ok = false;
  } work;
  auto run = [](void* arg) -> void* {
    auto* w = static_cast<Work*>(arg);
    Result<Value> v = parse(w->text);
    if (!v.ok()) return nullptr;
    const Value copy = *v;
    std::optional<Value> data;
    if (readObject(copy, "Record", {field("data", data)})) return nullptr;
    RawValue raw;
    (void)readJson(*data, raw, "data");
    Result<std::string> compacted = compact(w->text);
    w->ok = copy == *v && compacted.ok() && *compacted == w->text && raw.text.size() == w->text.size() - 9;
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(work.ok);
}

// A NUL byte is no end of the text: whatever follows it, the text fails, so
// nothing that compact or splitObject rescan can run past its end.
TEST(JsonReadTest, NulByteFailsTheText) {
  const std::string cases[] = {
      std::string("1\0\"", 3) + std::string(30, 'a') + "\\",
      std::string(R"({"jsonrpc":"2.0","id":2,"method":"status"})") + std::string(1, '\0') + " trailing garbage \"\\",
      std::string("\"a\0b\"", 5),
      std::string("\0", 1),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse(text).ok());
    EXPECT_FALSE(compact(text).ok());
    EXPECT_FALSE(splitObject(text, "message").ok());
  }
  EXPECT_EQ(parse(std::string("1\0", 2)).error().text(), "json: parse error at line 1, column 2: invalid character NUL");
}

// A parse error tells where and what went wrong, but never quotes the text
// it was reading: a broken line may carry a password.
TEST(JsonReadTest, ParseErrorsQuoteNothingRead) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"password":"pw-SECRET-5678\q"})",
       "json: parse error at line 1, column 29: syntax error while parsing value - invalid string: forbidden "
       "character after backslash"},
      {R"({"password":"pw-SECRET-5678)",
       "json: parse error at line 1, column 28: syntax error while parsing value - invalid string: missing closing "
       "quote"},
      {"{\"password\":\"pw-SECRET-5678\t\"}",
       "json: parse error at line 1, column 28: syntax error while parsing value - invalid string: control "
       "character must be escaped"},
      {"{\"pw-SECRET-5678\n\":1}",
       "json: parse error at line 2, column 0: syntax error while parsing object key - invalid string: control "
       "character must be escaped; expected string literal"},
      {R"({"password":"pw-SECRET-\u56G8"})",
       "json: parse error at line 1, column 28: syntax error while parsing value - invalid string: '\\u' must be "
       "followed by 4 hex digits"},
      {R"({"password":pw-SECRET-5678})",
       "json: parse error at line 1, column 13: syntax error while parsing value - invalid literal"},
      {R"({"password":-5678SECRET})",
       "json: parse error at line 1, column 18: syntax error while parsing object - invalid literal; expected '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), c.want);
    EXPECT_EQ(v.error().text().find("5678"), std::string::npos);
    EXPECT_EQ(v.error().text().find("SECRET"), std::string::npos);
  }
}

// Every well-formed text reads as nlohmann's own parser reads it, whichever
// way it is read: strings with every escape and multi-byte characters,
// numbers at the edges of each kind, repeated names, empty containers and
// blanks everywhere.
TEST(JsonReadTest, ReadsAsNlohmannDoes) {
  const std::string cases[] = {
      R"("")",
      R"("plain ü € 𝄞")",
      R"("\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC \ud834\udd1e \uDBFF\uDFFF")",
      R"(" \"quoted\" at both ends\\")",
      "0", "-0", "-0.0", "1.5", "-1.5e-3", "2E+10", "1e308", "1e-400", "0.000001",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
      "true", "false", "null",
      " \t\r\n[ ] ",
      R"([[],{},[[]],{"a":{}}])",
      R"({"b":1,"a":2,"b":3})",
      " { \"x\" : [ 1 , \"y\" , null , true , false , { } ] , \"\\u0041\" : -2 } \n",
      R"({"jsonrpc":"2.0","id":7,"method":"room.create","params":{"name":"Team <sync> & more"}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<Value> v = parse(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    const Value want = Value::parse(text);
    EXPECT_EQ(*v, want);
    EXPECT_EQ(v->dump(), want.dump());
  }
  // The kinds of numbers, which a record's int64 field tells apart.
  EXPECT_TRUE(parse("9223372036854775807")->is_number_unsigned());
  EXPECT_TRUE(parse("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse("-0")->is_number_integer());
}

// Numbers beyond a double's range: one too close to zero reads as a zero of
// its sign, as nlohmann reads it, however its digits put it there; one too
// large fails.
TEST(JsonReadTest, NumbersBeyondADoubleReadAsNlohmannDoes) {
  const std::string zeros(400, '0');
  const std::string reads[] = {
      "1e-400", "-1e-400", "0." + zeros + "1", "-0." + zeros + "5e+10", "123e-330", "1" + zeros + "e-800",
      "1e-99999999999999999999", "[4e-320,-2.5e-324,-1e-324]",
  };
  for (const std::string& text : reads) {
    SCOPED_TRACE(text);
    Result<Value> v = parse(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->dump(), Value::parse(text).dump());
  }
  const std::string refused[] = {
      "1e309", "-1e309", "1" + zeros, "0.0000000001e99999999999999999999", "[1e99999999999999999999]",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Value::accept(text));
    EXPECT_FALSE(parse(text).ok());
    EXPECT_FALSE(compact(text).ok());
  }
}

// What nlohmann refuses fails, near every edge of the grammar.
TEST(JsonReadTest, RefusesWhatNlohmannRefuses) {
  const std::string cases[] = {
      "", " ", "01", "-", "1.", ".5", "+1", "1e", "1e+", "0x10", "1e999", "-1e999", "tru", "nul", "True",
      "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "{x\":1}", "{\"a\":1,.b\":2}", "[1 2]", "[", "]", "{", "}", "[}", "{]",
      "1 2", "\"a", "\"\\", "\"\\x\"", "\"\\u12\"", "\"\\ud834\"", "\"\\ud834\\u0041\"", "\"\\udd1e\"",
      "\"\\ud834\\udd1", "\"tab\there\"", "'single'",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Value::accept(text));
    Result<Value> v = parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().text().starts_with("json: ")) << v.error().text();
    EXPECT_FALSE(compact(text).ok());
  }
}

}  // namespace
}  // namespace base::json
