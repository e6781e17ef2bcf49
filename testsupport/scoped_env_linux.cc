/*
 * Implements the environment helpers with the POSIX calls, where an empty string is a value
 * distinct from unset.
 */
#include <cstdlib>

#include "testsupport/scoped_env.h"

namespace velora::testsupport {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, because a later setenv may invalidate the pointer.
  return std::string(value);
}

}  // namespace velora::testsupport
