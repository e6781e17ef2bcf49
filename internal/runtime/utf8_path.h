// Paths and UTF-8 text. Strings in this code base are UTF-8, but a std::filesystem::path
// made from a std::string, and its string(), use the ANSI code page on Windows, which
// garbles every name outside it (a user folder named in Cyrillic or CJK). Header-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velora {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace velora
