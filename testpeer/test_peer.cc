/*
 * Serves SSTP to one client at a time and moves its IP packets to and from a TUN device. The
 * accept thread finishes a TLS handshake, ends and joins the previous session, then starts a
 * runner thread whose Run takes the stream through the HTTP switch, the Call-Connect exchange and
 * PPP before packets flow. Helper threads retransmit and pump TUN packets beside it. Progress goes
 * through Update into one status record that status and WaitFor read. A session may take the
 * peer's lock while holding its own, so code holding the peer's lock must not take a session's.
 */
#include "testpeer/test_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"
#include "desktop/network/tun/tun_interface.h"
#include "internal/runtime/context.h"
#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/mschapv2.h"
#include "internal/vpncore/secure_bytes.h"
#include "testpeer/tls_stream.h"
#include "ternwick/internal/ppp/frame.h"
#include "ternwick/internal/ppp/session.h"
#include "ternwick/internal/ppp/router_advertisement.h"
#include "ternwick/internal/sstp/http_switch.h"
#include "ternwick/internal/sstp/packet.h"

namespace velora::testpeer {
namespace {

namespace sstp = ternwick::sstp;
namespace ppp = ternwick::ppp;

// Also affects teardown: a ticker asleep in Tick notices done_ only when it wakes, so joining it
// can take about 500 ms.
constexpr auto kRetransmitTick = std::chrono::milliseconds(500);
constexpr const char* kLinkPrefix = "fdab:739c:8061::/64";  // the exit's IPv6 link prefix

// Builds the verifier text for the PPP config, which thus carries the NT hash and not the
// password. Each byte becomes two lowercase hex digits: 0x0a gives "0a", and the 16-byte hash
// gives 32 digits after the prefix.
Result<std::string> Verifier(const std::string& password) {
  auto hash = vpncore::NtPasswordHash(password);
  if (!hash.ok()) return hash.error();
  std::string v = "nt-hash:";
  for (uint8_t b : *hash) v += Sprintf("%02x", b);
  return v;
}

Result<ppp::IPAddress> ParseIP(const std::string& text) {
  auto ip = ppp::IPAddress::Parse(text);
  if (!ip) return Errorf("invalid IP address %q", text);
  return *ip;
}

// PEM_read_X509 takes the first certificate in the file, the same one that
// SSL_CTX_use_certificate_chain_file loads as the leaf, so the digest matches what the client is
// shown. It covers the DER form, not the PEM text.
Result<std::array<uint8_t, 32>> LeafCertificateSha256(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (!f) return Errorf("open %s", cert_file);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return Errorf("no certificate in %s", cert_file);
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), digest.data(), &len);
  X509_free(cert);
  return digest;
}

}  // namespace

// One session on its accepted stream. Run works on the accept thread; the ticker thread
// retransmits PPP control packets and the pump thread moves TUN packets out. The PPP
// session is guarded by `mu_`; SSTP packets are written whole under `write_mu_`.
class TestPeer::Session {
 public:
  Session(TestPeer* peer, std::unique_ptr<TlsServerStream> stream) : peer_(peer), stream_(std::move(stream)) {}
  // Close comes before the joins because both helper loops run until done_ is set or their own I/O
  // fails. Serve drops the last reference, so neither helper thread ends up joining itself.
  ~Session() {
    Close();
    if (ticker_.joinable()) ticker_.join();
    if (pump_.joinable()) pump_.join();
  }

  // Called from several threads and more than once per session. TestPeer calls it with the peer's
  // lock held, so it must not wait for the session's mu_, whose holder may be inside Update
  // waiting for the peer's lock. Setting done_ first lets Run treat the read error that follows as
  // a normal end.
  void Close() {
    done_ = true;
    stream_->Close();
    std::shared_ptr<TunInterface> tun = tun_;
    if (tun) (void)tun->Close();
  }

