// Paths and UTF-8 text. Strings in this code base are UTF-8, but a std::filesystem::path
// made from a std::string, its string(), getenv and fopen use the ANSI code page on
// Windows, which garbles every name outside it (a user folder named in Cyrillic or CJK).
// Header-only; on Linux these are the plain calls.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "internal/runtime/utf16.h"
#endif

namespace velora {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The UTF-8 path of `name` joined under the UTF-8 folder `dir`.
inline std::string JoinUtf8(std::string_view dir, std::string_view name) {
  return PathToUtf8(PathFromUtf8(dir) / PathFromUtf8(name));
}

// An environment variable as UTF-8; empty when it is not set.
inline std::string GetEnvUtf8(const char* name) {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(Utf8ToWide(name).c_str());
  return value == nullptr ? std::string() : WideToUtf8(value);
#else
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
#endif
}

// fopen for a UTF-8 path.
inline std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
#ifdef _WIN32
  return _wfopen(Utf8ToWide(path).c_str(), Utf8ToWide(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace velora
