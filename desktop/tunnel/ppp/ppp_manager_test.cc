// Transcript tests: the test plays the server frame by frame against PPPManager.
#include "desktop/tunnel/ppp/ppp_manager.h"

#include <gtest/gtest.h>

#include "desktop/tunnel/ppp/ppp_test_util.h"
#include "internal/ipv6ppp/client.h"
#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/mppe_keys.h"
#include "internal/vpncore/mschapv2.h"

namespace velora {
namespace {

using namespace testing_ppp;
using namespace std::chrono_literals;

const Bytes kAuthMSCHAPv2{3, 5, 0xC2, 0x23, 0x81};

// RFC 2759 section 9.2 sample data.
const Bytes kRFCAuthChallenge{0x5B, 0x5D, 0x7C, 0x7D, 0x7B, 0x3F, 0x2F, 0x3E,
                              0x3C, 0x2C, 0x60, 0x21, 0x32, 0x26, 0x26, 0x28};
const Bytes kRFCPeerChallenge{0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A,
                              0x28, 0x29, 0x5F, 0x2B, 0x3A, 0x33, 0x7C, 0x7E};
const Bytes kRFCNTResponse{0x82, 0x30, 0x9E, 0xCD, 0x8D, 0x70, 0x8B, 0x5E, 0xA0, 0x8F, 0xAA, 0x39,
                           0x81, 0xCD, 0x83, 0x54, 0x42, 0x33, 0x11, 0x4A, 0x3D, 0x85, 0xD6, 0xDF};
const char kRFCAuthenticatorResponse[] = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

PPPSettings Settings(std::string user = "User", std::string password = "clientPass", int timeout = 5) {
  return PPPSettings{std::move(user), std::move(password), std::chrono::seconds(timeout)};
}

Bytes Challenge(const Bytes& value, const std::string& name = "Ternwick") {
  Bytes d{16};
  d.insert(d.end(), value.begin(), value.end());
  d.insert(d.end(), name.begin(), name.end());
  return d;
}

struct ChapResult {
  Bytes peer_challenge;
  Bytes nt_response;
  std::string name;
};

// Sends a Challenge and returns the parts of the client's Response.
ChapResult RunChallenge(Negotiation& n, uint8_t id, const Bytes& challenge) {
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 1, id, Challenge(challenge)));
  SentCtl resp = n.NextCtl();
  EXPECT_EQ(resp.protocol, wirenumbers::kProtoCHAP);
  EXPECT_EQ(resp.code, 2);
  EXPECT_EQ(resp.id, id);
  EXPECT_GE(resp.data.size(), 50u);
  if (resp.data.size() < 50) return {};
  EXPECT_EQ(resp.data[0], 49);
  EXPECT_EQ(Bytes(resp.data.begin() + 17, resp.data.begin() + 25), Bytes(8, 0));
  EXPECT_EQ(resp.data[49], 0);
  return {Bytes(resp.data.begin() + 1, resp.data.begin() + 17), Bytes(resp.data.begin() + 25, resp.data.begin() + 49),
          std::string(resp.data.begin() + 50, resp.data.end())};
}

// Plays the server's MS-CHAPv2 check the way this system's server does: the stored
// verifier is the NT hash, the user name is the bare account name.
std::string ServerSuccess(const ChapResult& r, const Bytes& challenge, const std::string& password,
                          const std::string& account) {
  auto hash = vpncore::NtPasswordHash(password);
  EXPECT_TRUE(hash.ok());
  EXPECT_TRUE(vpncore::VerifyNTResponse(challenge, r.peer_challenge, account, *hash, r.nt_response));
  auto s = vpncore::GenerateAuthenticatorResponse(*hash, r.nt_response, r.peer_challenge, challenge, account);
  EXPECT_TRUE(s.ok());
  return *s;
}

// The stage that reports a failure depends on how far the negotiation task got when
// the processing loop hit it; the cause is what matters.
void ExpectFailedWith(const Error& err, const std::string& cause) {
  const std::string& text = err.message();
  EXPECT_TRUE(text.rfind("PPP ", 0) == 0 && text.size() >= cause.size() &&
              text.compare(text.size() - cause.size(), cause.size(), cause) == 0)
      << text;
}