  // Returns an empty error when the stream ends, the session is closed locally, or the client
  // disconnects or aborts. Other errors go back to Serve, which records their text in the status.
  Error Run() {
    auto switched = sstp::SwitchWithIPv6(Context::Background(), *stream_, peer_->options_.ipv6);
    if (!switched.ok()) return Errorf("HTTP switch: %w", switched.error());
    // Later packets are read through the reader the switch returns, not straight from the stream,
    // so bytes it has already buffered are not skipped.
    reader_ = std::move(switched->reader);
    ipv6_ = switched->ipv6;

    auto request = sstp::Read(*reader_);
    if (!request.ok()) return Errorf("waiting for Call-Connect-Request: %w", request.error());
    if (!request->Control || request->Type != sstp::kCallConnectRequest ||
        !sstp::IsAcceptableCallConnectRequest(*request)) {
      return Error::New("first packet is not an acceptable Call-Connect-Request");
    }
    // The nonce stays in nonce_ because the client's Call-Connected is checked against it later.
    RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size()));
    auto ack = sstp::CallConnectAck(std::span<const uint8_t, sstp::kNonceSize>(nonce_));
    if (!ack.ok()) return ack.error();
    if (Error err = WritePacket(*ack)) return err;

    if (Error err = StartPPP()) return err;
    // Started only after StartPPP has succeeded, since Tick uses session_ without a null check.
    ticker_ = std::thread([this] { Tick(); });
    for (;;) {
      // In place: each frame is done with before the next read.
      auto frame = sstp::ReadInPlace(*reader_);
      if (!frame.ok()) {
        if (frame.error().Is(sstp::kErrEndOfStream) || done_) return Error();
        return frame.error();
      }
      Error err = frame->Control ? HandleControl(*frame) : HandleData(frame->Payload);
      if (err.Is(kSessionOver)) return Error();
      if (err) return err;
      // Held packets go to the TUN together once the stream has nothing more at hand.
      if (!held_.empty() && (held_.size() >= kHeldMax || (reader_->Buffered() == 0 && !stream_->MoreWaiting()))) {
        // Packets wait while more input is at hand, up to 64. If 70 arrive together, 64 are
        // written at once and the other 6 when the input runs dry; without the second condition
        // those 6 would sit here while the next read blocks.
        WriteHeld();
      }
    }
  }

 private:
  // A marker, not a failure: handlers return it to end the loop, and Run turns it into an empty
  // error.
  inline static const Error kSessionOver = Error::New("session over");

  // Addresses are parsed before the session exists, so a bad option ends the connection before a
  // PPP frame is sent. Later code relies on this check when it parses client_ip and server_ip
  // again without testing the result.
  Error StartPPP() {
    ppp::Config config;
    config.EnableIPv6 = ipv6_;
    config.Username = peer_->options_.username;
    auto verifier = Verifier(peer_->options_.password);
    if (!verifier.ok()) return verifier.error();
    config.Verifier = *verifier;
    auto client_ip = ParseIP(peer_->options_.client_ip);
    auto server_ip = ParseIP(peer_->options_.server_ip);
    auto dns = ParseIP(peer_->options_.dns);
    if (!client_ip.ok()) return client_ip.error();
    if (!server_ip.ok()) return server_ip.error();
    if (!dns.ok()) return dns.error();
    config.ClientIP = *client_ip;
    config.ServerIP = *server_ip;
    config.DNS = {*dns};
    config.MRU = 1500;
    auto session = ppp::NewSession(std::move(config));
    if (!session.ok()) return session.error();
    std::lock_guard<std::mutex> lock(mu_);
    session_ = std::move(*session);
    return SendFramesLocked(session_->Initial());
  }

  // The reading thread, the ticker and the pump all send through here; the lock keeps one packet's
  // bytes from landing inside another's.
  Error WritePacket(std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lock(write_mu_);
    return sstp::WriteAll(*stream_, packet);
  }

  // The caller holds mu_, so frames leave in the order the PPP session produced them. write_mu_ is
  // taken inside mu_, never the other way round.
  Error SendFramesLocked(const std::vector<ppp::Frame>& frames) {
    for (const ppp::Frame& f : frames) {
      auto data = sstp::Data(ppp::Encode(f));
      if (!data.ok()) return data.error();
      if (Error err = WritePacket(*data)) return err;
    }
    return Error();
  }

  // Runs only during negotiation: once forwarding_ is set the loop ends and nothing is
  // retransmitted any more.
  void Tick() {
    while (!done_ && !forwarding_) {
      std::this_thread::sleep_for(kRetransmitTick);  // a clock tick, not a synchronisation
      std::lock_guard<std::mutex> lock(mu_);
      ppp::Output out = session_->Retransmit(std::chrono::steady_clock::now());
      // Frames produced along with an error are still sent before the stream is closed. Closing it
      // makes the read in Run fail, which ends the session from the reading thread.
      if (SendFramesLocked(out.frames) || out.error) {
        stream_->Close();
        return;
      }
    }
  }

  // IPv4 packets from the client wait here so that a burst reaches the TUN in one
  // batch (whose consecutive TCP segments the device joins); anything else that arrives
  // sends them first, so order is kept.
  void Hold(std::span<const uint8_t> packet) {
    // The packet is copied because the next in-place read may reuse its buffer. An offset is kept
    // instead of a span because growing held_bytes_ can move the bytes.
    const size_t at = held_bytes_.size();
    held_bytes_.insert(held_bytes_.end(), packet.begin(), packet.end());
    held_.push_back({at, packet.size()});
  }
  void WriteHeld() {
    if (held_.empty()) return;
    std::vector<std::span<const uint8_t>> packets;
    packets.reserve(held_.size());
    // Spans are made only now, when held_bytes_ no longer grows. Held sizes of 100 and 60 give
    // spans at offsets 0 and 100.
    for (const auto& [at, size] : held_) packets.push_back(std::span<const uint8_t>(held_bytes_).subspan(at, size));
    size_t written = 0;
    // Without a TUN the packets are dropped here, after HandleData has counted them. A failed
    // write does not end the session.
    if (tun_) (void)tun_->WriteBatch(packets, &written);
    held_.clear();
    held_bytes_.clear();
  }

  Error HandleControl(const sstp::Frame& frame) {
    WriteHeld();
    if (!sstp::IsReadableFromClient(frame)) return Errorf("unreadable control message %d", frame.Type);
    switch (frame.Type) {
      case sstp::kCallConnected: {
        std::lock_guard<std::mutex> lock(mu_);
        std::optional<ppp::HlakBytes> hlak = session_->TakeHLAK();
        // A missing HLAK counts as a failed check, so a Call-Connected that comes before the key
        // is available ends the session. The key is wiped whether or not the check passes.
        const bool bound = hlak && vpncore::VerifyBinding(frame.Raw, nonce_, peer_->cert_sha256_, *hlak);
        if (hlak) vpncore::Wipe(*hlak);
        if (!bound) return Error::New("crypto binding check failed");
        peer_->Update([](TestPeerStatus& s) { s.bound = true; });
        // HandleData also tests this flag, so forwarding cannot start on an opened PPP session
        // alone.
        bound_ = true;
        return SendFramesLocked(session_->StartIPCP());
      }
      case sstp::kEchoRequest: {
        auto reply = sstp::Control(sstp::kEchoResponse, {});
        return reply.ok() ? WritePacket(*reply) : reply.error();
      }
      case sstp::kEchoResponse:
        return Error();
      case sstp::kCallDisconnect: {
        auto reply = sstp::Control(sstp::kCallDisconnectAck, {});
        // The session ends whether or not the acknowledgement can be written.
        if (reply.ok()) (void)WritePacket(*reply);
        return kSessionOver;
      }
      case sstp::kCallAbort:
        return kSessionOver;
      default:
        return Errorf("unexpected control message %d", frame.Type);
    }
  }

  Error HandleData(std::span<const uint8_t> payload) {
    auto frame = ppp::DecodeView(payload);
    if (!frame.ok()) return Error();  // the authenticator rejects what it cannot decode
    // IPv6 that arrives before ipv6_forwarding_ is set does not enter this branch; it goes to the
    // PPP session's Handle like a control protocol.
    if (frame->Protocol == ppp::kProtoIPv4 || (frame->Protocol == ppp::kProtoIPv6 && ipv6_forwarding_)) {
      if (!forwarding_) return Error();
      // A router solicitation is answered by the PPP session itself, so it is neither counted nor
      // written to the TUN. When RefreshRouter yields no frame, nothing is sent.
      if (frame->Protocol == ppp::kProtoIPv6 && ppp::IsValidRouterSolicitation(frame->Payload)) {
        std::lock_guard<std::mutex> lock(mu_);
        std::optional<ppp::Frame> ra = session_->RefreshRouter(std::chrono::steady_clock::now(), frame->Payload);
        return ra ? SendFramesLocked({*ra}) : Error();
      }
      peer_->packets_in_.fetch_add(1, std::memory_order_relaxed);
      Hold(frame->Payload);
      return Error();
    }
    WriteHeld();
    std::lock_guard<std::mutex> lock(mu_);
    ppp::Output out = session_->Handle(frame->Protocol, frame->Payload);
    // Replies go out before the error is looked at, so the client still receives the frames that
    // belong to a failure.
    if (Error err = SendFramesLocked(out.frames)) return err;
    if (out.error) return out.error;
    if (session_->Authenticated()) peer_->Update([](TestPeerStatus& s) { s.authenticated = true; });
    // Both starts are tested after each handled frame. The TUN comes up once, and a frame that
    // finds IPv6CP already open can start IPv4 and then IPv6 in the same call, in that order,
    // because IPv6 uses the device made for IPv4.
    if (bound_ && session_->Opened() && !forwarding_) {
      if (Error err = StartForwardingLocked()) return err;
    }
    if (forwarding_ && ipv6_ && session_->IPv6Opened() && !ipv6_forwarding_) return StartIPv6Locked();
    return Error();
  }

  // The exit's address on the TUN with the link's prefix routed into it, then the first
  // router advertisement, which completes the client's IPv6 set-up.
  Error StartIPv6Locked() {
    // Without a TUN there is nothing to configure, but the client still gets its router
    // advertisement.
    if (tun_) {
      auto addresses = ppp::ExitIPv6Addresses(ParseIP(peer_->options_.client_ip)->v4());
      if (Error err = tun_->configureIPv6(FormatV6(addresses.second))) return Errorf("configure TUN IPv6: %w", err);
      const unsigned index = if_nametoindex(tun_->GetName().c_str());
      if (Error err = platformIPv6RouteSystem()->Add(Context::Background(), {kLinkPrefix}, index, 0)) {
        return Errorf("route the link prefix: %w", err);
      }
    }
    // Set before the advertisement is sent, so the pump already passes IPv6 when the client learns
    // its prefix.
    ipv6_forwarding_ = true;
    peer_->Update([](TestPeerStatus& s) { s.ipv6 = true; });
    return SendFramesLocked({session_->RouterAdvertisement()});
  }

  static std::string FormatV6(const ppp::IPv6Bytes& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
  }

  // Runs with mu_ held, once per session, because forwarding_ guards the call. If the TUN cannot
  // be created or configured, the error ends the session and forwarding_ stays false.
  Error StartForwardingLocked() {
    if (!peer_->options_.tun_name.empty()) {
      auto tun = std::make_shared<TunInterface>(peer_->options_.tun_name, peer_->options_.mtu, nullptr, nullptr);
      if (Error err = tun->Create()) return Errorf("create TUN: %w", err);
      auto local = ParseIP(peer_->options_.server_ip);
      auto remote = ParseIP(peer_->options_.client_ip);
      if (Error err = tun->Configure(local->v4(), remote->v4(), peer_->options_.mtu)) {
        (void)tun->Close();
        return Errorf("configure TUN: %w", err);
      }
      tun_ = tun;
      // The thread holds its own reference to the TUN, so the device object outlives the loop that
      // reads from it.
      pump_ = std::thread([this, tun] { Pump(*tun); });
    }
    forwarding_ = true;
    peer_->Update([](TestPeerStatus& s) { s.forwarding = true; });
    return Error();
  }

  // What the TUN gives back leaves as SSTP data (IPv6 only once IPv6CP opened). Every
  // packet the TUN already holds is framed in place and the burst leaves in one write.
  void Pump(TunInterface& tun) {
    constexpr size_t kBatch = 32;
    constexpr size_t kHead = 8;  // SSTP data header, then FF 03 and the protocol
    // Each packet is read 8 bytes into its slot, leaving room for the headers in front so that
    // they can be filled in without moving the payload.
    const size_t slot = kHead + sstp::kMaxPacketSize;
    std::vector<uint8_t> slots(kBatch * slot);
    std::vector<uint8_t> out(kBatch * slot);
    std::array<std::span<uint8_t>, kBatch> reads;
    for (size_t i = 0; i < kBatch; ++i) reads[i] = std::span<uint8_t>(slots).subspan(i * slot, slot);
    std::array<int, kBatch> sizes{};
    while (!done_) {
      Result<int> n = tun.ReadBatch(reads, sizes, static_cast<int>(kHead));
      // A failed read ends the pump only; the reading thread goes on until the stream ends.
      if (!n.ok()) return;
      size_t used = 0;
      for (size_t i = 0; i < static_cast<size_t>(*n); ++i) {
        const size_t size = static_cast<size_t>(sizes[i]);
        const size_t total = kHead + size;
        // Empty reads and packets too big for one SSTP packet are skipped. Since total is at most
        // kMaxPacketSize and a batch has at most 32 packets, out cannot overflow.
        if (size == 0 || total > sstp::kMaxPacketSize) continue;
        // The IP version is the high half of the first byte: 0x45 gives 4 and 0x60 gives 6.
        const int version = reads[i][kHead] >> 4;
        if (version != 4 && (version != 6 || !ipv6_forwarding_)) continue;
        const uint16_t protocol = version == 4 ? ppp::kProtoIPv4 : ppp::kProtoIPv6;
        uint8_t* p = reads[i].data();
        sstp::PutIPDataHeader(p, size, protocol);
        std::memcpy(out.data() + used, p, total);
        // Packets are packed without gaps: sizes of 100 and 52 take 108 and 60 bytes, so one write
        // carries 168.
        used += total;
      }
      if (used > 0 && WritePacket(std::span<const uint8_t>(out.data(), used))) return;
    }
  }

  TestPeer* const peer_;
  std::unique_ptr<TlsServerStream> stream_;
  std::unique_ptr<sstp::BufferedReader> reader_;
  std::array<uint8_t, sstp::kNonceSize> nonce_{};
  std::mutex mu_;
  std::mutex write_mu_;
  std::unique_ptr<ppp::Session> session_;
  // Plain because only the thread in Run touches it; the flags below are atomic because the ticker
  // or the pump reads them as well.
  bool bound_ = false;
  bool ipv6_ = false;  // agreed in the HTTP switch
  std::atomic<bool> forwarding_{false};
  std::atomic<bool> ipv6_forwarding_{false};
  std::atomic<bool> done_{false};
  std::shared_ptr<TunInterface> tun_;
  static constexpr size_t kHeldMax = 64;
  std::vector<uint8_t> held_bytes_;                // read thread only
  std::vector<std::pair<size_t, size_t>> held_;    // offset and size in held_bytes_
  std::thread ticker_;
  std::thread pump_;
};

