// SstpClient: the send path. Every write to the TLS connection happens under sendMutex_,
// so each packet reaches TLS whole.
#include "internal/netio/bounded_write.h"
#include "internal/runtime/shared_mutex.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/sstp_wire.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// A payload of exactly the maximum size passes and one byte more fails. Both data paths call this
// before taking sendMutex_, so a bad packet never waits for a sender.
Error CheckDataPayload(const TunnelLog& log, std::span<const uint8_t> payload) {
  if (payload.empty()) return Error::New(log.Text("packet_is_empty"));
  if (payload.size() > kSstpMaxDataPayload) return Errorf("SSTP data packet too large: %d", payload.size());
  return Error();
}

}  // namespace

// The caller must hold sendMutex_. Each buffer is a separate TLS write, and the lock is what keeps
// another thread's packet from landing between a header and its payload. The first error stops the
// loop; buffers already written are not taken back.
Error SstpClient::writeConnBuffersLocked(const std::shared_ptr<TlsConn>& conn,
                                         std::initializer_list<std::span<const uint8_t>> buffers) {
  if (!conn) return kErrConnNotEstablished;
  for (std::span<const uint8_t> b : buffers) {
    if (b.empty()) continue;
    if (Error err = conn->Write(b)) return err;
  }
  return Error();
}

Error SstpClient::writeConnSessionBuffers(const SstpConnSession& session,
                                          std::initializer_list<std::span<const uint8_t>> buffers,
                                          const Ctx& write_ctx) {
  if (!session.conn || session.generation == 0) return kErrConnNotEstablished;
  MutexLock send_lock(sendMutex_);
  // Checked after the lock is obtained, because the connection may have been replaced while this
  // thread waited. An earlier check could let a message of the old session through.
  if (!isConnSessionCurrent(session)) return kErrConnClosing;
  // Declared after send_lock and so destroyed first: the bound ends before another sender can take
  // the mutex.
  BoundedWrite bound(write_ctx, session.conn);
  return writeConnBuffersLocked(session.conn, buffers);
}

Error SstpClient::writeActiveConnBuffers(std::initializer_list<std::span<const uint8_t>> buffers) {
  Result<std::shared_ptr<TlsConn>> conn = getConnForIO();
  if (!conn.ok()) return conn.error();
  MutexLock send_lock(sendMutex_);
  return writeConnBuffersLocked(*conn, buffers);
}

Error SstpClient::sendSstpMessage(uint16_t type, std::span<const uint8_t> payload) {
  // The length logged below counts header and payload together.
  const auto header = SstpControlHeader(type, payload.size());
  if (Error err = writeActiveConnBuffers({header, payload})) return err;
  log_->Key(L::kDebug, "SSTP", "sstp.sending_message_type_length", type, payload.size() + header.size());
  return Error();
}

Error SstpClient::sendSstpMessageForSession(const SstpConnSession& session, uint16_t type,
                                            std::span<const uint8_t> payload) {
  const auto header = SstpControlHeader(type, payload.size());
  if (Error err = writeConnSessionBuffers(session, {header, payload})) return err;
  log_->Key(L::kDebug, "SSTP", "sstp.sending_message_type_length", type, payload.size() + header.size());
  return Error();
}

// The caller must hold sendMutex_, which guards sendBuffer_. The buffer only grows, with room to
// spare: a payload of 1400 bytes that does not fit gives 2808 bytes, one of 100 gives 2048.
// Growing discards the old contents, which is fine because each send frames its packets anew.
void SstpClient::frameDataPacketLocked(std::span<const uint8_t> payload) {
  const size_t length = payload.size() + wirenumbers::kHeaderSize;
  if (sendBuffer_.size() < length) sendBuffer_.assign(std::max<size_t>(2 * payload.size() + 8, 2048), 0);
  frameDataPacketAt(sendBuffer_.data(), payload);
}

// The caller must provide room for the header plus the payload at out. The length field counts the
// header too and is stored high byte first: a total of 1404 becomes 0x05, 0x7C.
void SstpClient::frameDataPacketAt(uint8_t* out, std::span<const uint8_t> payload) {
  const size_t length = payload.size() + wirenumbers::kHeaderSize;
  out[0] = wirenumbers::kVersion;
  out[1] = wirenumbers::kDataFlag;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), out + wirenumbers::kHeaderSize);
}