Bytes StrBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(PPPManagerTest, FullNegotiationWithDomainUserBindingIPCPAndIPv6) {
  Negotiation n(Settings("CORP\\alice", "s3cret!"), TestRandom(kRFCPeerChallenge));
  n.Start(/*ipv6=*/true);
  RunLCP(n);
  ChapResult r = RunChallenge(n, 9, kRFCAuthChallenge);
  EXPECT_EQ(r.name, "CORP\\alice");  // the Name field carries the whole configured name
  // The server knows the bare account name; the client's hash must match it.
  const std::string success = ServerSuccess(r, kRFCAuthChallenge, "s3cret!", "alice");
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 3, 9, StrBytes(success)));

  // The crypto binding comes before IPCP and verifies with the server-side check.
  auto binding = n.host.Next();
  ASSERT_TRUE(binding && binding->call_connected);
  auto hash = vpncore::NtPasswordHash("s3cret!");
  auto hlak = vpncore::HLAK(*hash, r.nt_response);
  ASSERT_TRUE(hlak.ok());
  EXPECT_TRUE(vpncore::VerifyBinding(binding->bytes, n.host.binding_request->nonce, n.host.certificate_hash, *hlak));
  auto other_cert = n.host.certificate_hash;
  other_cert[0] ^= 1;
  EXPECT_FALSE(vpncore::VerifyBinding(binding->bytes, n.host.binding_request->nonce, other_cert, *hlak));

  RunIPCP(n);
  // IPv6CP: the client asks with its identifier; the server acks and asks for its own.
  SentCtl v6req = n.NextCtl();
  ASSERT_EQ(v6req.protocol, wirenumbers::kProtoIPv6CP);
  EXPECT_EQ(n.manager->phase(), PPPPhase::kOpened);
  n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 2, v6req.id, v6req.data));
  n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 1, 20, {1, 10, 0, 0, 0, 0, 0, 0, 0, 1}));
  SentCtl v6ack = n.NextCtl();
  EXPECT_EQ(v6ack.code, 2);
  n.Feed(EncodeFrame(wirenumbers::kProtoIPv6, ServerRouterAdvertisement()));
  ASSERT_TRUE(n.Result().ok());

  EXPECT_EQ(*n.manager->GetLocalIP(), (IPv4Bytes{10, 0, 0, 2}));
  EXPECT_EQ(*n.manager->GetRemoteIP(), (IPv4Bytes{10, 0, 0, 1}));
  EXPECT_EQ(n.manager->GetDNSServers(), (std::vector<std::string>{"10.0.0.1", "9.9.9.9", "2001:db8::53"}));
  auto v6 = n.manager->GetIPv6Addresses();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->peer, (ipv6ppp::IPv6Address{0xfd, 0xab, 0x73, 0x9c, 0x80, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Bytes(v6->local.begin() + 8, v6->local.end()), Bytes(v6req.data.begin() + 2, v6req.data.end()));

  // Data phase: IPv4 and IPv6 packets reach the adapter; nothing is logged with secrets.
  const Bytes ipv4{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  EXPECT_TRUE(n.host.Deliver(EncodeFrame(wirenumbers::kProtoIPv4, ipv4)).ok());
  EXPECT_TRUE(n.host.Deliver(Cat({{0x00, 0x21}, ipv4})).ok());
  Bytes ipv6(40, 0);
  ipv6[0] = 0x60;
  EXPECT_TRUE(n.host.Deliver(EncodeFrame(wirenumbers::kProtoIPv6, ipv6)).ok());
  EXPECT_EQ(n.host.AdapterPackets(), (std::vector<Bytes>{ipv4, ipv4, ipv6}));
  EXPECT_FALSE(n.host.Logged("s3cret!"));
}

TEST(PPPManagerTest, RFC2759SampleDataThroughTheClient) {
  Negotiation n(Settings("User", "clientPass"), TestRandom(kRFCPeerChallenge));
  n.Start();
  RunLCP(n);
  ChapResult r = RunChallenge(n, 1, kRFCAuthChallenge);
  EXPECT_EQ(r.peer_challenge, kRFCPeerChallenge);
  EXPECT_EQ(r.nt_response, kRFCNTResponse);
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 3, 1, StrBytes(std::string(kRFCAuthenticatorResponse) + " M=Welcome")));
  auto binding = n.host.Next();
  ASSERT_TRUE(binding && binding->call_connected);
  EXPECT_EQ(binding->bytes.size(), 112u);
  RunIPCP(n);
  EXPECT_TRUE(n.Result().ok());
}

