// Small text helpers shared across the code base. Portable.
#pragma once

#include <string>
#include <string_view>

namespace velora {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// TrimSpace as an owned string.
inline std::string TrimmedString(std::string_view s) { return std::string(TrimSpace(s)); }

// Whether `a` and `b` are equal ignoring the case of ASCII letters (names of adapters,
// JSON keys and script values, which Windows compares that way).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velora
