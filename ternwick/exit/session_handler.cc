/*
 * Carries one client session from a relay command to its end. RunSession checks the request, dials
 * the relay, sets up TLS, writes the preamble and hands the stream to Serving, which works through
 * the HTTP switch, the SSTP call and PPP until it can open a packet gateway. From then on client
 * packets go from the frame reader to the gateway in batches, and the gateway's output returns
 * through the session writer. The stage in the result moves along with these steps, so a failed
 * session shows how far it came.
 */
#include "ternwick/exit/session_handler.h"

#include <array>
#include <mutex>

#include "internal/netaddr/host_port.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/os_random.h"
#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/secure_bytes.h"
#include "ternwick/controlapi/http_transport.h"
#include "ternwick/controlapi/records.h"
#include "ternwick/controlapi/socket_handoff.h"
#include "ternwick/exit/frame_reader.h"
#include "ternwick/exit/session_authority.h"
#include "ternwick/exit/session_diagnostics.h"
#include "ternwick/exit/session_writer.h"
#include "ternwick/internal/control/preamble.h"
#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/router_advertisement.h"
#include "ternwick/internal/ppp/session.h"
#include "ternwick/internal/sstp/errors.h"
#include "ternwick/internal/sstp/http_switch.h"
#include "ternwick/packetgateway/errors.h"

