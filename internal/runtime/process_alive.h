// Whether a process of this machine still runs, by its id. A process that may not be
// asked counts as running. Any thread.
#pragma once

#include <cstdint>

namespace velora {

bool ProcessRunning(uint64_t pid);

}  // namespace velora
