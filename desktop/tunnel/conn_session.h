// A connection as seen by a task that must not act on a newer one.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/netio/tls_conn.h"

namespace velora {

// `conn` with the connection generation it had when the task took it. Current while the
// client's live connection is this `conn` with this generation and is not closing; a
// session with no connection or generation 0 is never current.
struct SstpConnSession {
  std::shared_ptr<TlsConn> conn;
  uint64_t generation = 0;
};

}  // namespace velora
