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

}  // namespace velora
