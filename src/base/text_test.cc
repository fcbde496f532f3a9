#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextTest, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("\u00a0\t x y \u3000\n"), "x y");
  EXPECT_EQ(trimSpace(" \u2003 "), "");
  const auto words = splitFields("  Team\u2009\u2009 Sync\r\n");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "Team");
  EXPECT_EQ(words[1], "Sync");
}

TEST(TextTest, CountAndCutByCodePoints) {
  EXPECT_EQ(runeCount("äöü"), 3u);
  EXPECT_EQ(runeCount("a\xffz"), 3u) << "an invalid byte counts as one";
  EXPECT_EQ(truncateRunes("äöü", 3), "äöü");
  EXPECT_EQ(truncateRunes("äöü", 2), "äö");
  EXPECT_EQ(truncateRunes("a\xff" "bc", 3), "a\uFFFDb");
  EXPECT_EQ(truncateRunes("a\xff", 5), "a\xff") << "no cut keeps the bytes";
}

TEST(TextTest, InvalidSequencesDecodeByteByByte) {
  EXPECT_EQ(toValidUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD") << "surrogates are invalid";
  EXPECT_EQ(toValidUTF8("\xc0\xaf"), "\uFFFD\uFFFD") << "overlong";
  EXPECT_EQ(toValidUTF8("ok\xe2\x82"), "ok\uFFFD\uFFFD") << "truncated";
  EXPECT_EQ(toValidUTF8("€"), "€");
}

}  // namespace
}  // namespace base
