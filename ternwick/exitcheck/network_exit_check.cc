/*
 * Answers whether a network exit could start, as a record whose defaults already say no. The probe
 * acquires a physical path, validates it and closes it; a failure sets only the code, and success
 * sets only the two flags. The public entry runs that probe with its own provider under a time
 * limit.
 */
#include "ternwick/exitcheck/network_exit_check.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"

namespace velora::ternwick::exitcheck {

std::string NetworkExitInfo::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["schemaVersion"] = SchemaVersion;
  j["sdkVersion"] = SDKVersion;
  j["platform"] = Platform;
  j["scope"] = Scope;
  j["state"] = State;
  j["canStart"] = CanStart;
  j["physicalNetworkAvailable"] = PhysicalNetworkAvailable;
  j["requiredBackendCapability"] = RequiredBackendCapability;
  j["code"] = Code;
  return jsontext::Dump(j);
}

NetworkExitInfo networkExitInfo() { return NetworkExitInfo{}; }

NetworkExitInfo checkNetworkExit(const Ctx& ctx, const physical::Provider& provider) {
  NetworkExitInfo info;
  auto path = provider.Acquire(ctx);
  if (!path.ok()) {
    info.Code = "physical_network_unavailable";
    return info;
  }
  // The result is kept until after Close, so the path is closed whether or not it is still valid.
  const Error invalid = (*path)->Validate(ctx);
  (void)(*path)->Close();
  if (invalid) {
    info.Code = "physical_network_changed";
    return info;
  }
  info.CanStart = true;
  info.PhysicalNetworkAvailable = true;
  return info;
}

NetworkExitInfo networkExitCheckWithContext(const Ctx& ctx) {
  const Ctx limited = Context::WithTimeout(ctx, std::chrono::seconds(10));
  NetworkExitInfo info = checkNetworkExit(limited, physical::Provider());
  // Ends the derived token as soon as the probe is over instead of leaving it to run out its 10 s.
  limited->Cancel();
  return info;
}

}  // namespace velora::ternwick::exitcheck