TEST(PPPManagerTest, RepeatedChallengeGetsTheIdenticalResponse) {
  // The first peer challenge is the RFC's; every later draw differs, so only a replayed
  // Response can be identical.
  auto draws = std::make_shared<int>(0);
  Negotiation n(Settings(), [draws](std::span<uint8_t> out) {
    if (out.size() == 16 && (*draws)++ == 0) {
      std::copy(kRFCPeerChallenge.begin(), kRFCPeerChallenge.end(), out.begin());
    } else {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(*draws * 31 + i);
    }
    return Error();
  });
  n.Start();
  RunLCP(n);
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 1, 4, Challenge(kRFCAuthChallenge)));
  auto first = n.host.Next();
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 1, 4, Challenge(kRFCAuthChallenge)));
  auto second = n.host.Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, second->bytes);
  // The server accepted the first and answers both with Success: both are fine.
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 3, 4, StrBytes(kRFCAuthenticatorResponse)));
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 3, 4, StrBytes(kRFCAuthenticatorResponse)));
  auto binding = n.host.Next();
  ASSERT_TRUE(binding && binding->call_connected);
  RunIPCP(n);
  EXPECT_TRUE(n.Result().ok());
}

TEST(PPPManagerTest, NewChallengeBeforeSuccessIsAnsweredAgain) {
  Negotiation n(Settings());
  n.Start();
  RunLCP(n);
  Bytes other = kRFCAuthChallenge;
  other[0] ^= 0xFF;
  RunChallenge(n, 4, kRFCAuthChallenge);
  ChapResult later = RunChallenge(n, 5, other);
  // A Success for the earlier identifier no longer matches.
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 3, 4, StrBytes(ServerSuccess(later, other, "clientPass", "User"))));
  ExpectFailedWith(n.Result(), "failed: CHAP result does not match the authentication challenge");
}

