#include "internal/netio/bounded_write.h"

namespace velora {

BoundedWrite::BoundedWrite(const Ctx& ctx, const std::shared_ptr<TlsConn>& conn) {
  if (!ctx || !conn) return;
  ctx_ = ctx;
  armed_ = std::make_shared<Armed>();
  armed_->conn = conn;
  conn->SetWriteDeadline(ctx->Deadline().value_or(Clock::time_point::max()));
  // Runs at once when the context is already done, so the write fails without waiting.
  handle_ = ctx->OnDone([armed = armed_] {
    std::lock_guard<std::mutex> lock(armed->mu);
    if (armed->active) armed->conn->SetWriteDeadline(Clock::now());
  });
}

BoundedWrite::~BoundedWrite() {
  if (!armed_) return;
  {
    std::lock_guard<std::mutex> lock(armed_->mu);
    armed_->active = false;
    armed_->conn->SetWriteDeadline(Clock::time_point::max());
  }
  ctx_->RemoveOnDone(handle_);
}

}  // namespace velora
