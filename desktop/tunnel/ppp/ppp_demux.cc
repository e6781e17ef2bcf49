/*
 * Sorts incoming PPP frames by protocol number: IP packets go to the adapter, control and CHAP
 * packets to the manager's queue, and unknown protocols are answered with a Protocol-Reject.
 * HandlePPPFrame takes one frame of any kind, while DeliverDataPhaseFrames writes only the leading
 * run of IP packets in a batch and returns how many frames it dealt with. Both paths end in
 * FinishAdapterWrite, which reports a write failure only while the host is connected. No state is
 * kept here: the phase and IPv6 readiness come from the manager, the connection state from the
 * host.
 */
#include "desktop/tunnel/ppp/ppp_demux.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr auto kRejectWriteTimeout = std::chrono::seconds(10);

template <class... Args>
void LogKey(PPPHost& host, PPPLogLevel level, std::string_view category, std::string_view key,
            const Args&... args) {
  // Checked first so that a filtered line costs no translation or formatting.
  if (!host.LogEnabled(level)) return;
  host.Log(level, category, Sprintf(host.Translate(key), args...));
}

// Drops everything the router-advertisement path does not want before it reaches the
// manager: it must be a whole IPv6 packet carrying an ICMPv6 Router Advertisement.
bool IsRouterAdvertisement(std::span<const uint8_t> p) {
  // Byte 6 is the next-header field (58 is ICMPv6) and byte 40, the first after the fixed header,
  // is the ICMPv6 type. The callers run IsWholeIPv6Packet beforehand; this test alone does not
  // look at the version or length.
  return p.size() > 40 && p[6] == 58 && p[40] == 134;
}

bool IsWholeIPv6Packet(std::span<const uint8_t> p) {
  // The payload length in bytes 4 and 5 leaves out the 40-byte header, so a 60-byte packet must
  // say 20. The size test comes first to keep the reads in bounds and the subtraction from
  // wrapping.
  return p.size() >= 40 && (p[0] >> 4) == 6 && ReadBE16(p.data() + 4) == p.size() - 40;
}

// The log lines and the result of one packet's adapter write.
Error FinishAdapterWrite(PPPHost& host, const AdapterWriteResult& r, size_t size) {
  switch (r.status) {
    case AdapterWriteResult::Status::kAdapterSettingUp:
      if (host.LogEnabled(PPPLogLevel::kDebug)) {
        host.Log(PPPLogLevel::kDebug, "DATA", "Dropping IP packet while the current TUN interface is initializing");
      }
      return Error();
    case AdapterWriteResult::Status::kNoAdapter:
      if (host.IsConnected()) {
        LogKey(host, PPPLogLevel::kError, "DATA", "client.tun_interface_nil");
      } else if (host.LogEnabled(PPPLogLevel::kDebug)) {
        host.Log(PPPLogLevel::kDebug, "DATA", "TUN interface closed, connection disconnecting");
      }
      return Error();
    case AdapterWriteResult::Status::kWritten:
      break;
  }
  if (r.error) {
    // During a disconnect the adapter may go away under a write, so the failure then becomes a
    // debug line and not an error.
    if (host.IsConnected()) {
      LogKey(host, PPPLogLevel::kError, "DATA", "client.write_tun_failed", r.error);
      return r.error;
    }
    if (host.LogEnabled(PPPLogLevel::kDebug)) {
      host.Log(PPPLogLevel::kDebug, "DATA", Sprintf("TUN write failed during disconnect: %v", r.error));
    }
    return Error();
  }
  if (r.bytes_written > 0) {
    LogKey(host, PPPLogLevel::kDebug, "DATA", "data.sstp_to_tun_bytes_written", size, r.bytes_written);
  }
  return Error();
}

Error HandleIPPacket(std::span<const uint8_t> packet, PPPManager* manager, PPPHost& host) {
  if (manager == nullptr) return Error::New("connection is closing");
  const int phase = static_cast<int>(manager->phase());
  LogKey(host, PPPLogLevel::kDebug, "DATA", "data.received_ip_packet_length_phase", packet.size(), phase);
  // An early or late IP packet is dropped with a warning and no error, so it does not fail the
  // frame's handling.
  if (manager->phase() != PPPPhase::kOpened) {
    LogKey(host, PPPLogLevel::kWarn, "DATA", "data.received_ip_packet_out_of_phase_ignore", phase,
           static_cast<int>(PPPPhase::kOpened));
    return Error();
  }
  return FinishAdapterWrite(host, host.WriteToAdapter(packet), packet.size());
}

// A frame's protocol and information field: with or without the FF 03 in front.
struct SplitFrame {
  bool has_address = false;
  uint16_t protocol = 0;
  std::span<const uint8_t> info;
};

// Needs at least 2 bytes, which both callers check. FF 03 00 21 45 and 00 21 45 both give protocol
// 0x0021 with information starting at 45; only has_address differs. The information is a view into
// the frame, not a copy.
SplitFrame Split(std::span<const uint8_t> frame) {
  if (frame.size() >= 4 && frame[0] == 0xFF && frame[1] == 0x03) return {true, ReadBE16(frame.data() + 2), frame.subspan(4)};
  return {false, ReadBE16(frame.data()), frame.subspan(2)};
}