namespace velora::ternwick::exit {
namespace {

using Steady = std::chrono::steady_clock;

// The root is made once, on first use, with a size of 512 << 20 = 536870912. Handlers that were
// given no host budget share it, so the bound spans their sessions together and not each one
// alone.
std::shared_ptr<packetgateway::Budget> ProcessBudget() {
  static const std::shared_ptr<packetgateway::Budget> budget = packetgateway::Budget::NewRoot(512ll << 20);
  return budget;
}

// Adds the time left to the steady clock, so a deadline 30 s ahead becomes steady now plus 30 s
// and later changes of the wall clock do not move it. The sum saturates instead of wrapping.
Steady::time_point SteadyInstant(WallTime t) {
  return SaturatingAdd(Steady::now(), std::chrono::duration_cast<Steady::duration>(t - WallClock::now()));
}

// Takes exactly 64 hex digits in either case; separators, a prefix or a wrong length give nothing,
// which Prepare turns into a binding failure. Each pair is one byte, high digit first: "a7" gives
// 10 << 4 | 7 = 167.
std::optional<std::array<uint8_t, 32>> DecodeHash(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Whether a relay may be dialled at `address`: where client traffic may go (public,
// outside the exit machine's own networks), or inside a range the options name.
bool RelayAdmitted(const SessionOptions& options, PathCapabilities* caps, const packetgateway::Address& address,
                   uint16_t port) {
  // The named ranges are tried first and settle the matter, which lets a relay be dialled at an
  // address that the policy below would refuse.
  for (const packetgateway::Prefix& prefix : options.RelayPrefixes) {
    if (prefix.Contains(address)) return true;
  }
  packetgateway::PublicPolicy policy;
  if (caps) {
    policy.LocalAddresses = caps->LocalAddresses();
    policy.LocalPrefixes = caps->LocalPrefixes();
  }
  return policy.Allow(address.is_v4() ? "tcp4" : "tcp6", packetgateway::Target{address, port});
}

// The most client packets handed to the gateway in one batch.
constexpr size_t kInjectBatchPackets = 64;

// How a session ends: its code and whether a Call-Abort goes out first.
struct Ending {
  // Empty means that nothing failed. While a frame is handled that is also the answer for carrying
  // on, so ended_ is what tells a normal end apart.
  std::string code;
  // Set where the peer can still be told, as after a malformed frame; left false where sending
  // failed or the stream is already gone.
  bool abort = false;
};

// One session after the preamble: the SSTP call, PPP, forwarding.
class Serving {
 public:
  // The options, limits, request and result are held by reference and must outlive this object.
  // caps_ is null when the path does not offer PathCapabilities.
  Serving(const SessionOptions& options, const packetgateway::Limits& limits, const SessionRequest& request,
          const Ctx& authorized, std::shared_ptr<RelayStream> stream, SessionResult& result,
          std::shared_ptr<localTransportState> transport = nullptr)
      : options_(options),
        limits_(limits),
        request_(request),
        authorized_(authorized),
        stream_(std::move(stream)),
        transport_(std::move(transport)),
        result_(result),
        caps_(dynamic_cast<PathCapabilities*>(request.Network.get())) {}

  // Builds the parts in the order they depend on each other: switch, writer, frame reader,
  // negotiation state. Each way out passes through Finish, which copes with parts that were never
  // made.
  void Run() {
    result_.Stage = std::string(kStageHTTPDuplex);
    // A child of the authorised context, so the session can fail on its own without ending the
    // authority's side.
    session_ = Context::WithCancel(authorized_);
    // Captures shared handles and not this, because a copy is given to the writer. Closing the
    // stream is what releases a thread blocked on it.
    auto fail = [session = session_, stream = stream_] {
      session->Cancel();
      stream->Close();
    };
    ScopedOnDone closeOnEnd(session_, [stream = stream_] { stream->Close(); });
    // One limit covers everything from the switch to the start of forwarding. It is set on the
    // context and also as the stream's read deadline, since a blocked read does not look at a
    // context.
    const auto setupLimit = Steady::now() + options_.Timing.setup;
    setup_ = Context::WithDeadline(session_, setupLimit);
    (void)stream_->SetReadDeadline(setupLimit);
    // All of these must hold before IPv6 is offered. What the switch returns, not the offer, then
    // decides about IPv6 in PPP and in the gateway.
    const bool offer = request_.EnableIPv6 && caps_ && caps_->SupportsIPv6();
    auto switched = sstp::SwitchWithIPv6(setup_, *stream_, offer);
    if (!switched.ok()) {
      session_->Cancel();
      Finish({std::string(kProtocolRejected), false}, fail);
      return;
    }
    // Frames must be read through this reader and not from the stream, as it may already have
    // buffered bytes that followed the HTTP header.
    reader_ = std::move(switched->reader);
    ipv6_ = switched->ipv6;
    WriterSettings settings{options_.TCPSendProfile, options_.ResourceProfile, options_.HostBudget,
                            options_.LocalDiagnostics, limits_, options_.Timing.write};
    writer_ = SessionWriter::New(session_, stream_, fail, settings);
    if (!writer_) {
      fail();
      Finish({std::string(kInvalidOptions), false}, fail);
      return;
    }
    frames_ = std::make_unique<FrameReader>(session_, *reader_, transport_);
    publisher_ = localDiagnosticsPublisher::New(options_.LocalDiagnostics, options_.LocalDiagnosticsSink);
    Ending ending = Prepare();
    if (ending.code.empty() && !ended_) ending = Loop();
    Finish(ending, fail);
  }

 private:
  // Checks and prepares everything the negotiation relies on before the first frame is answered.
  // Nothing has been agreed with the client at this point, so its failures send no Call-Abort.
  Ending Prepare() {
    const controlapi::Account& a = request_.Account;
    ppp::Config config;
    config.EnableIPv6 = ipv6_;
    config.Username = a.Username;
    config.Verifier = a.Verifier;
    auto client = ppp::IPAddress::Parse(a.AssignedIP);
    auto server = ppp::IPAddress::Parse(a.ServerIP);
    if (!client || !server) return {std::string(kProtocolRejected), false};
    for (const std::string& d : a.DNSServers) {
      auto ip = ppp::IPAddress::Parse(d);
      if (!ip) return {std::string(kProtocolRejected), false};
      config.DNS.push_back(*ip);
    }
    config.ClientIP = *client;
    config.ServerIP = *server;
    config.MRU = ppp::kMaxMRU;
    auto session = ppp::NewSession(std::move(config));
    if (!session.ok()) return {std::string(kProtocolRejected), false};
    ppp_ = std::move(*session);
    // This hash comes from the command and not from the TLS connection made here, whose
    // certificate is the relay's. The client's crypto binding is checked against it later.
    auto hash = DecodeHash(request_.Command.PublicCertificateSHA256);
    if (!hash) return {std::string(kBindingFailed), false};
    certHash_ = *hash;
    // A true result is an error. The nonce goes out in the Connect-Ack and must be matched by the
    // binding, which ties a Call-Connected message to this one session.
    if (OsRandomBytes(nonce_.data(), nonce_.size())) return {std::string(kInternalFailure), false};
    result_.Stage = std::string(kStageSSTP);
    lastActivity_ = Steady::now();
    return {};
  }

  // Handles frames and ticks on a single thread, so the session's flags need no lock. It returns
  // an empty code for a normal end.
  Ending Loop() {
    // Take may sleep until the next tick, so the end of either context has to wake it for the
    // session to stop promptly.
    ScopedOnDone wakeSession(session_, [this] { frames_->Wake(); });
    ScopedOnDone wakeAuthorized(authorized_, [this] { frames_->Wake(); });
    auto nextTick = Steady::now() + options_.Timing.tick;
    for (;;) {
      // authorized_ is tested before its child session_. When the caller or the authority ends,
      // both are done, and this order makes that a normal end and not a protocol failure.
      if (authorized_->Done()) return {};
      if (session_->Done()) return {std::string(kProtocolRejected), false};
      auto until = nextTick;
      // setup_ was created with a deadline, so the optional holds a value. Once forwarding has
      // begun the setup limit no longer shortens the wait.
      if (!forwarding_) until = std::min(until, *setup_->Deadline());
      // While client packets wait for the gateway, only reads already queued join them;
      // when none is, the batch goes in before the loop waits again.
      std::optional<SessionRead> read = batch_.empty() ? frames_->Take(until) : frames_->TakeQueued();
      // With three packets held and no read queued, those three go in now, and the next round can
      // block in Take because the batch is empty again.
      if (!read && !batch_.empty()) {
        Ending e = InjectHeld();
        if (!e.code.empty()) return e;
        continue;
      }
      // Both contexts are checked again because the wait may have been ended by one of their
      // wake-ups and not by a frame.
      if (authorized_->Done()) return {};
      if (session_->Done()) return {std::string(kProtocolRejected), false};
      if (read) {
        if (read->err) {
          // Packets that arrived before the read failed are still delivered and counted.
          Ending e = InjectHeld();
          if (!e.code.empty()) return e;
          // An end of stream is a normal end only once forwarding has begun; before that it means
          // the setup was never completed.
          if (forwarding_ && (read->err.Is(sstp::kErrEndOfStream) || authorized_->Done())) return {};
          return {std::string(kProtocolRejected), false};
        }
        lastActivity_ = Steady::now();
        Ending e = Handle(read->frame);
        if (!e.code.empty() || ended_) return e;
        // The binding is proven by a control frame and the link opened by PPP frames, so the
        // condition is tested after each handled frame. forwarding_ keeps the gateway from being
        // created twice.
        if (!forwarding_ && bound_ && ppp_->Opened()) {
          Ending started = StartForwarding();
          if (!started.code.empty()) return started;
        }
      }
      // Checked after reads too: a steady stream of them must not hold the tick back.
      const auto now = Steady::now();
      if (!forwarding_ && now >= *setup_->Deadline()) return {std::string(kProtocolRejected), false};
      if (now >= nextTick) {
        // Counted from now and not from the missed time, so a delay causes no burst: with a 1 s
        // tick, a stall of 3.5 s leads to one tick and then another about 1 s later.
        nextTick = now + options_.Timing.tick;
        Ending e = Tick(now);
        if (!e.code.empty()) return e;
      }
    }
  }

  // Does the timed work of the current phase: resending PPP requests during setup, and router
  // refresh, progress reports and the silence check while forwarding.
  Ending Tick(Steady::time_point now) {
    if (publisher_) publisher_->publish(localDiagnostics());
    if (forwarding_) {
      if (auto ra = ppp_->RefreshRouter(now, std::nullopt)) {
        if (SendFrames({*ra})) return {std::string(kProtocolRejected), false};
      }
      if (request_.Progress) {
        request_.Progress({static_cast<uint64_t>(bytesIn_), static_cast<uint64_t>(writer_->bytes())});
      }
      // A first silent period sends an echo request and restarts the count; a second one with the
      // reply still missing ends the session. With a limit of 20 s, the request goes out after 20
      // s and the end comes after about 40 s. Other frames restart the count, but only an
      // Echo-Response clears echoOutstanding_.
      if (now - lastActivity_ > options_.Timing.silence) {
        if (echoOutstanding_) return {std::string(kProtocolRejected), false};
        if (SendControl(sstp::kEchoRequest)) return {std::string(kProtocolRejected), false};
        echoOutstanding_ = true;
        lastActivity_ = now;
      }
    } else if (accepted_) {
      // PPP sends its first frames when the Connect-Request is accepted, so there is nothing to
      // repeat before that. An error here aborts the call.
      ppp::Output out = ppp_->Retransmit(now);
      if (out.error) return {std::string(kProtocolRejected), true};
      if (SendFrames(out.frames)) return {std::string(kProtocolRejected), false};
    }
    return {};
  }

  Error SendControl(uint16_t type) {
    auto packet = sstp::Control(type, {});
    if (!packet.ok()) return packet.error();
    return writer_->Send(*packet);
  }

  // Stops at the first failure; the frames before it have already been handed to the writer.
  Error SendFrames(const std::vector<ppp::Frame>& frames) {
    for (const ppp::Frame& f : frames) {
      auto data = sstp::Data(ppp::Encode(f));
      if (!data.ok()) return data.error();
      if (Error err = writer_->Send(*data)) return err;
    }
    return Error();
  }

  // The client packets held for the gateway go in as one batch; each one it takes is
  // counted.
  Ending InjectHeld() {
    if (batch_.empty()) return {};
    packetgateway::InjectTally taken;
    Error err = gateway_->InjectBatch(batch_, &taken);
    // The tally is added before the error is examined, because a batch can be taken in part: if it
    // reports 61 of 64 packets, packetsIn_ grows by 61.
    bytesIn_ += taken.bytes;
    packetsIn_ += taken.packets;
    // The spans in batch_ point into buffers that held_ keeps alive, so the two are emptied
    // together and only after the gateway call has returned.
    batch_.clear();
    held_.clear();
    // A refused packet is only counted by the gateway; anything else ends the session.
    if (err && !err.Is(packetgateway::kErrPacketRejected)) return {std::string(kProtocolRejected), true};
    return {};
  }

  // Sorts a frame into control message, client packet or PPP negotiation. Packets that are merely
  // dropped return an empty code, just like handled ones, and the session goes on.
  Ending Handle(const sstp::Frame& frame) {
    // Client packets that came before this frame reach the gateway first.
    if (frame.Control) {
      if (Ending e = InjectHeld(); !e.code.empty()) return e;
      return HandleControl(frame);
    }
    // PPP data has no place before the Connect-Request has been answered.
    if (!accepted_) return {std::string(kProtocolRejected), true};
    auto decoded = ppp::DecodeView(frame.Payload);
    if (!decoded.ok()) return {std::string(kProtocolRejected), true};
    const uint16_t protocol = decoded->Protocol;
    std::span<const uint8_t> payload = decoded->Payload;
    const bool v6open = ppp_->IPv6Opened();
    // An IPv6 packet that comes before IPv6 is open does not count as traffic and falls through to
    // the PPP session below.
    if (protocol == ppp::kProtoIPv4 || (protocol == ppp::kProtoIPv6 && v6open)) {
      if (payload.empty()) return {};
      // The upper four bits of the first byte hold the IP version: 0x45 >> 4 is 4 and 0x60 >> 4 is
      // 6. A mismatch caught by the next check drops the packet without ending the session.
      const int version = payload[0] >> 4;
      if ((protocol == ppp::kProtoIPv4 && version == 6) || (protocol == ppp::kProtoIPv6 && version != 6)) return {};
      if (protocol == ppp::kProtoIPv6 && bound_) {
        // Recognises a Router Solicitation: next header 58 is ICMPv6, and type 133 is the first
        // byte after the 40-byte IPv6 header, hence at least 41 bytes. It is answered here, even
        // before forwarding, and does not reach the gateway.
        if (payload.size() >= 41 && payload[6] == 58 && payload[40] == 133) {
          if (auto ra = ppp_->RefreshRouter(Steady::now(), payload)) {
            if (SendFrames({*ra})) return {std::string(kProtocolRejected), false};
          }
          return {};
        }
        // Early IPv6 traffic is dropped quietly, whereas IPv4 traffic before forwarding fails the
        // next check and ends the session.
        if (!forwarding_) return {};
      }
      if (!forwarding_ || !bound_ || !ppp_->Opened() || payload.size() > ppp_->ReceiveMRU()) {
        return {std::string(kProtocolRejected), true};
      }
      // Held (with the frame's bytes) until the reads already queued are handled too.
      batch_.push_back(payload);
      // Sharing the buffer keeps the span just stored valid after the frame itself is gone.
      held_.push_back(frame.buffer);
      // The 64th packet sends the batch at once, which bounds both the memory held and the wait of
      // the first packet.
      if (batch_.size() >= kInjectBatchPackets) return InjectHeld();
      return {};
    }
    if (Ending e = InjectHeld(); !e.code.empty()) return e;
    // Only setup moves the stage; a CHAP message during forwarding leaves it alone.
    if (!forwarding_ && protocol == ppp::kProtoCHAP) result_.Stage = std::string(kStageAuthentication);
    ppp::Output out = ppp_->Handle(protocol, payload);
    // Replies go out before the error is looked at, so frames that PPP produced along with a
    // failure are sent ahead of the Call-Abort.
    if (SendFrames(out.frames)) return {std::string(kProtocolRejected), false};
    if (out.error) {
      return {std::string(out.error.Is(ppp::kErrAuthenticationFailed) ? kAuthenticationFailed : kProtocolRejected),
              true};
    }
    if (ppp_->Terminated()) {
      ended_ = true;
      return {};
    }
    if (ppp_->Authenticated() && !forwarding_) {
      // Names the step still awaited after authentication: the binding first, then IPCP.
      result_.Stage = std::string(bound_ ? kStageIPCP : kStageCryptoBinding);
    }
    return {};
  }

  // Enforces the order of the call: one Connect-Request, PPP authentication, one Call-Connected
  // with a valid binding, then IPCP. A message out of turn, or of an unknown type, ends the
  // session with a Call-Abort.
  Ending HandleControl(const sstp::Frame& frame) {
    switch (frame.Type) {
      case sstp::kCallConnectRequest: {
        if (accepted_ || !sstp::IsAcceptableCallConnectRequest(frame)) return {std::string(kProtocolRejected), true};
        auto ack = sstp::CallConnectAck(std::span<const uint8_t, sstp::kNonceSize>(nonce_));
        if (!ack.ok() || writer_->Send(*ack)) return {std::string(kProtocolRejected), false};
        result_.Stage = std::string(kStageLCP);
        if (SendFrames(ppp_->Initial())) return {std::string(kProtocolRejected), false};
        accepted_ = true;
        return {};
      }
      case sstp::kCallConnected: {
        // Set before the checks, so that a Call-Connected that comes too early or twice is
        // reported under the binding stage.
        result_.Stage = std::string(kStageCryptoBinding);
        if (!accepted_ || bound_ || !ppp_->Authenticated()) return {std::string(kBindingFailed), true};
        // The key is taken out of the PPP session for this one check and wiped whatever the
        // outcome. The raw frame is passed because the compound MAC covers the message itself.
        std::optional<ppp::HlakBytes> hlak = ppp_->TakeHLAK();
        const bool ok = hlak && vpncore::VerifyBinding(frame.Raw, nonce_, certHash_, *hlak);
        if (hlak) vpncore::Wipe(*hlak);
        if (!ok) return {std::string(kBindingFailed), true};
        result_.Stage = std::string(kStageIPCP);
        // IPCP starts only here, so no address is negotiated with a client whose binding has not
        // been verified.
        if (SendFrames(ppp_->StartIPCP())) return {std::string(kProtocolRejected), false};
        bound_ = true;
        return {};
      }
      // An abort and a well-formed disconnect both end the session with an empty code. Only the
      // disconnect is acknowledged, and a failure to send that is ignored because the session is
      // over anyway.
      case sstp::kCallAbort:
        ended_ = true;
        return {};
      case sstp::kCallDisconnect: {
        if (frame.Attributes.size() > 1) return {std::string(kProtocolRejected), true};
        (void)SendControl(sstp::kCallDisconnectAck);
        ended_ = true;
        return {};
      }
      case sstp::kEchoRequest:
        if (!accepted_ || !frame.Attributes.empty()) return {std::string(kProtocolRejected), true};
        if (SendControl(sstp::kEchoResponse)) return {std::string(kProtocolRejected), false};
        return {};
      case sstp::kEchoResponse:
        // A reply is accepted only while a request from Tick is outstanding, and one request
        // allows one reply.
        if (!echoOutstanding_ || !frame.Attributes.empty()) return {std::string(kProtocolRejected), true};
        echoOutstanding_ = false;
        return {};
      default:
        return {std::string(kProtocolRejected), true};
    }
  }

  // Turns the negotiated link into a gateway and moves the session from setup to traffic. If the
  // factory fails, forwarding_ stays false and the result does not count as authenticated.
  Ending StartForwarding() {
    // A peer MRU of 1400 gives 1400, while 4000 is capped to 1500.
    const uint32_t mtu = std::min<uint32_t>(ppp_->PeerMRU(), 1500);
    packetgateway::Config config;
    const auto& a = request_.Account;
    config.ClientIP = packetgateway::Address::Parse(a.AssignedIP);
    config.GatewayIP = packetgateway::Address::Parse(a.ServerIP);
    // IPv6 requires a link MTU of at least 1280. With 1200 the gateway gets no IPv6 addresses,
    // even if the switch agreed to IPv6.
    if (ipv6_ && mtu >= 1280) {
      // The dereference relies on Prepare, which has already refused an account whose assigned
      // address does not parse.
      auto [clientV6, exitV6] = ppp::ExitIPv6Addresses(ppp::IPAddress::Parse(a.AssignedIP)->v4());
      config.ClientIPv6 = packetgateway::Address::V6(clientV6);
      config.GatewayIPv6 = packetgateway::Address::V6(exitV6);
    }
    for (const std::string& d : a.DNSServers) config.DNS.push_back(packetgateway::Address::Parse(d));
    if (caps_) {
      config.LocalAddresses = caps_->LocalAddresses();
      config.LocalPrefixes = caps_->LocalPrefixes();
    }
    config.MTU = mtu;
    // A value in the options wins, then the path's physical MTU; 0 remains when neither is known.
    config.TargetMTU = options_.TargetMTU != 0 ? options_.TargetMTU : (caps_ ? caps_->PhysicalMTU() : 0);
    config.DialContext = [path = request_.Network](const Ctx& ctx, const std::string& network,
                                                   const std::string& address) {
      return path->DialContext(ctx, network, address);
    };
    config.Policy = options_.TargetPolicy;
    config.Limits = limits_;
    // The gateway draws on the writer's budget, so both count against the same limit.
    config.Budget = writer_->budget();
    config.TCPFeedBandwidthBitsPerSecond = options_.TCPFeedBandwidthBitsPerSecond;
    config.TCPSendPressureProbe = options_.TCPSendPressureProbe;
    config.NativeTCPReceiveBufferBytes = options_.NativeTCPReceiveBufferBytes;
    config.ResourceProfile = options_.ResourceProfile;
    config.CongestionProfile = options_.CongestionProfile;
    config.LocalDiagnostics = options_.LocalDiagnostics;
    config.TCPSendProfile = options_.TCPSendProfile;
    // The output callbacks share ownership of the writer, so one that is still running while the
    // session ends finds it alive.
    config.Output = [w = writer_](packetgateway::OutputBatch b) { return w->Batch(std::move(b)); };
    config.TCPOutputWait = [w = writer_](const Ctx& ctx, packetgateway::OutputBatch b) {
      return w->TCPBatch(ctx, std::move(b));
    };
    config.OutputEach = [w = writer_](std::span<packetgateway::OutputBatch> b) { return w->BatchEach(b); };
    // Sends a single packet as a batch of one. A refusal becomes kErrPacketRejected, the one
    // injection error that InjectHeld lets pass.
    auto emit = [w = writer_](std::vector<uint8_t> packet) -> Error {
      packetgateway::OutputBatch b;
      b.Packets.push_back(std::move(packet));
      return w->Batch(std::move(b)) ? Error() : packetgateway::kErrPacketRejected;
    };
    const packetgateway::Factory& factory = options_.Factory ? options_.Factory : packetgateway::Factory(packetgateway::New);
    auto gateway = factory(session_, std::move(config), emit);
    if (!gateway.ok()) return {std::string(kInternalFailure), false};
    gateway_ = *gateway;
    forwarding_ = true;
    // Both setup limits have to go, or the read deadline would cut the session off in mid-traffic.
    // setup_ is a child of session_, so cancelling it leaves the session running.
    setup_->Cancel();
    (void)stream_->SetReadDeadline(std::nullopt);
    result_.Stage = std::string(kStageForwarding);
    return {};
  }

  // The order matters: the Call-Abort is handed over while the writer still accepts it, then the
  // stream is closed, the gateway shut, the reader joined and the writer awaited. The counters are
  // read only after that, when they no longer change.
  template <class Fail>
  void Finish(const Ending& ending, const Fail& fail) {
    if (ending.abort && writer_) (void)SendControl(sstp::kCallAbort);
    vpncore::Wipe(nonce_);
    fail();
    if (gateway_) (void)gateway_->Close();
    if (frames_) frames_->Join();
    if (writer_) {
      writer_->Wait();
      if (gateway_) {
        if (auto* inspector = dynamic_cast<packetgateway::Inspector*>(gateway_.get())) {
          // Copied whole first; the output figures below overwrite its members with those of the
          // writer's queue.
          result_.Data = inspector->Snapshot();
        }
      }
      const packetgateway::QueueSnapshot q = writer_->queue()->Snapshot();
      result_.Data.OutputBytes = q.Bytes;
      result_.Data.PeakOutputBytes = q.PeakBytes;
      result_.Data.OutputPackets = q.Packets;
      result_.Data.OutputDroppedDatagrams = q.DroppedDatagrams;
      result_.Data.OutputDroppedPackets = q.DroppedPackets;
      if (options_.LocalDiagnostics) {
        result_.Data.LocalDiagnostics = localDiagnostics();
        // Delivery comes last because its call is given the record assembled just before.
        result_.Data.LocalDiagnostics.Delivery = finishDiagnostics(publisher_.get(), result_.Data.LocalDiagnostics);
      }
      result_.BytesOut = writer_->bytes();
      result_.PacketsOut = writer_->packets();
    }
    if (ppp_) ppp_->Close();
    result_.BytesIn = bytesIn_;
    result_.PacketsIn = packetsIn_;
    // True only if forwarding began: a client that passed CHAP but failed the binding is reported
    // as not authenticated.
    result_.Authenticated = forwarding_;
    result_.Code = ending.code;
    if (setup_) setup_->Cancel();
  }

  const SessionOptions& options_;
  const packetgateway::Limits& limits_;
  const SessionRequest& request_;
  const Ctx authorized_;
  // Usable at any point of the session, since a writer or gateway that does not exist yet is
  // passed as null.
  packetgateway::LocalDiagnostics localDiagnostics() {
    return sessionLocalDiagnostics(gateway_.get(), writer_ ? writer_->queue().get() : nullptr,
                                   writer_ ? writer_->diagnostics() : nullptr,
                                   options_.LocalDiagnostics);
  }

  const std::shared_ptr<RelayStream> stream_;
  const std::shared_ptr<localTransportState> transport_;
  std::unique_ptr<localDiagnosticsPublisher> publisher_;
  SessionResult& result_;
  PathCapabilities* const caps_;
  // session_ ends the whole session, while its child setup_ carries the setup limit and is
  // cancelled once forwarding starts.
  Ctx session_, setup_;
  std::unique_ptr<sstp::BufferedReader> reader_;
  bool ipv6_ = false;
  std::shared_ptr<SessionWriter> writer_;
  std::unique_ptr<FrameReader> frames_;
  std::unique_ptr<ppp::Session> ppp_;
  std::array<uint8_t, 32> certHash_{};
  std::array<uint8_t, sstp::kNonceSize> nonce_{};
  // accepted_, bound_ and forwarding_ turn true in that order and never go back. ended_ marks an
  // end by the peer that is not a failure.
  bool accepted_ = false, bound_ = false, forwarding_ = false, echoOutstanding_ = false, ended_ = false;
  // Time of the last frame read, or of the last echo request sent by Tick.
  Steady::time_point lastActivity_{};
  int64_t bytesIn_ = 0, packetsIn_ = 0;
  std::shared_ptr<packetgateway::Gateway> gateway_;
  // Client packets for the gateway, and the frame bytes they point into.
  std::vector<std::span<const uint8_t>> batch_;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> held_;
};

class SSTPSessionHandler : public SessionHandler {
 public:
  // Defaults are filled in once, so sessions without a host budget of their own draw on the shared
  // one.
  explicit SSTPSessionHandler(SessionOptions options) : options_(std::move(options)) {
    if (!options_.Factory) options_.Factory = packetgateway::New;
    if (!options_.HostBudget) options_.HostBudget = ProcessBudget();
  }

  // Apart from the options and the TLS context, all state is local to the call. Each early return
  // leaves Stage at the step that failed.
  SessionResult RunSession(const Ctx& ctx, const SessionRequest& request) override {
    SessionResult result;
    result.Stage = std::string(kStageDataTCP);
    auto limits = ResourceLimits(options_);
    if (!limits.ok()) return Fail(result, kInvalidOptions);
    if (!ctx || !request.Network || request.Deadline == WallTime{} || !(request.Deadline > WallClock::now())) {
      return Fail(result, kProtocolRejected);
    }
    controlapi::Registration registration;
    registration.GatewayID = request.Command.GatewayID;
    registration.DeviceID = request.Command.DeviceID;
    controlapi::Account account = request.Account;
    // The authority may have extended the lease since the request was made, so its deadline
    // replaces the expiry in a copy. The copy also holds the verifier and is wiped right after the
    // check.
    account.ExpiresAt = request.Authority ? request.Authority->Deadline() : request.Account.ExpiresAt;
    Error invalid = controlapi::ValidateCommand(request.Command, registration, account, WallClock::now());
    controlapi::Wipe(account);
    if (invalid) return Fail(result, kProtocolRejected);

    auto [authorized, cancelAuthorized] = AuthorizedContext(request, ctx);
    // These guards run on every return, in reverse order of declaration: the relay hook goes
    // first, then setup is cancelled, and the authorised context ends last.
    struct Release {
      std::function<void()> f;
      ~Release() { f(); }
    } release{cancelAuthorized};
    Ctx setup = Context::WithDeadline(authorized, SteadyInstant(request.Deadline));
    struct CancelSetup {
      Ctx c;
      ~CancelSetup() { c->Cancel(); }
    } cancelSetup{setup};

    const std::string& host = request.Command.DataHost;
    auto* caps = dynamic_cast<PathCapabilities*>(request.Network.get());
    // A name may resolve to either family only if the path supports IPv6; a literal address fixes
    // the family regardless.
    std::string network = caps && caps->SupportsIPv6() ? "tcp" : "tcp4";
    if (auto literal = ppp::IPAddress::Parse(host)) network = literal->v6 ? "tcp6" : "tcp4";
    const std::string address = netaddr::JoinHostPort(host, std::to_string(request.Command.DataPort));
    // A refused relay address and a relay that cannot be reached or fails its handshake
    // all end alike, so that the report does not tell the service what listens where.
    auto admit = [&](const packetgateway::Address& a) {
      return RelayAdmitted(options_, caps, a, static_cast<uint16_t>(request.Command.DataPort));
    };
    Result<std::shared_ptr<packetgateway::NativeConn>> conn = Error::New("relay not dialled");
    // A path with DialAdmitted can check each address behind a name. Without it only a literal
    // that passes admit is dialled, and a name keeps the initial error and ends as an unavailable
    // backend.
    if (auto* checked = dynamic_cast<AdmittingDialer*>(request.Network.get())) {
      conn = checked->DialAdmitted(setup, network, address, admit);
    } else if (auto literal = packetgateway::Address::Parse(host); literal.len != 0 && admit(literal)) {
      conn = request.Network->DialContext(setup, network, address);  // a name could not be checked
    }
    if (!conn.ok() || !*conn) return Fail(result, kBackendUnavailable);
    auto fd = controlapi::TakeSocket(**conn);
    conn = Error::New("released");  // dropped, not closed: the TLS stream keeps the socket
    if (!fd.ok()) return Fail(result, kBackendUnavailable);

    result.Stage = std::string(kStageDataTLS);
    auto tlsContext = TlsContext();
    if (!tlsContext.ok()) {
      // No object owns the raw descriptor at this point, so returning without this call would leak
      // it.
      CloseSocket(*fd);
      return Fail(result, kProtocolRejected);
    }
    ClientTlsConfig config;
    config.ctx = *tlsContext;
    config.server_name = host;
    // The config's unsent-byte limit (TCP_NOTSENT_LOWAT) stays as it is: the download's
    // backlog waits in the writer's bounded queue, where it is ordered and dropped per
    // flow, not megabytes deep in the relay socket where the client's TCP cannot see it.
    auto tls = TlsConn::Handshake(setup, *fd, config, SteadyInstant(request.Deadline));
    if (!tls.ok()) return Fail(result, kBackendUnavailable);
    // The session's writes are gathered bursts and its reads take whatever arrived: each
    // burst goes out in one send and each read takes every whole record already here.
    (*tls)->SetBulkTransfer(true);
    auto stream = std::make_shared<TlsRelayStream>(*tls);
    // Lets the end of the authorisation close the stream during the preamble, before Serving has
    // installed its own hook.
    ScopedOnDone closeRelay(authorized, [stream] { stream->Close(); });

    result.Stage = std::string(kStageKTRW);
    (void)stream->SetWriteDeadline(SteadyInstant(request.Deadline));
    // The write deadline set above covers the preamble alone and is lifted right after it, since
    // the session's writer is given a limit of its own.
    Error preamble = control::WriteKTRW(*stream, request.Command);
    (void)stream->SetWriteDeadline(std::nullopt);
    if (preamble) {
      stream->Close();
      return Fail(result, kProtocolRejected);
    }
    // The relay connection was set up in time, so the request's deadline no longer applies; from
    // here the authorised context bounds the session.
    setup->Cancel();
    localTransport counted =
        newLocalTransport(stream, options_.LocalDiagnostics && options_.LocalTransportInspectorSink != nullptr);
    if (counted.state) options_.LocalTransportInspectorSink(counted.state);
    Serving serving(options_, *limits, request, authorized, counted.conn, result, counted.state);
    serving.Run();
    stream->Close();
    return result;
  }

 private:
  static SessionResult Fail(SessionResult& result, std::string_view code) {
    result.Code = std::string(code);
    return result;
  }

  // The relays' TLS context, built (trust anchors parsed) by the first session and
  // shared by the later ones; a failure is not kept, so the next session tries again.
  Result<std::shared_ptr<SSL_CTX>> TlsContext() {
    // Held while the context is built, so sessions that start together wait for one build instead
    // of each making their own.
    std::lock_guard<std::mutex> lock(tlsMu_);
    if (!tls_) {
      auto made = controlapi::NewTlsContext(options_.RootCAs);
      if (!made.ok()) return made.error();
      tls_ = *made;
    }
    return tls_;
  }

  SessionOptions options_;
  std::mutex tlsMu_;
  std::shared_ptr<SSL_CTX> tls_;
};

}  // namespace

Result<packetgateway::Limits> ResourceLimits(const SessionOptions& o) {
  // TCPSendProfile requires ResourceProfile 0, while a feed bandwidth, the pressure probe and a
  // receive buffer size require it to be non-zero; the probe needs a bandwidth as well. With
  // ResourceProfile 1 a buffer of 65536 passes and 65535 does not, while 0 leaves it unset.
  const bool ok =
      o.ResourceProfile <= 2 && o.TCPSendProfile <= 4 && o.CongestionProfile <= 1 &&
      !(o.ResourceProfile != 0 && o.TCPSendProfile != 0) && o.TCPFeedBandwidthBitsPerSecond >= 0 &&
      o.TCPFeedBandwidthBitsPerSecond <= 1000000000 && !(o.TCPFeedBandwidthBitsPerSecond > 0 && o.ResourceProfile == 0) &&
      !(o.TCPSendPressureProbe && (o.ResourceProfile == 0 || o.TCPFeedBandwidthBitsPerSecond <= 0)) &&
      o.NativeTCPReceiveBufferBytes >= 0 && o.NativeTCPReceiveBufferBytes <= 4194304 &&
      !(o.NativeTCPReceiveBufferBytes != 0 && (o.NativeTCPReceiveBufferBytes < 65536 || o.ResourceProfile == 0));
  if (!ok) return CodeError(kInvalidOptions);
  // The data limits can still be refused here; RunSession reports either kind of failure as
  // invalid options.
  return packetgateway::NormalizeResourceLimits(o.ResourceProfile, o.DataLimits);
}

std::shared_ptr<SessionHandler> NewSSTPSessionHandler(SessionOptions options) {
  return std::make_shared<SSTPSessionHandler>(std::move(options));
}

}  // namespace velora::ternwick::exit