TEST(PPPManagerTest, AuthenticationFailures) {
  struct Case {
    const char* name;
    std::function<Bytes(const ChapResult&)> answer;
    std::string want;
    bool auth_kind;
  } cases[] = {
      {"failure", [](const ChapResult&) { return Ctl(wirenumbers::kProtoCHAP, 4, 3, StrBytes("E=691 R=0 V=3")); },
       "failed: CHAP authentication failed", true},
      {"wrong authenticator",
       [](const ChapResult&) { return Ctl(wirenumbers::kProtoCHAP, 3, 3, StrBytes("S=0000000000000000000000000000000000000000")); },
       "failed: CHAP authentication failed", true},
      {"success without value", [](const ChapResult&) { return Ctl(wirenumbers::kProtoCHAP, 3, 3, {}); },
       "failed: CHAP authentication failed", true},
      {"other identifier", [](const ChapResult& r) {
         return Ctl(wirenumbers::kProtoCHAP, 3, 8, StrBytes(ServerSuccess(r, kRFCAuthChallenge, "clientPass", "User")));
       },
       "failed: CHAP result does not match the authentication challenge", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(Settings());
    n.Start();
    RunLCP(n);
    ChapResult r = RunChallenge(n, 3, kRFCAuthChallenge);
    n.Feed(c.answer(r));
    Error err = n.Result();
    ExpectFailedWith(err, c.want);
    EXPECT_EQ(err.Is(kErrCHAPAuthenticationFailed), c.auth_kind);
    EXPECT_TRUE(n.host.WaitForClose());
    EXPECT_TRUE(n.host.Pending().empty()) << "no binding after a failed authentication";
  }
}

TEST(PPPManagerTest, BadChallengesAndCHAPOutOfPlace) {
  struct Case {
    const char* name;
    Bytes chap;
    std::string want;
  } cases[] = {
      {"value size 8", Ctl(wirenumbers::kProtoCHAP, 1, 1, {8, 1, 2, 3, 4, 5, 6, 7, 8}), "failed: CHAP Challenge data format error"},
      {"empty", Ctl(wirenumbers::kProtoCHAP, 1, 1, {}), "failed: CHAP Challenge insufficient data"},
      {"bad length field", Bytes{0xFF, 0x03, 0xC2, 0x23, 1, 1, 0, 0x10, 16, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(Settings("User", "clientPass", 1));
    n.Start();
    RunLCP(n);
    n.Feed(c.chap);
    if (c.want.empty()) {  // dropped by the parser: the stage runs out
      EXPECT_EQ(n.Result().message(), "PPP authentication negotiation timed out after 1s");
      EXPECT_TRUE(n.host.Logged("Failed to parse PPP packet: length field error: 16 > 6"));
      continue;
    }
    ExpectFailedWith(n.Result(), c.want);
  }
  // CHAP before LCP opened with CHAP.
  Negotiation n(Settings());
  n.Start();
  n.NextCtl();
  n.Feed(Ctl(wirenumbers::kProtoCHAP, 1, 1, Challenge(kRFCAuthChallenge)));
  EXPECT_EQ(n.Result().message(), "PPP LCP failed: CHAP packet before CHAP was negotiated");
}

TEST(PPPManagerTest, WithoutAuthenticationBindsOverZeroKey) {
  Negotiation n(Settings());
  n.Start();
  RunLCP(n, kServerLCPNoAuth);
  auto binding = n.host.Next();
  ASSERT_TRUE(binding && binding->call_connected);
  const std::array<uint8_t, 32> zero{};
  EXPECT_TRUE(vpncore::VerifyBinding(binding->bytes, n.host.binding_request->nonce, n.host.certificate_hash, zero));
  RunIPCP(n);
  EXPECT_TRUE(n.Result().ok());
}

TEST(PPPManagerTest, BindingNeedsSHA256) {
  struct Case {
    std::optional<CryptoBindingRequest> request;
    std::string want;
  } cases[] = {
      {CryptoBindingRequest{0x01, {}},
       "SSTP server offers no SHA-256 crypto binding (hash protocol bitmask 0x01); only SHA-256 is supported"},
      {std::nullopt, "SSTP server sent no crypto binding request"},
  };
  for (const Case& c : cases) {
    Negotiation n(Settings());
    n.host.binding_request = c.request;
    n.Start();
    RunLCP(n, kServerLCPNoAuth);
    EXPECT_EQ(n.Result().message(), c.want);
    EXPECT_TRUE(n.host.Pending().empty());
  }
}

TEST(PPPManagerTest, LCPRefusals) {
  struct Case {
    const char* name;
    Bytes server_request;
    std::string want;
  } cases[] = {
      {"PAP", {3, 4, 0xC0, 0x23}, "PPP LCP failed: unsupported LCP authentication protocol; MS-CHAPv2 required"},
      {"CHAP MD5", {3, 5, 0xC2, 0x23, 0x05}, "PPP LCP failed: unsupported LCP authentication protocol; MS-CHAPv2 required"},
      {"two auth options", Cat({kAuthMSCHAPv2, kAuthMSCHAPv2}),
       "PPP LCP failed: unsupported LCP authentication protocol; MS-CHAPv2 required"},
      {"malformed option", {1, 9, 0, 0}, "PPP LCP failed: malformed LCP option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(Settings());
    n.Start();
    n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoLCP, 1, 1, c.server_request));
    EXPECT_EQ(n.Result().message(), c.want);
    EXPECT_TRUE(n.host.Pending().empty()) << "no Nak or Reject is sent";
  }
}

TEST(PPPManagerTest, LCPNakRejectAndTerminate) {
  {
    Negotiation n(Settings());
    n.Start();
    SentCtl req = n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoLCP, 3, req.id + 1, {1, 4, 5, 0}));  // an older identifier: ignored
    n.Feed(Ctl(wirenumbers::kProtoLCP, 4, req.id, {1, 4, 5, 0xDC}));
    EXPECT_EQ(n.Result().message(), "PPP LCP failed: peer rejected LCP configuration (code 4)");
  }
  {
    Negotiation n(Settings());
    n.Start();
    n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoLCP, 5, 33, {0xAB}));
    SentCtl ack = n.NextCtl();
    EXPECT_EQ(ack.code, 6);
    EXPECT_EQ(ack.id, 33);
    EXPECT_EQ(ack.data, Bytes{0xAB});
    EXPECT_EQ(n.Result().message(), "PPP LCP failed: peer terminated PPP negotiation");
  }
}