// Returns a listening peer or an error. On an early return the unique_ptr destroys the half-built
// peer, so Stop and the destructor have to cope with an unset socket, context and thread.
Result<std::unique_ptr<TestPeer>> TestPeer::Start(TestPeerOptions options) {
  ::signal(SIGPIPE, SIG_IGN);  // clients may vanish mid-write
  std::unique_ptr<TestPeer> peer(new TestPeer(std::move(options)));
  auto digest = LeafCertificateSha256(peer->options_.cert_file);
  if (!digest.ok()) return digest.error();
  peer->cert_sha256_ = *digest;
  peer->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!peer->ctx_ || SSL_CTX_use_certificate_chain_file(peer->ctx_, peer->options_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(peer->ctx_, peer->options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error::New("cannot load the server certificate and key");
  }
  // IPv4 or IPv6 listen address.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, peer->options_.listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(peer->options_.port));
    addr_len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, peer->options_.listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(peer->options_.port));
    addr_len = sizeof(sockaddr_in6);
  } else {
    return Errorf("invalid listen address %q", peer->options_.listen_address);
  }
  peer->listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(peer->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Keeps an IPv6 listener to IPv6 clients, whatever the system default for mapped IPv4 addresses
  // is.
  if (addr.ss_family == AF_INET6) ::setsockopt(peer->listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (::bind(peer->listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(peer->listen_fd_, 4) != 0) {
    return Errorf("listen on %s:%d: %s", peer->options_.listen_address, peer->options_.port, std::strerror(errno));
  }
  // With port 0 the kernel picks the port at bind, so the real number is read back here.
  socklen_t len = addr_len;
  ::getsockname(peer->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  peer->port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  // Started last: the thread reads the context, the socket and the certificate digest without a
  // lock, so they must be final by now.
  peer->acceptor_ = std::thread([p = peer.get()] { p->AcceptLoop(); });
  return peer;
}

// The socket is closed only after Stop has joined the acceptor; closing it sooner could leave
// accept4 using a descriptor number that has been given to something else.
TestPeer::~TestPeer() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// The flag is set before the shutdown, so when accept4 returns because of it the loop sees
// stopping_ and leaves. A repeated call finds no thread to join.
void TestPeer::Stop() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_) current_->Close();
  }
  if (acceptor_.joinable()) acceptor_.join();
}

