// Reading optional members of a JSON object from the account service or the state
// file: an absent member or null keeps the field, a member of another type is refused.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velora::ternwick::accountapi {

inline bool readJSONText(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

inline bool readJSONBool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace velora::ternwick::accountapi
