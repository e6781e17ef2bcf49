/*
 * Adapts a TLS connection to the relay's byte-stream interface, translating its end-of-file error
 * and a missing deadline into the forms each side expects.
 */
#include "ternwick/exit/relay_stream.h"

#include "internal/netio/io_errors.h"

namespace velora::ternwick::exit {

Result<size_t> TlsRelayStream::Read(std::span<uint8_t> out) {
  auto n = conn_->Read(out);
  if (!n.ok() && n.error().Is(kErrEOF)) return sstp::kErrEndOfStream;
  return n;
}

Result<size_t> TlsRelayStream::Write(std::span<const uint8_t> data) {
  // The connection reports only success or an error, so success stands for all of data and a
  // partial count is never returned.
  if (Error err = conn_->Write(data)) return err;
  return data.size();
}

Error TlsRelayStream::SetDeadline(std::optional<TimePoint> deadline) {
  // No deadline becomes the latest possible time point.
  conn_->SetDeadline(deadline.value_or(TimePoint::max()));
  return Error();
}

Error TlsRelayStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  conn_->SetReadDeadline(deadline.value_or(TimePoint::max()));
  return Error();
}

Error TlsRelayStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  conn_->SetWriteDeadline(deadline.value_or(TimePoint::max()));
  return Error();
}

}  // namespace velora::ternwick::exit