// The IP packet a frame carries for the adapter in the data phase, as HandlePPPFrame
// would pass it on; empty for every other frame.
std::span<const uint8_t> DataPhaseIPPacket(std::span<const uint8_t> frame, PPPManager& manager) {
  if (frame.size() < 2) return {};
  const SplitFrame f = Split(frame);
  if (f.protocol == wirenumbers::kProtoIPv4) return (!f.info.empty() && (f.info[0] >> 4) == 4) ? f.info : std::span<const uint8_t>();
  // A Router Advertisement yields an empty span, which ends the batch before it and leaves it for
  // HandlePPPFrame to queue.
  if (f.protocol == wirenumbers::kProtoIPv6 && manager.ipv6_enabled() && IsWholeIPv6Packet(f.info) &&
      !IsRouterAdvertisement(f.info) && manager.IPv6Ready()) {
    return f.info;
  }
  return {};
}

void QueueControlPacket(uint16_t protocol, std::span<const uint8_t> information, PPPManager* manager,
                        PPPHost& host) {
  if (manager == nullptr) return;
  Result<PPPPacket> packet = ParsePPPPacket(protocol, information, host);
  if (!packet.ok()) {
    LogKey(host, PPPLogLevel::kWarn, "PPP", "parse_ppp_packet_failed", packet.error());
    return;
  }
  // Read before the packet is moved into the queue, since the log line below still needs them.
  const uint8_t code = packet->Code, id = packet->ID;
  if (manager->TryEnqueue(std::move(*packet))) {
    LogKey(host, PPPLogLevel::kDebug, "PPP", "ppp.packet_sent_to_manager_queue", protocol, code, id);
  } else {
    LogKey(host, PPPLogLevel::kWarn, "PPP", "ppp.manager_queue_full_drop", protocol);
  }
}

void LogUnsupported(uint16_t protocol, std::span<const uint8_t> frame, PPPHost& host) {
  LogKey(host, PPPLogLevel::kWarn, "PPP", "ppp.unsupported_protocol_length", protocol, frame.size());
  if (protocol == wirenumbers::kProtoPAP) return;  // PAP carries a password: its bytes are never logged
  if (frame.size() > 32) {
    LogKey(host, PPPLogLevel::kWarn, "PPP", "ppp.raw_data_first_32_bytes", frame.first(32));
  } else {
    LogKey(host, PPPLogLevel::kWarn, "PPP", "ppp.full_raw_data", frame);
  }
}

}  // namespace

Result<PPPPacket> ParsePPPPacket(uint16_t protocol, std::span<const uint8_t> info, PPPHost& host) {
  if (info.size() < 4) return Error::New(Sprintf(host.Translate("ppp.packet_too_short_error"), info.size()));
  const uint16_t length = ReadBE16(info.data() + 2);
  // The length counts the 4 header bytes and may be less than what arrived; the rest is cut off as
  // padding. A length of 6 in 10 bytes leaves 2 bytes of data.
  if (length < 4 || length > info.size()) {
    return Error::New(Sprintf(host.Translate("ppp.length_field_error"), length, info.size()));
  }
  PPPPacket p;
  p.Protocol = protocol;
  p.Code = info[0];
  p.ID = info[1];
  p.Length = length;
  p.Data.assign(info.begin() + 4, info.begin() + length);
  LogKey(host, PPPLogLevel::kDebug, "PPP", "ppp.parsing_packet_protocol_code_id", protocol, p.Code, p.ID);
  return p;
}

