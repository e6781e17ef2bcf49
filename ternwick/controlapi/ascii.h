// ASCII letter case for the protocol texts of the control client (header names, member
// names, URL schemes); other bytes stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace velora::ternwick::controlapi {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velora::ternwick::controlapi
