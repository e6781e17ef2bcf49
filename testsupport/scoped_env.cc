/*
 * Records the variable's old value before overwriting it, so the destructor can restore it.
 */
#include "testsupport/scoped_env.h"

namespace velora::testsupport {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(GetEnv(name_)) {
  SetEnv(name_, value);
}

}  // namespace velora::testsupport
