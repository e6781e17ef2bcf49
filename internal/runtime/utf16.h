// UTF-8 <-> UTF-16 conversion for Windows API calls, written portably so both platform
// builds (and tests on Linux) share it. Invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace velora {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

#ifdef _WIN32
inline std::wstring Utf8ToWide(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}
inline std::string WideToUtf8(std::wstring_view s) {
  return Utf16ToUtf8(std::u16string(s.begin(), s.end()));
}
#endif

}  // namespace velora