Error SendProtocolReject(PPPHost& host, PPPManager* manager, uint16_t protocol,
                         std::span<const uint8_t> information) {
  if (manager == nullptr) return Error::New("connection is closing");
  // The rejected information is cut to what the peer takes (RFC 1661: its MRU) and never
  // beyond one SSTP data packet, so a large unknown frame cannot make the reply fail.
  const size_t packet_limit = std::min<size_t>(manager->PeerMRU(), kMaxPPPFrame - 4);
  // Six bytes go to the LCP header (4) and the rejected protocol number (2), so a limit of 1500
  // leaves 1494. The comparison keeps a tiny limit from wrapping around.
  const size_t room = packet_limit > 6 ? packet_limit - 6 : 0;
  information = information.first(std::min(information.size(), room));
  std::vector<uint8_t> data{static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  data.insert(data.end(), information.begin(), information.end());
  LogKey(host, PPPLogLevel::kDebug, "PPP", "ppp.sending_protocol_reject_protocol", protocol);
  // LCP code 8 is Protocol-Reject. The length field covers its own 4 header bytes, so 10 rejected
  // bytes give 10 + 2 + 4 = 16.
  const auto frame =
      EncodeControlFrame(wirenumbers::kProtoLCP, 8, manager->NextMessageID(), static_cast<uint16_t>(data.size() + 4), data);
  LogKey(host, PPPLogLevel::kDebug, "PPP", "ppp.sending_frame_protocol", wirenumbers::kProtoLCP);
  return host.WritePPPFrame(Context::WithTimeout(host.SessionContext(), kRejectWriteTimeout), frame);
}

// Returns the number of frames consumed from the front, counting dropped ones. A failed packet
// counts too: if the second chunk fails after 2 writes, the result is 64 + 2 + 1 = 67. *err is
// left untouched unless a write reports an error.
size_t DeliverDataPhaseFrames(std::span<const std::span<const uint8_t>> frames, PPPManager* manager, PPPHost& host,
                              Error* err) {
  // Taking nothing outside the data phase leaves the frames to the single-frame path, which logs
  // and drops early IP packets.
  if (manager == nullptr || manager->phase() != PPPPhase::kOpened) return 0;
  constexpr size_t kChunk = 64;
  std::array<std::span<const uint8_t>, kChunk> packets;
  size_t taken = 0;
  while (taken < frames.size()) {
    size_t count = 0;
    while (count < kChunk && taken + count < frames.size()) {
      packets[count] = DataPhaseIPPacket(frames[taken + count], *manager);
      // Stopping at the first other frame keeps the arrival order: for IP, IP, LCP, IP the result
      // is 2, and the last packet does not overtake the LCP one.
      if (packets[count].empty()) break;
      ++count;
    }
    if (count == 0) break;
    size_t written = 0;
    AdapterWriteResult r = host.WriteToAdapterBatch(std::span<const std::span<const uint8_t>>(packets.data(), count), &written);
    if (r.status != AdapterWriteResult::Status::kWritten) {
      for (size_t i = 0; i < count; ++i) (void)FinishAdapterWrite(host, r, packets[i].size());  // dropped
    } else if (r.error) {
      // The packets before the failed one went in; the failure is the failed one's.
      if ((*err = FinishAdapterWrite(host, r, packets[written].size()))) return taken + written + 1;
    }
    taken += count;
    // A short chunk means that the frames ran out or one of another kind stopped the run, so there
    // is nothing more to take.
    if (count < kChunk) break;
  }
  return taken;
}

Error HandlePPPFrame(std::span<const uint8_t> frame, PPPManager* manager, PPPHost& host) {
  if (frame.size() < 2) {
    LogKey(host, PPPLogLevel::kWarn, "PPP", "ppp.frame_too_short", frame.size());
    return Error();
  }
  const auto [has_address, protocol, info] = Split(frame);
  LogKey(host, PPPLogLevel::kDebug, "PPP",
         has_address ? "ppp.received_frame_protocol" : "ppp.received_compressed_frame_protocol", protocol);
  // Authentication frames stay out of the raw dump because their bytes carry credentials or
  // material derived from them.
  if (protocol != wirenumbers::kProtoCHAP && protocol != wirenumbers::kProtoPAP) {
    LogKey(host, PPPLogLevel::kDebug, "PPP", "ppp.received_frame_raw", frame);
  }

  switch (protocol) {
    case wirenumbers::kProtoIPv4:
      if (!info.empty() && (info[0] >> 4) == 4) return HandleIPPacket(info, manager, host);
      return Error();
    case wirenumbers::kProtoIPv6:
      if (manager == nullptr || !manager->ipv6_enabled() || !IsWholeIPv6Packet(info)) return Error();
      if (IsRouterAdvertisement(info)) {
        PPPPacket ra;
        ra.Protocol = wirenumbers::kProtoIPv6;
        // A whole IPv6 packet can reach 65575 bytes, more than the 16-bit field holds, so the
        // value is capped while Data keeps every byte.
        ra.Length = static_cast<uint16_t>(std::min<size_t>(info.size(), 0xFFFF));
        ra.Data.assign(info.begin(), info.end());
        manager->EnqueueWaiting(std::move(ra));
        return Error();
      }
      if (manager->IPv6Ready()) return HandleIPPacket(info, manager, host);
      return Error();
    case wirenumbers::kProtoIPv6CP:
      // Rejecting IPv6CP tells the peer that IPv6 is not spoken here. With no manager, the call
      // returns the "connection is closing" error instead.
      if (manager == nullptr || !manager->ipv6_enabled()) {
        return SendProtocolReject(host, manager, protocol, info);
      }
      QueueControlPacket(protocol, info, manager, host);
      return Error();
    case wirenumbers::kProtoIPCP:
    case wirenumbers::kProtoLCP:
    case wirenumbers::kProtoCHAP:
      QueueControlPacket(protocol, info, manager, host);
      return Error();
    // Protocol 0 is logged as a likely parsing error and gets no Protocol-Reject.
    case 0:
      LogUnsupported(protocol, frame, host);
      LogKey(host, PPPLogLevel::kError, "PPP", "detected_abnormal_protocol", protocol);
      return Error();
    default:
      LogUnsupported(protocol, frame, host);
      return SendProtocolReject(host, manager, protocol, info);
  }
}

}  // namespace velora
