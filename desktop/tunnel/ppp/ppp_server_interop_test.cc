// The client against this system's own PPP authenticator session (the exit's server
// side), wired back to back through the fake host: a server pump plays the session
// handler's part (frames both ways, the crypto binding check before IPCP).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/tunnel/ppp/ppp_test_util.h"
#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/mschapv2.h"
#include "internal/vpncore/secure_bytes.h"
#include "ternwick/internal/ppp/frame.h"
#include "ternwick/internal/ppp/router_advertisement.h"
#include "ternwick/internal/ppp/session.h"

namespace velora {
namespace {

using namespace testing_ppp;
using namespace std::chrono_literals;
namespace server = ternwick::ppp;

// Builds the credential the server session is configured with: the prefix, then the password's NT
// hash as two lowercase hex digits per byte.
std::string Verifier(const std::string& password) {
  auto hash = vpncore::NtPasswordHash(password);
  std::string v = "nt-hash:";
  for (uint8_t b : *hash) v += Sprintf("%02x", b);
  return v;
}

// Runs the server session on its own thread: what the client sent is taken from the host, handed
// to the session, and the replies are delivered back. The host is held by reference, so it must
// outlive the pump; the tests ensure this by declaring the pump after the Negotiation.
class ServerPump {
 public:
  ServerPump(FakeHost& host, server::Config config, bool repeat_challenge)
      : host_(host), repeat_challenge_(repeat_challenge) {
    auto s = server::NewSession(std::move(config), [this] { return now_.load(); });
    EXPECT_TRUE(s.ok());
    session_ = std::move(*s);
    // The opening frames are delivered from the constructing thread before the pump thread exists,
    // so the session is not used from two threads here.
    for (const server::Frame& f : session_->Initial()) Send(f);
    thread_ = std::thread([this] { Run(); });
  }
  ~ServerPump() {
    // The flag must be set before the join, since Run leaves its loop normally only when it sees
    // it.
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }
  Error error() const { return error_; }
  server::Session& session() { return *session_; }

 private:
  void Send(const server::Frame& f) { host_.Deliver(server::Encode(f)); }
  void Run() {
    while (!stop_) {
      // The short wait lets the loop look at `stop_` again even when the client sends nothing.
      std::optional<Sent> s = host_.Next(20ms);
      if (!s) continue;
      if (s->call_connected) {
        std::optional<server::HlakBytes> hlak = session_->TakeHLAK();
        // Without a HLAK the comparison is skipped and the binding counts as failed; IPCP then
        // never starts, so the client gets no addresses.
        bound_ = hlak && vpncore::VerifyBinding(s->bytes, host_.binding_request->nonce, host_.certificate_hash, *hlak);
        // Erases this copy of the key as soon as the check is done, whatever its result.
        if (hlak) vpncore::Wipe(*hlak);
        if (bound_) {
          for (const server::Frame& f : session_->StartIPCP()) Send(f);
        }
        continue;
      }
      auto frame = server::Decode(s->bytes);
      ASSERT_TRUE(frame.ok());
      server::Output out = session_->Handle(frame->Protocol, frame->Payload);
      for (const server::Frame& f : out.frames) Send(f);
      if (out.error) error_ = out.error;
      // CHAP code 1 is a Challenge; only the first frame of the output is examined.
      const bool sent_challenge = !out.frames.empty() && out.frames[0].Protocol == server::kProtoCHAP &&
                                  !out.frames[0].Payload.empty() && out.frames[0].Payload[0] == 1;
      if (sent_challenge && repeat_challenge_) {
        // The client's Response is "late": the server retransmits its Challenge first.
        now_ = now_.load() + 3s;
        // The clock was moved three seconds ahead by hand, so the retransmission falls due without
        // sleeping. It is delivered before the loop fetches the client's next frame.
        server::Output again = session_->Retransmit(now_.load());
        ASSERT_EQ(again.frames.size(), 1u);
        Send(again.frames[0]);
      }
    }
  }

  FakeHost& host_;
  bool repeat_challenge_;
  std::unique_ptr<server::Session> session_;
  // The session reads this as its clock. It stands still except for the step taken before a
  // retransmission, so real delays in a test run do not advance the server's time.
  std::atomic<server::Session::TimePoint> now_{server::Session::TimePoint{} + 1h};
  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  Error error_;
  std::thread thread_;
};

// The addresses and DNS servers set here are the ones the first test expects the client to report,
// so change both together.
server::Config ServerConfig(const std::string& user, const std::string& password) {
  server::Config c;
  c.EnableIPv6 = true;
  c.Username = user;
  c.Verifier = Verifier(password);
  c.ClientIP = server::IPAddress::V4(10, 0, 0, 2);
  c.ServerIP = server::IPAddress::V4(10, 0, 0, 1);
  c.DNS = {server::IPAddress::V4(10, 0, 0, 53), *server::IPAddress::Parse("2001:db8::53")};
  c.MRU = 1500;
  return c;
}

TEST(PPPServerInteropTest, AuthenticatedBoundAndAddressed) {
  for (bool repeat_challenge : {false, true}) {
    SCOPED_TRACE(repeat_challenge ? "with a retransmitted Challenge" : "plain");
    Negotiation n(PPPSettings{"CORP\\alice", "s3cret!", 5s}, ipv6ppp::SystemRandom);
    ServerPump pump(n.host, ServerConfig("CORP\\alice", "s3cret!"), repeat_challenge);
    // Starts after the pump is built, so the server's first frames are already delivered when
    // negotiation begins.
    n.Start(/*ipv6=*/true);
    ASSERT_TRUE(n.Result().ok());
    EXPECT_TRUE(pump.bound());
    EXPECT_TRUE(pump.error().ok()) << pump.error().message();
    EXPECT_EQ(*n.manager->GetLocalIP(), (IPv4Bytes{10, 0, 0, 2}));
    EXPECT_EQ(*n.manager->GetRemoteIP(), (IPv4Bytes{10, 0, 0, 1}));
    EXPECT_EQ(n.manager->GetDNSServers(), (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
    // The expected IPv6 pair is derived from the client's IPv4 address by the server's own
    // function, so the check fails if the two sides disagree.
    auto [client_v6, server_v6] = server::ExitIPv6Addresses({10, 0, 0, 2});
    auto v6 = n.manager->GetIPv6Addresses();
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->local, client_v6);
    EXPECT_EQ(v6->peer, server_v6);
  }
}

TEST(PPPServerInteropTest, WrongPasswordIsAnAuthenticationFailure) {
  // The client's password differs from the one behind the server's verifier, so authentication
  // must fail and no binding may be accepted.
  Negotiation n(PPPSettings{"alice", "wrong", 5s});
  ServerPump pump(n.host, ServerConfig("alice", "s3cret!"), false);
  n.Start();
  Error err = n.Result();
  EXPECT_TRUE(err.Is(kErrCHAPAuthenticationFailed)) << err.message();
  EXPECT_FALSE(pump.bound());
}

}  // namespace
}  // namespace velora
