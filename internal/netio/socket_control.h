// The socket-control hook of a network dialer: applied to each socket before it
// connects (for example to pin it to the selected physical adapter). Defined by the
// network code; the configuration only carries it for one session.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/runtime/error.h"

namespace velora {

// (network name such as "tcp4", remote address, raw socket handle) -> error.
using physicalSocketControl =
    std::function<Error(std::string_view network, std::string_view address, uintptr_t raw_socket)>;

}  // namespace velora
