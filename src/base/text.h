// Unicode text helpers on UTF-8 strings: decoding, white space, trimming,
// splitting, counting and cutting by code points, Go-style quoting.
// Invalid UTF-8 is handled byte by byte: each byte that does not start a
// valid sequence counts as one character and reads as U+FFFD.
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for an invalid byte
  std::size_t size;  // bytes consumed, at least 1 (0 only at the end)
  bool valid;        // false when the byte does not start valid UTF-8
};

// Decodes the code point that starts at s[pos]. Surrogates, overlong forms
// and values above U+10FFFF are invalid and consume one byte.
DecodedRune decodeRune(std::string_view s, std::size_t pos);
void appendRune(std::string& out, char32_t r);

// Unicode white space (the Z categories and the ASCII/Latin-1 controls
// \t \n \v \f \r U+0085).
bool isSpace(char32_t r);

std::string_view trimSpace(std::string_view s);
// Splits at runs of white space; no empty words.
std::vector<std::string_view> splitFields(std::string_view s);
std::size_t runeCount(std::string_view s);
// Keeps the first n characters. When s has more than n, invalid bytes in the
// kept part become U+FFFD; otherwise s comes back byte for byte.
std::string truncateRunes(std::string_view s, std::size_t n);
// Replaces every invalid byte with U+FFFD.
std::string toValidUTF8(std::string_view s);
// Double-quoted text with backslash escapes for quotes, backslashes and
// characters that are not printable (\n, \t, \xNN, \uNNNN, \UNNNNNNNN).
std::string quote(std::string_view s);
// ASCII-only case folding comparison.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
