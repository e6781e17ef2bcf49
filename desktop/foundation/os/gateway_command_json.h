// The JSON form of a command, as printed by plans that show commands instead of running
// them: {"program":...,"args":[...],"stdin":...}, "stdin" left out when empty.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "desktop/foundation/os/process.h"

namespace velora {

void to_json(nlohmann::json& out, const gatewayCommand& command);

}  // namespace velora
