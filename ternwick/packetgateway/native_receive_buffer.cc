// The gateway's side of native receive buffers: reservation, configuration through the
// connection, read-back checks, and release on untrack.
#include "ternwick/packetgateway/native_receive_buffer.h"

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/low_marks.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

namespace {


}  // namespace

// Reserves budget under mu_, configures the socket without the lock, then locks again to check and
// record the result. A configured size of 0 turns this off and returns zero sizes without counting
// an attempt.
Result<appliedBuffers> socketGateway::configureNativeTCPReceiveBuffer(const std::shared_ptr<NativeConn>& conn) {
  const int64_t b = config_.NativeTCPReceiveBufferBytes;
  if (b == 0) return appliedBuffers{};
  NativeReceiveBufferSnapshot& s = nativeReceive_;
  {
    std::lock_guard lock(mu_);
    s.Attempts++;
    if (!conns_.count(conn) || closing_ || ctx_->Done()) {
      s.ClosedRejections++;
      return kErrGatewayClosed;
    }
    if (!config_.Budget->Reserve(2 * b)) {
      s.BudgetDenials++;
      return kErrPacketRejected;
    }
    // Recorded under the same lock as the checks, so an untrack that follows finds the amount to
    // return.
    nativeReceiveReservations_[conn.get()] = 2 * b;
    s.ReservedBytes += 2 * b;
    s.PeakReservedBytes = std::max(s.PeakReservedBytes, s.ReservedBytes);
    s.ReservedSockets++;
  }
  // The reservation stays recorded on every failure below; untrack returns it.
  auto* configurer = dynamic_cast<NativeTCPReceiveBufferConfigurer*>(conn.get());
  if (!configurer) {
    std::lock_guard lock(mu_);
    s.Unsupported++;
    return kErrUnsupportedOperation;
  }
  Result<appliedBuffers> applied = configurer->ConfigureNativeTCPReceiveBuffer(b);
  std::lock_guard lock(mu_);
  // The connection may have been untracked or the gateway closed while mu_ was free, so the
  // earlier check no longer holds.
  if (!conns_.count(conn) || closing_ || ctx_->Done()) {
    s.ClosedRejections++;
    return kErrGatewayClosed;
  }
  if (!applied.ok()) {
    if (applied.error().Is(kErrUnsupportedOperation)) {
      s.Unsupported++;
    } else {
      s.ConfigurationFailures++;
    }
    return applied.error();
  }
  // Accepts what was asked up to the doubled size that was reserved. For b = 65,536 that is 65,536
  // to 131,072; more would exceed the reservation.
  if (applied->receive < b || applied->receive > 2 * b || applied->send < 0) {
    s.ReadbackFailures++;
    return kErrPacketRejected;
  }
  s.ConfiguredSockets++;
  lowerMin(s.ReceiveMinBytes, applied->receive);
  s.ReceiveMaxBytes = std::max(s.ReceiveMaxBytes, applied->receive);
  lowerMin(s.SendMinBytes, applied->send);
  s.SendMaxBytes = std::max(s.SendMaxBytes, applied->send);
  return *applied;
}

// The caller must hold mu_. A connection without a reservation is ignored, so a second call
// releases nothing twice.
void socketGateway::releaseNativeReceiveLocked(const NativeConn* conn) {
  auto it = nativeReceiveReservations_.find(conn);
  if (it == nativeReceiveReservations_.end()) return;
  nativeReceive_.ReservedBytes -= it->second;
  nativeReceive_.ReservedSockets--;
  config_.Budget->Release(it->second);
  nativeReceiveReservations_.erase(it);
}

}  // namespace velora::packetgateway
