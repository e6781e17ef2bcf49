// The whole content of a file as bytes in a string ("" when it cannot be read), for tests
// that hand certificates or downloaded files around.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velora::testsupport {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velora::testsupport
