/*
 * Compares whole formatted outputs with the expected texts, then checks which arguments errorf
 * wraps.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Error err = newError("boom");
  // The largest uint64 shows that unsigned values are stored apart from signed ones: cast to int64
  // it would print as -1.
  const Case cases[] = {
      {sprintf("%v|%s|%d", err, std::string("text"), 42), "boom|text|42"},
      {sprintf("%d %d", -7, std::uint64_t{18446744073709551615u}), "-7 18446744073709551615"},
      {sprintf("100%% %v", "done"), "100% done"},
      {sprintf("%q", "a\"b\\c\nd\x01\x7f"), R"("a\"b\\c\nd\x01\x7f")"},
      {sprintf("%q", " héllo\u2028"), "\" héllo\\u2028\""},
      {sprintf("%q", std::string("\xff")), R"("\xff")"},
      {sprintf("%v and %v", "one"), "one and %!v(MISSING)"},
      {sprintf("%w", err), "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfWrapsOnlyPercentW) {
  const Error a = newError("a"), b = newError("b");
  const Error e = errorf("%v then %w", a, b);
  EXPECT_EQ(e.text(), "a then b");
  // Under %v only the text of a reaches the message, so a must not be found in e.
  EXPECT_FALSE(isError(e, a));
  EXPECT_TRUE(isError(e, b));
}

}  // namespace
}  // namespace base