Error SstpClient::sendSstpDataPacket(std::span<const uint8_t> payload) {
  const std::span<const uint8_t> payloads[] = {payload};
  return sendSstpDataPackets(payloads);
}

// count ends as the number of valid packets at the front of the batch. With three payloads of
// which the third is empty, two are sent and the empty-packet error is returned. An empty batch
// returns success without touching the connection.
Error SstpClient::sendSstpDataPackets(std::span<const std::span<const uint8_t>> payloads) {
  // The packets before an invalid one still go; its error is returned after them.
  Error invalid;
  size_t count = 0;
  size_t total = 0;
  for (; count < payloads.size(); ++count) {
    if ((invalid = CheckDataPayload(*log_, payloads[count]))) break;
    total += payloads[count].size() + wirenumbers::kHeaderSize;
  }
  if (count == 0) return invalid;
  Result<std::shared_ptr<TlsConn>> conn = getConnForIO();
  if (!conn.ok()) return conn.error();
  Error err;
  {
    MutexLock send_lock(sendMutex_);
    {
      // The connection was fetched before sendMutex_ was held, so it is compared again here.
      // connMutex_ is taken inside sendMutex_, and code needing both must keep that order to avoid
      // deadlock. The inner scope releases it before the write, so a slow network does not hold up
      // changes to the connection state.
      ReaderLock lock(connMutex_);
      if (conn_ != *conn || connClosing_) return kErrConnClosing;
    }
    if (count == 1) {
      frameDataPacketLocked(payloads[0]);
    } else {
      // The buffer grows as for one packet, by the size of the whole batch.
      if (sendBuffer_.size() < total) sendBuffer_.assign(std::max<size_t>(2 * total, 2048), 0);
      // The offset advances before the index does, so it moves by the size of the packet just
      // framed, and the packets lie back to back.
      for (size_t i = 0, at = 0; i < count; at += payloads[i].size() + wirenumbers::kHeaderSize, ++i) {
        frameDataPacketAt(sendBuffer_.data() + at, payloads[i]);
      }
    }
    // Every packet of the batch leaves in one TLS write.
    err = (*conn)->Write(std::span<const uint8_t>(sendBuffer_.data(), total));
  }
  if (err) {
    // A single write cannot tell which packets got out, so the whole batch counts as dropped. The
    // error hook runs after sendMutex_ is released, so it does not block other senders, and a
    // write error takes precedence over an invalid packet found earlier.
    for (size_t i = 0; i < count; ++i) hooks_.statistics->CountDroppedPacket();
    hooks_.write_errors->HandleNetworkWriteError(err);
    return err;
  }
  if (count == 1) {
    hooks_.statistics->UpdateSendStats(total);
  } else {
    hooks_.statistics->UpdateSendStatsBatch(count, total);
  }
  for (size_t i = 0; i < count && log_->Enabled(L::kDebug); ++i) {
    log_->Key(L::kDebug, "DATA", "send_sstp_packet_length", payloads[i].size() + wirenumbers::kHeaderSize);
  }
  return invalid;
}

// Sends one packet for a given session, directly or through the gateway. The packet is a view into
// sendBuffer_, so sendMutex_ stays held until the write is over, including the time spent inside
// the gateway. write_ctx bounds only the direct write.
Error SstpClient::sendSstpDataPacketForSessionWithGateway(const SstpConnSession& session,
                                                          std::span<const uint8_t> payload, GatewayHooks* gateway,
                                                          const Ctx& write_ctx) {
  if (Error err = CheckDataPayload(*log_, payload)) return err;
  const size_t length = payload.size() + wirenumbers::kHeaderSize;
  Error err;
  {
    MutexLock send_lock(sendMutex_);
    if (!isConnSessionCurrent(session)) return kErrConnClosing;
    frameDataPacketLocked(payload);
    const std::span<const uint8_t> packet(sendBuffer_.data(), length);
    if (!gateway) {
      BoundedWrite bound(write_ctx, session.conn);
      err = session.conn->Write(packet);
    } else {
      // Only IPv4 and IPv6 frames may pass the gateway's reply filter.
      const uint16_t protocol = payload.size() >= 3 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 0;
      const bool ip_frame = protocol == wirenumbers::kProtoIPv4 || protocol == wirenumbers::kProtoIPv6;
      // Other frames are left out quietly: the caller sees success, and nothing is sent or
      // counted.
      if (!ip_frame) return Error();
      auto current = [&] { return isConnSessionCurrent(session); };
      auto write = [&]() -> Error {
        if (!current()) return kErrConnClosing;
        // Limits this write to two seconds, since sendMutex_ is held meanwhile. The limit is
        // lifted right after, so later writes on the same connection do not inherit it.
        session.conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(2));
        Error write_err = session.conn->Write(packet);
        session.conn->SetWriteDeadline(Clock::time_point::max());
        return write_err;
      };
      // The gateway receives the packet without its two protocol bytes and calls write itself. If
      // it reports nothing written, that counts as success, not as a drop.
      auto [written, gateway_err] = gateway->WriteServiceReply(payload.subspan(2), write, current);
      if (!written) return Error();
      err = gateway_err;
    }
  }
  if (err) {
    hooks_.statistics->CountDroppedPacket();
    // A failure on a session that has since been replaced still counts as a drop, but it is kept
    // from the error hook, which would otherwise react to a connection no longer in use.
    if (isConnSessionCurrent(session)) hooks_.write_errors->HandleNetworkWriteError(err);
    return err;
  }
  hooks_.statistics->UpdateSendStats(length);
  log_->Key(L::kDebug, "DATA", "send_sstp_packet_length", length);
  return Error();
}

