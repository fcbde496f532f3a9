/*
 * Code points are read from UTF-8 in one place, decodeRune, and written in one place, appendRune;
 * the other functions build on these two. Their loops move on by the size decodeRune reports,
 * which is at least 1 before the end of the input, so they finish on malformed text too. They
 * differ in what a bad byte becomes: ordinary text when trimming and splitting, a hex escape when
 * quoting, U+FFFD when repairing or cutting, an error when converting to UTF-16. The views from
 * trimSpace and splitFields point into the caller's bytes and must not outlive them.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace base {

DecodedRune decodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0, false};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // One byte is consumed whatever went wrong, so the bytes behind a broken lead are tried again as
  // starts of their own.
  const DecodedRune bad{kReplacementChar, 1, false};
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could begin nothing but overlong forms, and 80 to BF are continuation bytes; neither
  // is accepted as a lead.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // need counts the bytes after the lead, so pos + need is the index of the last one. For
  // "ok\xe2\x82" at pos 2 that is 4, the size of s, and the sequence is cut short.
  if (pos + need >= s.size()) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char c = b(i);
    if ((c & 0xC0) != 0x80) return bad;
    // Six bits come in with each continuation byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF yields 0x2F, below its minimum 0x800; F4
  // 90 80 80 yields 0x110000; ED A0 80 yields the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, need + 1, true};
}

void appendRune(std::string& out, char32_t r) {
  // With this substitution the output stays valid UTF-8 for any value passed in.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero width space, which therefore counts as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = decodeRune(s, start);
    if (!d.valid || !isSpace(d.rune)) break;
    start += d.size;
  }
  // UTF-8 is decoded forwards, so the end is found by walking on and noting the position after
  // each character that is not white space. In "\tx y\n" start is 1, end becomes 2 after x and 4
  // after y, and the line break leaves it there. When s is all white space, end stays equal to
  // start.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    i += d.size;
    if (!d.valid || !isSpace(d.rune)) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means that no word is open. The second blank of a run finds none open and so adds no
  // empty word.
  std::size_t wordStart = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    const bool space = d.valid && isSpace(d.rune);
    if (space && wordStart != std::string_view::npos) {
      words.push_back(s.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += d.size;
  }
  // A word that reaches the end of s has no blank behind it to close it.
  if (wordStart != std::string_view::npos) words.push_back(s.substr(wordStart));
  return words;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).size;
  return n;
}

std::string truncateRunes(std::string_view s, std::size_t n) {
  // Past this check s has more than n characters, so the loop below cannot run into the end.
  if (runeCount(s) <= n) return std::string(s);
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const DecodedRune d = decodeRune(s, i);
    // The character is encoded anew instead of copied; that is what turns a bad byte into U+FFFD.
    appendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    const char32_t r = d.rune;
    if (!d.valid) {
      out.append(s.substr(i, d.size));
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out += ' ';
    } else if (r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
               (r >= 0x2066 && r <= 0x2069)) {
      // dropped
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::size_t invalidUTF8At(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII, the bulk of every text here, eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy, because s.data() + i need not be aligned for a 64-bit read.
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask holds the top bit of each byte, so the test does not depend on byte order. Since
      // i stands at the start of a character, the jump cannot land inside a sequence.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const DecodedRune d = decodeRune(s, i);
    if (!d.valid) return i;
    i += d.size;
  }
  return s.size();
}

std::string toValidUTF8(std::string_view s) {
  const std::size_t valid = invalidUTF8At(s);
  std::string out;
  // A first guess at the size: a bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  out.append(s.substr(0, valid));
  for (std::size_t i = valid; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      appendRune(out, kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

namespace {

// Characters outside the Unicode categories L, M, N, P, S and the ASCII
// blank: controls, format characters, separators, private use and
// non-characters. Unassigned code points are treated as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of each plane, as in 0x1FFFF & 0xFFFE == 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes the highest digit first: 0x1B with two digits takes shift 4 for "1", then shift 0 for
// "b". Higher bits of v are dropped, so the caller picks a width that fits.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      // Taken from s, because d.rune is U+FFFD for any bad byte and would lose its value.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += d.size;
      continue;
    }
    const char32_t r = d.rune;
    // The named escapes are matched before isPrint, which accepts the quote and the backslash and
    // would let them through bare.
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes of multi-byte characters lie outside A-Z and must match exactly, so "Ä" and "ä"
    // differ.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base

namespace base {

Result<std::u16string> utf8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (!d.valid) return newError("invalid UTF-8 at byte " + std::to_string(i));
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
    } else {
      // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give DE00.
      const char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
    i += d.size;
  }
  return out;
}

Result<std::string> utf16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // The bound is tested before s[i + 1] is read; a high surrogate at the end falls through to
    // the error.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // Steps over the low half; the loop's own step takes the high one.
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      return newError("invalid UTF-16 at unit " + std::to_string(i));
    }
    appendRune(out, r);
  }
  return out;
}

#ifdef _WIN32
// toWide and fromWide copy unit by unit, which is right only while both types have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows keeps UTF-16 in wchar_t");

Result<std::wstring> toWide(std::string_view s) {
  Result<std::u16string> u = utf8ToUTF16(s);
  if (!u.ok()) return u.error();
  return std::wstring(u->begin(), u->end());
}

Result<std::string> fromWide(std::wstring_view s) {
  return utf16ToUTF8(std::u16string(s.begin(), s.end()));
}
#endif

}  // namespace base
