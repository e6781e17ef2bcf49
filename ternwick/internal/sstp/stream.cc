/*
 * Loops over partial writes until nothing is left; empty input succeeds without a write.
 */
#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::sstp {

Error WriteAll(ByteWriter& writer, std::span<const uint8_t> data) {
  while (!data.empty()) {
    Result<size_t> n = writer.Write(data);
    if (!n.ok()) return n.error();
    if (*n == 0) return kErrShortWrite;
    // The cap keeps subspan within range.
    data = data.subspan(std::min(*n, data.size()));
  }
  return Error();
}

}  // namespace velora::ternwick::sstp