// In service mode one session is taken for the whole batch. If the connection is replaced midway,
// the remaining frames fail with kErrConnClosing and do not slip into the new session. The first
// error ends the batch.
Error SstpClient::SendSstpDataPackets(std::span<const std::span<const uint8_t>> frames) {
  GatewayHooks* gateway = hooks_.gateway.get();
  if (!gateway || !gateway->ServiceMode()) return sendSstpDataPackets(frames);
  const SstpConnSession session = currentConnSession();
  for (std::span<const uint8_t> frame : frames) {
    if (Error err = sendSstpDataPacketForSessionWithGateway(session, frame, gateway)) return err;
  }
  return Error();
}

// Only a poll result of 0 gives false. Without a connection it returns true, so the caller goes on
// to send and meets the real error there instead of waiting.
bool SstpClient::WaitSendable(std::chrono::milliseconds limit) {
  Result<std::shared_ptr<TlsConn>> conn = getConnForIO();
  if (!conn.ok()) return true;
  return PollSocket((*conn)->socket(), kSocketWritable, static_cast<int>(limit.count())) != 0;
}

void SstpClient::CountDroppedPackets(size_t packets) {
  for (size_t i = 0; i < packets; ++i) hooks_.statistics->CountDroppedPacket();
}

Error SstpClient::SendPppFrame(const SstpConnSession& session, std::span<const uint8_t> frame, const Ctx& ctx) {
  // A null context skips the cancellation check.
  if (ctx && ctx->Done()) return ctx->Err();
  return sendSstpDataPacketForSessionWithGateway(session, frame, nullptr, ctx);
}

Error SstpClient::SendCallConnected(const SstpConnSession& session, std::span<const uint8_t> message,
                                   const Ctx& ctx) {
  if (ctx && ctx->Done()) return ctx->Err();
  // The message is written exactly as given, with no header added, so its shape is checked first.
  // The size test comes first and short-circuits, which keeps the byte accesses within the span.
  if (message.size() != wirenumbers::kCallConnectedSize || message[0] != wirenumbers::kVersion || message[1] != wirenumbers::kControlFlag ||
      message[4] != 0x00 || message[5] != wirenumbers::kCallConnected) {
    return Errorf("Call-Connected message must be a %d-byte control packet of type 4", wirenumbers::kCallConnectedSize);
  }
  if (Error err = writeConnSessionBuffers(session, {message}, ctx)) return err;
  log_->Key(L::kDebug, "SSTP", "sstp.sending_message_type_length", wirenumbers::kCallConnected, message.size());
  return Error();
}

// The shared lock on connMutex_ holds the session steady between the check and the change.
// sendMutex_ is not taken, so the call need not wait for a sender that is inside a write. A
// default time point means no deadline and is turned into the maximum.
Error SstpClient::setSessionWriteDeadline(const SstpConnSession& session, Clock::time_point deadline) {
  ReaderLock lock(connMutex_);
  if (!isSessionCurrentLocked(session)) return kErrConnClosing;
  session.conn->SetWriteDeadline(deadline == Clock::time_point{} ? Clock::time_point::max() : deadline);
  return Error();
}

}  // namespace velora
