// Unicode text helpers on UTF-8 strings: decoding, white space, trimming,
// splitting, counting and cutting by code points, Go-style quoting.
// Invalid UTF-8 is handled byte by byte: each byte that does not start a
// valid sequence counts as one character and reads as U+FFFD.
// The conversions between UTF-8 and UTF-16 are the exception: they are
// strict and fail on invalid input instead of replacing it.
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
// A text from elsewhere made fit to show a person on one line: C0 and C1
// control characters (DEL too; line breaks and tabs included) become a
// blank, and the bidirectional controls that can reorder what is shown
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) are removed.
// Everything else, invalid bytes included, stays as it is.
std::string withoutControls(std::string_view s);
// Offset of the first byte that is not part of valid UTF-8; s.size() when
// all of s is valid.
std::size_t invalidUTF8At(std::string_view s);
// Replaces every invalid byte with U+FFFD.
std::string toValidUTF8(std::string_view s);
// Double-quoted text with backslash escapes for quotes, backslashes and
// characters that are not printable (\n, \t, \xNN, \uNNNN, \UNNNNNNNN).
std::string quote(std::string_view s);
// ASCII-only case folding comparison.
bool equalFoldASCII(std::string_view a, std::string_view b);
// s with the ASCII letters A-Z in lower case; other bytes stay.
std::string lowerASCII(std::string_view s);

// UTF-8 to UTF-16 and back, the one pair of conversions for every text that
// crosses into or out of the system's wide-character calls. Both are strict:
// a malformed, overlong or truncated UTF-8 sequence, an encoded surrogate, or
// an unpaired surrogate in UTF-16 fails with "invalid UTF-8 at byte N" or
// "invalid UTF-16 at unit N" (N counted from 0), and nothing is replaced.
Result<std::u16string> utf8ToUTF16(std::string_view s);
Result<std::string> utf16ToUTF8(std::u16string_view s);
#ifdef _WIN32
// The same for the Windows calls, whose wchar_t holds UTF-16.
Result<std::wstring> toWide(std::string_view s);
Result<std::string> fromWide(std::wstring_view s);
#endif

}  // namespace base