TEST(PPPManagerTest, MismatchedAckTimesOutAndEchoIsAnswered) {
  Negotiation n(Settings("User", "clientPass", 1));
  n.Start();
  SentCtl req = n.NextCtl();
  n.Feed(Ctl(wirenumbers::kProtoLCP, 9, 77, {0, 0, 0, 0, 1, 2}));
  SentCtl echo = n.NextCtl();
  EXPECT_EQ(echo.code, 10);
  EXPECT_EQ(echo.id, 77);
  EXPECT_EQ(echo.data, Bytes(req.data.begin() + 6, req.data.end()));  // own magic number
  n.Feed(Ctl(wirenumbers::kProtoLCP, 1, 1, kServerLCPNoAuth));
  n.NextCtl();
  Bytes other = req.data;
  other[3] = 0xDB;
  n.Feed(Ctl(wirenumbers::kProtoLCP, 2, req.id, other));
  EXPECT_EQ(n.Result().message(), "PPP LCP negotiation timed out after 1s");
}

TEST(PPPManagerTest, HugeStageTimeoutSaturatesInsteadOfWrapping) {
  Negotiation n(PPPSettings{"User", "clientPass", std::chrono::seconds((int64_t{1} << 55) - 1)});
  n.Start();
  RunLCP(n, kServerLCPNoAuth);
  // LCP completed instead of timing out at once: the binding and IPCP follow.
  auto binding = n.host.Next();
  ASSERT_TRUE(binding && binding->call_connected);
  EXPECT_EQ(n.NextCtl().protocol, wirenumbers::kProtoIPCP);
}

TEST(PPPManagerTest, RepeatedLCPRequestAfterOpen) {
  Negotiation n(Settings("User", "clientPass", 1));
  n.Start();
  RunLCP(n, kServerLCPNoAuth);
  auto binding = n.host.Next();
  ASSERT_TRUE(binding && binding->call_connected);
  n.NextCtl();  // first IPCP request
  n.Feed(Ctl(wirenumbers::kProtoLCP, 1, 2, kServerLCPNoAuth));
  EXPECT_EQ(n.NextCtl().code, 2);
  n.Feed(Ctl(wirenumbers::kProtoLCP, 1, 3, kServerLCP));
  EXPECT_EQ(n.Result().message(), "PPP IPCP failed: peer changed authentication after LCP opened");
}

