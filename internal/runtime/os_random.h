// Random bytes straight from the operating system's generator (getrandom on Linux,
// BCryptGenRandom on Windows). Unlike OpenSSL's generator it keeps no library state
// that exit handlers tear down, so a worker thread that outlives main may still draw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/runtime/error.h"

namespace velora {

Error OsRandomBytes(uint8_t* out, size_t size);

}  // namespace velora