void TestPeer::AcceptLoop() {
  std::thread runner;
  // The join happens outside the lock because Serve needs the same lock to finish; joining while
  // holding it would deadlock.
  auto end_current = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (current_) current_->Close();
    }
    if (runner.joinable()) runner.join();
  };
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (stopping_) {
      ::close(fd);
      break;
    }
    auto stream = TlsServerStream::Accept(ctx_, fd);
    // A failed handshake is skipped before end_current, so it leaves the running session alone.
    if (!stream.ok()) continue;
    // A new connection replaces the session before it, as a server does for a client that
    // comes back after losing its uplink: that client never ended the old session.
    end_current();
    const std::string binding = (*stream)->ExportRouteBinding();
    const std::string gateway_binding = (*stream)->ExportGatewayBinding();
    auto session = std::make_shared<Session>(this, std::move(*stream));
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_ = session;
      const int sessions = status_.sessions + 1;
      // Only the session count survives a new connection: after two sessions it becomes 3 and the
      // other fields start afresh. The old runner has been joined by then, so its final Update
      // cannot overwrite this record.
      status_ = TestPeerStatus();
      status_.sessions = sessions;
      status_.route_binding = binding;
      status_.gateway_binding = gateway_binding;
      packets_in_ = 0;
      // Covers a Stop that took the lock before current_ was set and so found no session to close.
      // Its flag was already set, so it is seen here; a later Stop finds current_ instead.
      if (stopping_) session->Close();
    }
    cv_.notify_all();
    runner = std::thread([this, session = std::move(session)]() mutable { Serve(std::move(session)); });
  }
  end_current();
}

