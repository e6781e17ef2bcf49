/*
 * Fills the object that nlohmann::json builds from a command, found through argument-dependent
 * lookup in this namespace.
 */
#include "desktop/foundation/os/gateway_command_json.h"

#include <nlohmann/json.hpp>

namespace velora {

void to_json(nlohmann::json& out, const gatewayCommand& command) {
  out = nlohmann::json{{"program", command.Program}, {"args", command.Args}};
  if (!command.Input.empty()) out["stdin"] = command.Input;
}

}  // namespace velora
