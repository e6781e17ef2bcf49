// Tells its owner when the system's routes or network links change, so that a route
// check can run before the next timed one. Only says "something changed"; the owner
// re-reads what it cares about.
#pragma once

#include <functional>
#include <memory>

#include "internal/runtime/result.h"

namespace velora {

class RouteChangeWatch {
 public:
  // Stops the watch; no call of `on_change` runs once the destructor has returned.
  virtual ~RouteChangeWatch() = default;
};

// Starts watching. `on_change` runs on a thread of the watch, once per batch of changes
// read together; it must be quick (note the change, wake someone).
using RouteChangeWatchFactory = std::function<Result<std::unique_ptr<RouteChangeWatch>>(std::function<void()> on_change)>;
Result<std::unique_ptr<RouteChangeWatch>> StartRouteChangeWatch(std::function<void()> on_change);

}  // namespace velora
