// A JSON object's members by name regardless of letter case, for the lenient decoding
// of control replies. Internal to the control API client.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"

namespace velora::ternwick::controlapi {

class Members {
 public:
  // False when `object` is not an object or two names differ only in letter case.
  bool Load(const nlohmann::json& object);
  // Each fails (false) only for a member of the wrong type; a missing or null member
  // leaves `out` at its zero value.
  bool String(std::string_view name, std::string* out) const;
  bool Int(std::string_view name, int64_t* out) const;
  bool Bool(std::string_view name, bool* out) const;
  bool Strings(std::string_view name, std::vector<std::string>* out) const;
  // The member, or nullptr when missing or null.
  const nlohmann::json* Find(std::string_view name) const;

 private:
  std::map<std::string, const nlohmann::json*> byFoldedName_;
};

}  // namespace velora::ternwick::controlapi
