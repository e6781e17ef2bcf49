// Hands the socket of a dialled path connection to a TLS client: the exit's TLS runs on
// a socket handle of its own, while the connection object the path gave is released.
#pragma once

#include <memory>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::ternwick::controlapi {

// A duplicate of `conn`'s socket, owned by the caller (a socket_ops.h handle). The
// caller then drops `conn` without calling Close, which would shut the shared socket
// down. Fails when the connection offers no raw socket access.
Result<int> TakeSocket(packetgateway::NativeConn& conn);

}  // namespace velora::ternwick::controlapi
