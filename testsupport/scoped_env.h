// Environment variables for the length of a test: set or unset, then restored to what
// they were when the object goes. Not thread-safe (the environment is process-wide).
#pragma once

#include <optional>
#include <string>

namespace velora::testsupport {

// Sets name to value; std::nullopt removes it. Values are UTF-8.
void SetEnv(const std::string& name, const std::optional<std::string>& value);
// The value of name, or std::nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv() { SetEnv(name_, previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velora::testsupport
