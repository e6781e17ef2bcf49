/*
 * Converts text between UTF-8 and UTF-16 one rune at a time, leaving the UTF-8 side to
 * DecodeUtf8Rune and AppendUtf8.
 */
#include "internal/runtime/utf16.h"

#include <cstdint>

#include "internal/runtime/utf8.h"

namespace velora {

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    int32_t decoded = DecodeUtf8Rune(s, i, &n);
    // A failed decode sets n to 1, so scanning resumes at the very next byte and each rejected
    // byte yields its own U+FFFD.
    uint32_t r = decoded < 0 ? 0xFFFDu : static_cast<uint32_t>(decoded);
    if (r >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t r = s[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins the pair again: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // ++i skips the low half.
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = 0xFFFD;
    }
    AppendUtf8(out, r);
  }
  return out;
}

}  // namespace velora
