#include "base/json.h"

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

}  // namespace
}  // namespace base::json
