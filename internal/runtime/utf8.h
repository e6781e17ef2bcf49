// UTF-8 encoding and decoding of single runes, shared by the formatter and the UTF-16
// conversion. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velora {

// Appends the UTF-8 form of `r`; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, uint32_t r);

// Decodes the rune at s[i]; returns it and its byte length in *len, or -1 with *len = 1
// for an invalid or truncated sequence (overlong forms and surrogates included).
int32_t DecodeUtf8Rune(std::string_view s, size_t i, size_t* len);

// True when every rune of `s` decodes (as DecodeUtf8Rune).
bool ValidUtf8(std::string_view s);

}  // namespace velora