// Runs on the runner thread and owns the session until its end.
void TestPeer::Serve(std::shared_ptr<Session> session) {
  Error err = session->Run();
  session->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Drops the peer's reference first, so the reset below is the last one and runs the destructor
    // outside the lock.
    current_.reset();
  }
  session.reset();  // joins the session's threads
  // Recorded after the helper threads are joined, so whoever sees ended knows that they are gone.
  // error stays empty after a normal end.
  Update([&](TestPeerStatus& s) {
    s.ended = true;
    s.forwarding = false;
    if (err) s.error = err.message();
  });
}

// The change runs under the lock and must not call back into status, WaitFor or Update. Waiters
// are woken after the lock is released.
void TestPeer::Update(const std::function<void(TestPeerStatus&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(status_);
  }
  cv_.notify_all();
}

// Returns a copy with the separately kept packet count filled in; status_.packets_in itself is not
// updated.
TestPeerStatus TestPeer::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  TestPeerStatus s = status_;
  s.packets_in = packets_in_.load(std::memory_order_relaxed);
  return s;
}

// The predicate runs with mu_ held, so it must look only at the status it is given; calling status
// or Stop from it would deadlock.
bool TestPeer::WaitFor(const std::function<bool(const TestPeerStatus&)>& pred, std::chrono::milliseconds timeout) const {
  // The packet count moves without a notification (it is counted per packet), so a
  // wait that looks at it polls.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    TestPeerStatus s = status_;
    s.packets_in = packets_in_.load(std::memory_order_relaxed);
    // Tested before the deadline, so a zero timeout still checks once and a condition met at the
    // last moment counts.
    if (pred(s)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace velora::testpeer
