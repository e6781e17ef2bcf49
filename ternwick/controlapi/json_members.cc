/*
 * Indexes a JSON object's members under lower-cased names and reads typed values out of that
 * index. Load fills the index and comes first; the typed readers go through Find, so missing and
 * null look alike to them and leave the output as it was. The index holds pointers into the loaded
 * object, which must outlive it unchanged.
 */
#include "ternwick/controlapi/json_members.h"

#include "ternwick/controlapi/ascii.h"

namespace velora::ternwick::controlapi {
bool Members::Load(const nlohmann::json& object) {
  byFoldedName_.clear();
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // emplace reports a second name that folds to the same key, such as "Name" beside "name", by a
    // false second.
    if (!byFoldedName_.emplace(AsciiLower(it.key()), &it.value()).second) return false;
  }
  return true;
}

const nlohmann::json* Members::Find(std::string_view name) const {
  auto it = byFoldedName_.find(AsciiLower(name));
  if (it == byFoldedName_.end() || it->second->is_null()) return nullptr;
  return it->second;
}

bool Members::String(std::string_view name, std::string* out) const {
  const nlohmann::json* v = Find(name);
  if (!v) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool Members::Int(std::string_view name, int64_t* out) const {
  const nlohmann::json* v = Find(name);
  if (!v) return true;
  // Unsigned is tested first because is_number_integer is true for it as well, and
  // 9223372036854775808 would not fit int64_t.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  *out = v->get<int64_t>();
  return true;
}

bool Members::Bool(std::string_view name, bool* out) const {
  const nlohmann::json* v = Find(name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool Members::Strings(std::string_view name, std::vector<std::string>* out) const {
  const nlohmann::json* v = Find(name);
  if (!v) return true;
  if (!v->is_array()) return false;
  out->clear();
  for (const auto& e : *v) {
    // A null element becomes an empty string, so later elements keep their positions.
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace velora::ternwick::controlapi
