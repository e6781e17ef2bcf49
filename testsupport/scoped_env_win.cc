#include <stdlib.h>

#include "internal/runtime/utf16.h"
#include "testsupport/scoped_env.h"

namespace velora::testsupport {

// Through the C runtime's wide environment, which also sets the process environment
// (GetEnvironmentVariableW) and refreshes the narrow copy getenv reads. An empty value
// removes a variable there, so the empty string cannot be set on Windows.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  ::_wputenv_s(Utf8ToWide(name).c_str(), value ? Utf8ToWide(*value).c_str() : L"");
}

std::optional<std::string> GetEnv(const std::string& name) {
  const wchar_t* value = ::_wgetenv(Utf8ToWide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return WideToUtf8(value);
}

}  // namespace velora::testsupport
