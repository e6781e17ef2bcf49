// BoundedWrite: one write on a TLS connection held to a context.
//
// While it lives, the context's deadline is the connection's write deadline, and the end
// of the context (a cancel or the deadline) breaks a write that is blocked at once. On
// destruction the write deadline is cleared again; a cancel that comes later touches
// nothing, so the next writer of the connection is never cut short.
//
// Made by the writer that holds the client's send lock, right before its write, and
// destroyed before that lock is released. A null context or connection binds nothing.
#pragma once

#include <memory>
#include <mutex>

#include "internal/netio/tls_conn.h"
#include "internal/runtime/context.h"

namespace velora {

class BoundedWrite {
 public:
  BoundedWrite(const Ctx& ctx, const std::shared_ptr<TlsConn>& conn);
  ~BoundedWrite();
  BoundedWrite(const BoundedWrite&) = delete;
  BoundedWrite& operator=(const BoundedWrite&) = delete;

 private:
  // Shared with the context's callback, which may run on another thread.
  struct Armed {
    std::mutex mu;
    bool active = true;
    std::shared_ptr<TlsConn> conn;
  };
  Ctx ctx_;
  std::shared_ptr<Armed> armed_;
  uint64_t handle_ = 0;
};

}  // namespace velora