TEST(PPPManagerTest, ProtocolRejectFitsThePeersMruAndOneSstpPacket) {
  struct Case {
    const char* name;
    Bytes server_options;
    size_t lcp_packet;  // the Protocol-Reject's LCP packet, header included
  };
  const Case cases[] = {
      {"MRU 4087", kServerLCPNoAuth, 4087},
      {"no MRU option: 1500", Bytes{5, 6, 0x11, 0x22, 0x33, 0x44}, 1500},
      {"MRU 65535: one SSTP data packet", Bytes{1, 4, 0xFF, 0xFF, 5, 6, 0x11, 0x22, 0x33, 0x44}, kMaxPPPFrame - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(Settings("User", "clientPass", 5));
    n.Start();
    RunLCP(n, c.server_options);
    auto binding = n.host.Next();
    ASSERT_TRUE(binding && binding->call_connected);
    n.NextCtl();  // first IPCP request
    // The largest frame an SSTP data packet carries, of a protocol the client does not speak.
    Bytes frame{0xFF, 0x03, 0x80, 0xFD};
    for (size_t i = frame.size(); i < kMaxPPPFrame; ++i) frame.push_back(static_cast<uint8_t>(i));
    n.Feed(frame);
    SentCtl reject = n.NextCtl();
    EXPECT_EQ(reject.protocol, wirenumbers::kProtoLCP);
    EXPECT_EQ(reject.code, 8);
    ASSERT_EQ(reject.data.size() + 4, c.lcp_packet);
    EXPECT_EQ(ReadBE16(reject.data.data()), 0x80FD);
    EXPECT_TRUE(std::equal(reject.data.begin() + 2, reject.data.end(), frame.begin() + 4));
  }
}

TEST(PPPManagerTest, IPCPRejects) {
  struct Case {
    const char* name;
    Bytes reject;
    std::optional<Bytes> next_request;  // nullopt: the Reject is ignored
    std::string want;
  } cases[] = {
      {"secondary DNS", {0x83, 6, 0, 0, 0, 0}, Bytes{3, 6, 0, 0, 0, 0, 0x81, 6, 0, 0, 0, 0}, ""},
      {"both DNS", {0x81, 6, 0, 0, 0, 0, 0x83, 6, 0, 0, 0, 0}, Bytes{3, 6, 0, 0, 0, 0}, ""},
      {"out of order", {0x83, 6, 0, 0, 0, 0, 0x81, 6, 0, 0, 0, 0}, std::nullopt, ""},
      {"not ours", {2, 6, 0, 0x2d, 0x0f, 0x01}, std::nullopt, ""},
      {"IP-Address", {3, 6, 0, 0, 0, 0}, std::nullopt, "PPP IPCP failed: peer rejected required IPCP IP-Address option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(Settings("User", "clientPass", 1));
    n.Start();
    RunLCP(n, kServerLCPNoAuth);
    n.host.Next();  // binding
    SentCtl first = n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 4, first.id, c.reject));
    if (!c.want.empty()) {
      EXPECT_EQ(n.Result().message(), c.want);
      continue;
    }
    if (!c.next_request) {
      EXPECT_EQ(n.Result().message(), "PPP IPCP negotiation timed out after 1s");
      continue;
    }
    SentCtl next = n.NextCtl();
    EXPECT_EQ(next.data, *c.next_request);
    EXPECT_NE(next.id, first.id);
  }
}

TEST(PPPManagerTest, IPCPAckRulesAndRestart) {
  {
    // Nak of the address only, then an Ack: the DNS options stay 0.0.0.0 and empty.
    Negotiation n(Settings());
    n.Start();
    RunLCP(n, kServerLCPNoAuth);
    n.host.Next();
    SentCtl first = n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 3, first.id, {3, 6, 10, 0, 0, 5}));
    SentCtl second = n.NextCtl();
    EXPECT_EQ(second.data, (Bytes{3, 6, 10, 0, 0, 5, 0x81, 6, 0, 0, 0, 0, 0x83, 6, 0, 0, 0, 0}));
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 2, second.id, second.data));
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 1, 40, {3, 6, 10, 0, 0, 1}));
    EXPECT_EQ(n.NextCtl().code, 2);
    ASSERT_TRUE(n.Result().ok());
    EXPECT_TRUE(n.manager->GetDNSServers().empty());
    // A retransmission of the server's request is acknowledged again...
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 1, 40, {3, 6, 10, 0, 0, 1}));
    EXPECT_EQ(n.NextCtl().code, 2);
    // ...a changed one ends the session.
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 1, 41, {3, 6, 10, 0, 0, 9}));
    EXPECT_TRUE(n.host.WaitForClose());
    EXPECT_EQ(n.host.close_count(), 1);
    EXPECT_TRUE(n.manager->IsStopped());
    EXPECT_EQ(n.manager->phase(), PPPPhase::kDead);
  }
  {
    Negotiation n(Settings());
    n.Start();
    RunLCP(n, kServerLCPNoAuth);
    n.host.Next();
    SentCtl first = n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 2, first.id, first.data));  // acknowledges 0.0.0.0
    EXPECT_EQ(n.Result().message(), "PPP IPCP failed: IPCP ACK did not negotiate a usable local IPv4 address");
  }
  {
    Negotiation n(Settings());
    n.Start();
    RunLCP(n);
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 1, 1, {3, 6, 10, 0, 0, 1}));
    ExpectFailedWith(n.Result(), "failed: IPCP received before authentication completed");
  }
}

