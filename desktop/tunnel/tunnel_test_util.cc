/*
 * Builds the bytes the scripted server sends, plays its common session, and implements the fake
 * PPP and network. ServeSession answers the call, sends the Ack and then one PPP frame. When that
 * frame reaches FakePpp::HandleFrame, it releases the wait in StartNegotiation, and from then on
 * DeliverIPFrames takes IPv4 frames until Stop. The fakes guard their state with a mutex, since
 * different threads may call them.
 */
#include "desktop/tunnel/tunnel_test_util.h"

#include "desktop/tunnel/sstp_wire.h"
#include "internal/runtime/format.h"

namespace velora::tunneltest {

// --- Packets ---------------------------------------------------------------------------------

std::string OkReply(bool ipv6) {
  std::string reply = "HTTP/1.1 200 OK\r\nServer: Microsoft-HTTPAPI/2.0\r\nX-VPN-Server-Info: TarnServer-test\r\n";
  if (ipv6) reply += "X-Velorix-IPv6: 1\r\n";
  // The empty line ends the head, so the optional header has to be added before it.
  reply += "Content-Length: 0\r\n\r\n";
  return reply;
}

std::vector<uint8_t> CallConnectAck(const std::array<uint8_t, 32>& nonce) {
  // The 36 bytes are 3 reserved ones, the bitmask at index 3 and the 32-byte nonce from index 4.
  SstpAttribute request{wirenumbers::kCryptoBindingRequest, std::vector<uint8_t>(36, 0)};
  request.value[3] = 0x02;
  std::copy(nonce.begin(), nonce.end(), request.value.begin() + 4);
  return SstpControlPacket(wirenumbers::kCallConnectAck, std::span<const SstpAttribute>(&request, 1));
}

std::vector<uint8_t> ControlPacket(uint16_t type, const std::vector<uint8_t>& payload) {
  // The header announces 0 attributes, whatever the payload holds, because the count is left at
  // its default.
  auto header = SstpControlHeader(type, payload.size());
  std::vector<uint8_t> out(header.size() + payload.size(), 0);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}

std::vector<uint8_t> DataPacket(const std::vector<uint8_t>& payload) {
  // The length field counts its own 4-byte header: a payload of 8 bytes gives 12, written high
  // byte first as 00 0c. Payloads above 65531 bytes would not fit the 16 bits.
  const size_t length = payload.size() + 4;
  std::vector<uint8_t> out(length, 0);
  // The second byte stays 0, which marks a data packet; control packets carry 0x01 there.
  out[0] = 0x10;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

void ServeSession(ScriptedSstpServer& server, ServerConn& conn, const SessionScript& script) {
  const bool answer_echoes = script.answer_echoes;
  std::string head;
  if (!conn.ReadRequestHead(&head)) return;
  server.Record("request:" + head);
  if (!conn.WriteText(OkReply(script.ipv6))) return;
  ServerPacket packet;
  if (!conn.ReadPacket(&packet)) return;
  server.Record("connect-request:" + Hex(packet.raw));
  std::array<uint8_t, 32> nonce;
  nonce.fill(0x11);
  if (!conn.Write(CallConnectAck(nonce))) return;
  // An LCP Configure-Request without options: ff 03, protocol c0 21, code 1, id 1, length 4.
  // FakePpp needs only its arrival, not its content.
  if (!conn.Write(DataPacket({0xff, 0x03, 0xc0, 0x21, 0x01, 0x01, 0x00, 0x04}))) return;
  server.Record("binding:" + conn.ExportRouteBinding());
  if (script.after_ack && !script.after_ack(conn)) return;
  while (conn.ReadPacket(&packet)) {
    server.Record(Sprintf("packet:%d:%s", packet.type, Hex(packet.raw)));
    if (answer_echoes && packet.control && packet.type == wirenumbers::kEchoRequest) {
      // An echo's payload is sent back unchanged; an 8-byte request has none and gets an 8-byte
      // response.
      std::vector<uint8_t> payload(packet.raw.begin() + 8, packet.raw.end());
      if (!conn.Write(ControlPacket(wirenumbers::kEchoResponse, payload))) return;
    }
  }
  // Reached only when reading ends; a failed write or an after_ack that returns false leaves
  // without this record.
  server.Record("closed");
}

// --- Fakes -----------------------------------------------------------------------------------------

void FakePpp::Prepare(const PppStartParams& params) {
  // Sleeps before taking the lock, so the other methods stay usable during the delay.
  if (prepare_delay.count() > 0) std::this_thread::sleep_for(prepare_delay);
  std::lock_guard<std::mutex> lock(mu_);
  ipv6_ = params.ipv6_enabled;
}

Error FakePpp::StartNegotiation(const Ctx& ctx) {
  // Cancelling the context does not signal cv_ by itself. Taking mu_ before notifying means the
  // waiter cannot be between its check and its sleep, where the wake-up would be lost.
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return got_frame_ || stopped_ || ctx->Done(); });
  // A frame that has arrived wins even when a stop or cancellation came too; those two share one
  // error.
  if (got_frame_) return Error();
  return Error::New("PPP stopped");
}

Error FakePpp::HandleFrame(const SstpConnSession&, std::span<const uint8_t> frame) {
  std::function<void(const std::string&)> report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    got_frame_ = true;
    cv_.notify_all();
    // Copied under the lock but called after it is released, so the callback may call methods of
    // this object without deadlock.
    report = on_frame;
  }
  if (report) report("frame:" + Hex(std::vector<uint8_t>(frame.begin(), frame.end())));
  return Error();
}

size_t FakePpp::DeliverIPFrames(const SstpConnSession&, std::span<const std::span<const uint8_t>> frames, Error*) {
  std::function<void(const std::string&)> report;
  size_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!got_frame_ || stopped_) return 0;
    // Takes only the unbroken run at the front: for IPv4, IPv4, LCP, IPv4 the result is 2, and the
    // last frame is left too. The size test comes first to keep the two index reads in range.
    while (taken < frames.size() && frames[taken].size() > 2 && frames[taken][0] == 0x00 && frames[taken][1] == 0x21) {
      ++taken;
    }
    if (taken > 0) ip_batches_.push_back(taken);
    report = on_frame;
  }
  for (size_t i = 0; report && i < taken; ++i) {
    report("ip:" + Hex(std::vector<uint8_t>(frames[i].begin(), frames[i].end())));
  }
  return taken;
}

std::vector<size_t> FakePpp::ip_batches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ip_batches_;
}

void FakePpp::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool FakePpp::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool FakePpp::prepared_ipv6() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ipv6_;
}

void FakeNetwork::SetResolvedServerIp(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  resolved_ = ip;
}

std::string FakeNetwork::resolved_ip() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resolved_;
}

}  // namespace velora::tunneltest
