/*
 * Fills the buffer from the system-preferred generator piece by piece, stopping at the first
 * failing status.
 */
#include "internal/runtime/os_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "internal/runtime/format.h"

namespace velora {

Error OsRandomBytes(uint8_t* out, size_t size) {
  while (size > 0) {
    // At most 1 MiB per call, so the cast to the 32-bit ULONG cannot cut a large size short.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Errorf("BCryptGenRandom: status 0x%08x", static_cast<uint32_t>(status));
    out += chunk;
    size -= chunk;
  }
  return Error();
}

}  // namespace velora
