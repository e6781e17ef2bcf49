/*
 * Turns a snapshot and the start options into compact records as JSON text, with keys in the order
 * they are assigned here.
 */
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "ternwick/exit/runtime.h"

namespace velora::ternwick::exit {

std::string Snapshot::ToJSON() const {
  nlohmann::ordered_json j;
  j["schemaVersion"] = SchemaVersion;
  j["sdkVersion"] = SDKVersion;
  j["runID"] = RunID;
  j["sequence"] = Sequence;
  j["state"] = State;
  // Empty strings drop their key, while the counters are written even at zero.
  if (!Code.empty()) j["code"] = Code;
  if (!Scope.empty()) j["scope"] = Scope;
  j["sessions"] = Sessions;
  j["bytesIn"] = BytesIn;
  j["bytesOut"] = BytesOut;
  return jsontext::Dump(j);
}

std::string StartOptions::ToJSON() const {
  nlohmann::ordered_json j;
  // Written only when true, so an absent key stands for false.
  if (EnableIPv6) j["enableIPv6"] = true;
  j["identityKey"] = IdentityKey;
  j["scope"] = Scope;
  return jsontext::Dump(j);
}

}  // namespace velora::ternwick::exit
