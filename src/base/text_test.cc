/*
 * The tests compare the helpers with literal inputs and results. Malformed input is spelled as \x
 * bytes, so that each case shows exactly which byte is at fault. The larger tables run through a
 * loop that names the failing row, by a trace or by the quoted input. The UTF-16 tests cover both
 * directions, first with valid pairs and then with the exact error texts.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextTest, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("\u00a0\t x y \u3000\n"), "x y");
  EXPECT_EQ(trimSpace(" \u2003 "), "");
  // Two thin spaces in a row make one cut, and the line break at the end adds no third word.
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
  // Four characters against a limit of 3, so the text is cut and encoded anew. The literal is
  // split because "b" and "c" would otherwise be read as further hex digits.
  EXPECT_EQ(truncateRunes("a\xff" "bc", 3), "a\uFFFDb");
  EXPECT_EQ(truncateRunes("a\xff", 5), "a\xff") << "no cut keeps the bytes";
}

TEST(TextTest, InvalidSequencesDecodeByteByByte) {
  // ED is a permitted lead but the decoded value is D800; A0 and 80 then fail one by one as leads.
  EXPECT_EQ(toValidUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD") << "surrogates are invalid";
  EXPECT_EQ(toValidUTF8("\xc0\xaf"), "\uFFFD\uFFFD") << "overlong";
  EXPECT_EQ(toValidUTF8("ok\xe2\x82"), "ok\uFFFD\uFFFD") << "truncated";
  EXPECT_EQ(toValidUTF8("€"), "€");
}

TEST(TextTest, ControlsAreTakenOutOfTextsForPeople) {
  const struct {
    // std::string and not a pointer, so that a row can hold a NUL when its length is given.
    std::string in;
    std::string want;
  } rows[] = {
      {"plain Ünïcode text", "plain Ünïcode text"},
      {"line\nbreak\r\ttab", "line break  tab"},
      {std::string("nul\0byte", 8), "nul byte"},
      {"\x1b[31mred\x1b[0m\x7f", " [31mred [0m "},
      {"c1\xc2\x85\xc2\x9bx", "c1  x"},                              // U+0085, U+009B
      {"\xe2\x80\xaegnp.exe", "gnp.exe"},                            // U+202E
      {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c\xe2\x80\x8e\xe2\x80\x8f" "d\xd8\x9c", "abcd"},  // U+2066, U+2069, U+200E, U+200F, U+061C
      {"\xe2\x80\x8bzero width stays", "\xe2\x80\x8bzero width stays"},          // U+200B is no control
      {"bad \xff byte", "bad \xff byte"},
  };
  // quote makes control characters visible in the failure message.
  for (const auto& r : rows) EXPECT_EQ(withoutControls(r.in), r.want) << quote(r.in);
}

TEST(TextTest, UTF16ConversionsRoundTrip) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"C:\\Users\\\u00dctz\\AppData", u"C:\\Users\\\u00dctz\\AppData"},
      {"\u20ac \u4e2d", u"\u20ac \u4e2d"},
      {"\U0001F600", u"\U0001F600"},  // a surrogate pair in UTF-16
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  // Both directions are held against the written value, not just against each other, so mistakes
  // that cancel out would still show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    Result<std::u16string> wide = utf8ToUTF16(c.utf8);
    ASSERT_TRUE(wide.ok()) << wide.error().text();
    EXPECT_EQ(*wide, c.utf16);
    Result<std::string> narrow = utf16ToUTF8(c.utf16);
    ASSERT_TRUE(narrow.ok()) << narrow.error().text();
    EXPECT_EQ(*narrow, c.utf8);
  }
}

TEST(TextTest, UTF16ConversionsRejectInvalidInput) {
  const struct {
    std::string utf8;
    std::string text;
  } bad8[] = {
      {"ok\xff", "invalid UTF-8 at byte 2"},
      {"\xc3\x9c\xc0\xaf", "invalid UTF-8 at byte 2"},  // overlong
      {"\xed\xa0\x80", "invalid UTF-8 at byte 0"},       // an encoded surrogate
      {"ab\xe2\x82", "invalid UTF-8 at byte 2"},          // truncated
  };
  // N counts bytes, not characters: C3 9C is one valid character, yet the error behind it is at
  // byte 2. For a truncated sequence it is the offset of the lead.
  for (const auto& c : bad8) {
    SCOPED_TRACE(c.utf8);
    Result<std::u16string> wide = utf8ToUTF16(c.utf8);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().text(), c.text);
  }
  const struct {
    std::u16string utf16;
    std::string text;
  } bad16[] = {
      {std::u16string{u'a', char16_t(0xD800)}, "invalid UTF-16 at unit 1"},             // high alone at the end
      {std::u16string{char16_t(0xD800), u'b'}, "invalid UTF-16 at unit 0"},             // high, then no low
      {std::u16string{u'x', char16_t(0xDC00), u'y'}, "invalid UTF-16 at unit 1"},       // low alone
      {std::u16string{char16_t(0xDBFF), char16_t(0xDBFF)}, "invalid UTF-16 at unit 0"},  // two highs
  };
  for (const auto& c : bad16) {
    SCOPED_TRACE(c.text);
    Result<std::string> narrow = utf16ToUTF8(c.utf16);
    ASSERT_FALSE(narrow.ok());
    EXPECT_EQ(narrow.error().text(), c.text);
  }
}

}  // namespace
}  // namespace base
