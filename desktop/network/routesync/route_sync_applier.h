// What a route-sync session drives: one operation that makes the given prefixes the
// complete set of synchronized routes on the tunnel adapter (an empty list withdraws
// all of them). RouteSyncManager implements it; tests substitute recorders.
#pragma once

#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

class routeSyncApplier {
 public:
  virtual ~routeSyncApplier() = default;
  virtual Error Apply(const Ctx& ctx, const std::vector<std::string>& prefixes) = 0;
};

}  // namespace velora
