// The byte lock on the state file's lock file that serialises store operations across
// processes (the desktop program and the console program).
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::ternwick::state {

class StateFileLock {
 public:
  virtual ~StateFileLock() = default;  // unlocks and closes
};

// Opens or creates `path` (owner read-write) and takes an exclusive lock on its first
// byte, trying again every 10 ms while another holder keeps it, until ctx ends. Any
// failure, or the end of ctx, is credential_unavailable.
Result<std::unique_ptr<StateFileLock>> lockStateFile(const Ctx& ctx, const std::string& path);

}  // namespace velora::ternwick::state
