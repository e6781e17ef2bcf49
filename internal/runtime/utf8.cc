/*
 * Encodes and decodes one rune at a time, and checks a whole text by stepping through it with the
 * lengths the decoder reports. Both directions reject surrogates and values past U+10FFFF, the
 * encoder by substituting U+FFFD and the decoder by returning -1.
 */
#include "internal/runtime/utf8.h"

namespace velora {

void AppendUtf8(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9, for example, becomes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// `i` must be below s.size(), since the first byte is read without a check.
int32_t DecodeUtf8Rune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or a value from
  // 0xF8 up.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) {
    *len = 1;
    return -1;
  }
  uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      *len = 1;
      return -1;
    }
    r = (r << 6) | (cc & 0x3Fu);
  }
  // Smallest value each length may carry, indexed by n. The bytes 0xC0 0x80 decode to 0 with n =
  // 2, which is below 0x80 and so refused as overlong.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return static_cast<int32_t>(r);
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (DecodeUtf8Rune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

}  // namespace velora
