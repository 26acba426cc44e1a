/*
 * Converts text between UTF-8 and UTF-16 without ever failing: bad input turns into U+FFFD.
 * utf8ToUtf16 walks the bytes with nextCodePoint, which checks and decodes one sequence at a time,
 * then splits code points above U+FFFF into a surrogate pair. utf16ToUtf8 joins a lead surrogate
 * with the trail right after it into one code point and writes each code point with appendUtf8.
 */
#include "clipboard/utf16.h"

#include <cstdint>

namespace tandemly {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i] and advances i; invalid input (bad
// lead byte, bad continuation, overlong form, surrogate, above U+10FFFF)
// yields U+FFFD and consumes one byte.
char32_t nextCodePoint(std::string_view text, size_t& i) {
  auto b = static_cast<uint8_t>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte gives the length: 0xF0 and up means four bytes, 0xE0 three, 0xC0 two; a stray
  // continuation byte (0x80 to 0xBF) gets 0 and is rejected next.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // Lead bytes above 0xF4 can only start values above U+10FFFF, and a sequence cut off by the end
  // of the text is refused rather than read past the end.
  if (len == 0 || b > 0xF4 || i + len > text.size()) {
    ++i;
    return kReplacement;
  }
  // The mask keeps the lead byte's payload bits: 0x3F >> 1 = 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t cp = b & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<uint8_t>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = cp << 6 | (c & 0x3F);
  }
  // The smallest value each length may carry; anything smaller is an overlong form, e.g. C0 80
  // decodes to 0, which is below 0x80, so it becomes U+FFFD.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Each byte yields at most one UTF-16 unit, since a four-byte sequence gives only two, so this
  // is enough room.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = nextCodePoint(text, i);
    if (cp >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives lead 0xD83D, and
      // 0xF600 & 0x3FF = 0x200 gives trail 0xDE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // A lead surrogate pairs only with a trail right after it; a lone lead or a lone trail falls
    // to the next branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    appendUtf8(out, u);
  }
  return out;
}

}  // namespace tandemly
