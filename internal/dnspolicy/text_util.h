// Small text helpers shared by the rule readers. DNS names and rule texts are handled
// as bytes: white space is ASCII white space and case folding is ASCII only, so
// non-ASCII bytes pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace velora::dnspolicy {

inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velora::dnspolicy