TEST(PPPManagerTest, EarlyIPv6CPRequestAndChangedPrefix) {
  {
    Negotiation n(Settings());
    n.Start(/*ipv6=*/true);
    RunLCP(n, kServerLCPNoAuth);
    n.host.Next();  // binding
    // The server opens IPv6CP while IPCP still runs (as pppd does): its request is held
    // and answered once IPv6CP starts after IPCP; other early IPv6CP packets are dropped.
    n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 1, 1, {1, 10, 0, 0, 0, 0, 0, 0, 0, 3}));
    n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 1, 2, {1, 10, 0, 0, 0, 0, 0, 0, 0, 1}));
    n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 2, 1, {1, 10, 0, 0, 0, 0, 0, 0, 0, 9}));
    RunIPCP(n);
    SentCtl v6req = n.NextCtl();
    ASSERT_EQ(v6req.protocol, wirenumbers::kProtoIPv6CP);
    EXPECT_EQ(v6req.code, 1);
    SentCtl v6ack = n.NextCtl();
    EXPECT_EQ(v6ack.protocol, wirenumbers::kProtoIPv6CP);
    EXPECT_EQ(v6ack.code, 2);
    EXPECT_EQ(v6ack.id, 2);
    EXPECT_EQ(v6ack.data, (Bytes{1, 10, 0, 0, 0, 0, 0, 0, 0, 1}));
    n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 2, v6req.id, v6req.data));
    n.Feed(EncodeFrame(wirenumbers::kProtoIPv6, ServerRouterAdvertisement()));
    ASSERT_TRUE(n.Result().ok());
    EXPECT_TRUE(n.manager->IPv6Ready());
  }
  {
    Negotiation n(Settings());
    n.Start(/*ipv6=*/true);
    RunLCP(n, kServerLCPNoAuth);
    n.host.Next();
    RunIPCP(n);
    SentCtl v6req = n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 2, v6req.id, v6req.data));
    n.Feed(Ctl(wirenumbers::kProtoIPv6CP, 1, 20, {1, 10, 0, 0, 0, 0, 0, 0, 0, 1}));
    n.NextCtl();
    Bytes ra = ServerRouterAdvertisement();
    n.Feed(EncodeFrame(wirenumbers::kProtoIPv6, ra));
    ASSERT_TRUE(n.Result().ok());
    // The same prefix again only refreshes DNS; another prefix ends the session.
    n.Feed(EncodeFrame(wirenumbers::kProtoIPv6, ra));
    ra[72 + 2] ^= 1;  // another prefix, with a correct checksum
    ra[42] = ra[43] = 0;
    const uint16_t sum = ipv6ppp::ICMPv6Checksum(ipv6ppp::IPv6Address{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                                 ipv6ppp::IPv6Address{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                                 std::span(ra).subspan(40));
    ra[42] = static_cast<uint8_t>(sum >> 8);
    ra[43] = static_cast<uint8_t>(sum);
    n.Feed(EncodeFrame(wirenumbers::kProtoIPv6, ra));
    EXPECT_TRUE(n.host.WaitForClose());
    EXPECT_EQ(n.host.close_count(), 1);
  }
}

TEST(PPPManagerTest, StopAndSessionEnd) {
  {
    PPPSettings s = Settings();
    FakeHost host;
    PPPManager m(&host, s);
    const auto before = Clock::now();
    m.Stop();
    m.Stop();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_EQ(m.StartPPPNegotiation().message(), "PPP negotiation already started or stopped");
  }
  {
    Negotiation n(Settings());
    n.Start();
    n.NextCtl();
    n.host.EndSession();
    Error err = n.Result();
    EXPECT_TRUE(err.Is(kErrCanceled)) << err.message();
  }
}

}  // namespace
}  // namespace velora
