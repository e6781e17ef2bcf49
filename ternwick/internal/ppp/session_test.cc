// Transcript tests of the exit's PPP session: frames in, frames out, a fake clock.
#include "ternwick/internal/ppp/session.h"

#include <gtest/gtest.h>

#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/mschapv2.h"
#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/router_advertisement.h"
#include "ternwick/internal/ppp/session_options.h"

namespace velora::ternwick::ppp {
namespace {

using namespace std::chrono_literals;
using TimePoint = Session::TimePoint;

// Feeds packets to a Session and compares the returned frames, errors and state with expected
// values. The fixture holds the config, a clock that stands still until a test moves it, and the
// frames of Initial(); Make() builds a new session from them. OpenLCP() takes that session as far
// as the Challenge and Authenticate() through CHAP, so a test can start at the stage it needs.
// Config changes must come before Make(), and many tests call it again to begin each case from a
// fresh state.
const std::string kPassword = "s3cret";
const Bytes kPeerMagic = {0x11, 0x22, 0x33, 0x44};

// Writes the NT hash of the password as 32 lower-case hex digits after the prefix, the form in
// which the config takes a verifier.
std::string VerifierFor(const std::string& password) {
  NtHash hash = vpncore::NtPasswordHash(password).value();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "nt-hash:";
  for (uint8_t b : hash) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Packet P(const Frame& f) { return ParsePacket(f.Payload).value(); }
Bytes Opts(std::initializer_list<Option> options) { return EncodeOptions(options); }
// Joins two encoded option lists, which lets a test put the same option type into a request twice.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Option Mru(uint16_t v) { return Option{kLCPOptionMRU, Be16(v)}; }
Option Addr(uint8_t type, std::array<uint8_t, 4> v) { return Option{type, Bytes(v.begin(), v.end())}; }

// The default config is valid as it stands, so a test that changes one field knows what caused a
// refusal. Two IPv4 DNS servers are set so that both IPCP DNS options can be served.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    config_.Username = "alice";
    config_.Verifier = VerifierFor(kPassword);
    config_.ClientIP = IPAddress::V4(10, 0, 0, 2);
    config_.ServerIP = IPAddress::V4(10, 0, 0, 1);
    config_.DNS = {IPAddress::V4(192, 0, 2, 53), IPAddress::V4(192, 0, 2, 54)};
    config_.MRU = 4087;
  }

  void Make() {
    // The clock reads now_ through the captured fixture on each call, so a later change of now_
    // also reaches a session that already runs.
    Result<std::unique_ptr<Session>> s = NewSession(config_, [this] { return now_; });
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = std::move(*s);
    initial_ = session_->Initial();
  }

  Output Send(uint16_t protocol, const Packet& p) {
    Bytes payload = p.ToBytes();
    return session_->Handle(protocol, payload);
  }

  // An Ack must return exactly these bytes, because HandleLCP compares them with the pending
  // request.
  Bytes OwnLCPOptions() { return P(initial_.at(0)).Data; }

  // LCP both ways; returns the Challenge packet the exit emits.
  Packet OpenLCP(uint16_t peer_mru = 1500) {
    // This is the accepted request that ChapFailuresAndRepeats sends again after authentication.
    // Its identifier 40 and both options must stay the same there and here.
    Output a = Send(kProtoLCP, Packet{kConfigureRequest, 40, Opts({Mru(peer_mru), Option{kLCPOptionMagic, kPeerMagic}})});
    EXPECT_TRUE(a.error.ok());
    EXPECT_EQ(P(a.frames.at(0)).Code, kConfigureAck);
    // Only this Ack completes LCP, so the Challenge comes as the answer to it and not to the
    // peer's request above.
    Output b = Send(kProtoLCP, Packet{kConfigureAck, P(initial_[0]).ID, OwnLCPOptions()});
    EXPECT_TRUE(b.error.ok());
    EXPECT_EQ(b.frames.size(), 1u);
    EXPECT_EQ(b.frames.at(0).Protocol, kProtoCHAP);
    return P(b.frames.at(0));
  }

  // The client's Response to `challenge` for `user` and `password`.
  Packet Response(const Packet& challenge, const std::string& user, const std::string& password) {
    std::array<uint8_t, 16> peer{};
    // A fixed peer challenge makes the Response repeatable: two calls with the same challenge,
    // user and password give the same bytes.
    for (size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<uint8_t>(0xA0 + i);
    // Data[0] is the length byte of the challenge, so the 16 challenge bytes start at index 1.
    std::span<const uint8_t> auth(challenge.Data.data() + 1, 16);
    NtResponseBytes nt =
        vpncore::GenerateNTResponse(auth, peer, user, vpncore::NtPasswordHash(password).value()).value();
    // Kept so that FullNegotiation can work out the authenticator response and the HLAK on its
    // own.
    last_nt_response_ = nt;
    last_peer_challenge_ = peer;
    // The value takes 1 + 16 + 8 + 24 + 1 = 50 bytes with its length byte, and the name follows.
    // Tests that damage a single byte count on these offsets.
    Bytes data = {49};
    data.insert(data.end(), peer.begin(), peer.end());
    data.insert(data.end(), 8, 0);
    data.insert(data.end(), nt.begin(), nt.end());
    data.push_back(0);
    data.insert(data.end(), user.begin(), user.end());
    return Packet{kChapResponse, challenge.ID, data};
  }

  // Leaves the HLAK untaken and IPCP not started; later steps of the tests depend on both.
  void Authenticate() {
    Packet challenge = OpenLCP();
    Output out = Send(kProtoCHAP, Response(challenge, "alice", kPassword));
    ASSERT_TRUE(out.error.ok()) << out.error.message();
    ASSERT_TRUE(session_->Authenticated());
  }

  Config config_;
  TimePoint now_ = TimePoint{} + 1000s;
  std::unique_ptr<Session> session_;
  std::vector<Frame> initial_;
  NtResponseBytes last_nt_response_{};
  std::array<uint8_t, 16> last_peer_challenge_{};
};

// Takes one session from the first LCP request to termination, so each step needs the state left
// by those before it. The exit's own packets draw on one identifier sequence: 1 for the LCP
// request, 2 for the Challenge, 3 for the IPCP request.
TEST_F(SessionTest, FullNegotiation) {
  Make();
  ASSERT_EQ(initial_.size(), 1u);
  EXPECT_EQ(initial_[0].Protocol, kProtoLCP);
  Packet request = P(initial_[0]);
  EXPECT_EQ(request.Code, kConfigureRequest);
  EXPECT_EQ(request.ID, 1);
  std::vector<Option> own = Options(request.Data).value();
  // Other tests pick options out of this list by index, such as 1 for authentication and 2 for the
  // magic number, so its order matters beyond this test.
  ASSERT_EQ(own.size(), 5u);
  EXPECT_EQ(own[0], Mru(4087));
  EXPECT_EQ(own[1], (Option{kLCPOptionAuthProtocol, {0xC2, 0x23, 0x81}}));
  EXPECT_EQ(own[2].Type, kLCPOptionMagic);
  EXPECT_EQ(own[2].Value.size(), 4u);
  EXPECT_EQ(own[3], (Option{kLCPOptionPFC, {}}));
  EXPECT_EQ(own[4], (Option{kLCPOptionACFC, {}}));
  EXPECT_EQ(Encode(initial_[0])[0], 0xFF);  // own frames uncompressed

  Packet challenge = OpenLCP(1400);
  EXPECT_EQ(session_->PeerMRU(), 1400);
  EXPECT_EQ(challenge.Code, kChapChallenge);
  EXPECT_EQ(challenge.ID, 2);
  // One length byte, 16 challenge bytes and the 8 letters of the name make 25.
  ASSERT_EQ(challenge.Data.size(), 1u + 16 + 8);
  EXPECT_EQ(challenge.Data[0], 16);
  EXPECT_EQ(std::string(challenge.Data.begin() + 17, challenge.Data.end()), "Ternwick");

  Output success = Send(kProtoCHAP, Response(challenge, "alice", kPassword));
  ASSERT_TRUE(success.error.ok());
  ASSERT_EQ(success.frames.size(), 1u);
  Packet s = P(success.frames[0]);
  EXPECT_EQ(s.Code, kChapSuccess);
  EXPECT_EQ(s.ID, challenge.ID);
  NtHash hash = vpncore::NtPasswordHash(kPassword).value();
  std::span<const uint8_t> auth(challenge.Data.data() + 1, 16);
  // The expected text is computed from the test's own hash and the values that Response() kept,
  // not from anything the session reports about itself.
  std::string expected =
      vpncore::GenerateAuthenticatorResponse(hash, last_nt_response_, last_peer_challenge_, auth, "alice").value();
  EXPECT_EQ(std::string(s.Data.begin(), s.Data.end()), expected);
  EXPECT_TRUE(vpncore::CheckAuthenticatorResponse(expected, hash, last_nt_response_, last_peer_challenge_, auth, "alice"));

  // The HLAK is handed out once and binds the client's Call-Connected.
  std::optional<HlakBytes> hlak = session_->TakeHLAK();
  ASSERT_TRUE(hlak.has_value());
  EXPECT_EQ(*hlak, vpncore::HLAK(hash, last_nt_response_).value());
  EXPECT_FALSE(session_->TakeHLAK().has_value());
  // The nonce and certificate values are arbitrary, as the session never sees them. They only have
  // to be the same when the message is built and when it is verified.
  std::array<uint8_t, 32> nonce{}, cert{};
  nonce.fill(7);
  cert.fill(9);
  auto call_connected = vpncore::BuildCallConnected(nonce, cert, *hlak).value();
  EXPECT_TRUE(VerifyBinding(call_connected, nonce, cert, *hlak));

  std::vector<Frame> ipcp = session_->StartIPCP();
  ASSERT_EQ(ipcp.size(), 1u);
  Packet own_ipcp = P(ipcp[0]);
  EXPECT_EQ(own_ipcp.ID, 3);
  EXPECT_EQ(own_ipcp.Data, Opts({Addr(kIPCPOptionAddress, {10, 0, 0, 1})}));
  // A second call returns nothing, so a caller may repeat it, as the fuzz loop does after each
  // frame once authenticated.
  EXPECT_TRUE(session_->StartIPCP().empty());

  // Zero addresses ask the exit for values. One Nak corrects all three, in the order of the
  // request.
  Output nak = Send(kProtoIPCP, Packet{kConfigureRequest, 5,
                                       Opts({Addr(3, {0, 0, 0, 0}), Addr(129, {0, 0, 0, 0}), Addr(131, {0, 0, 0, 0})})});
  ASSERT_TRUE(nak.error.ok());
  EXPECT_EQ(P(nak.frames.at(0)).Code, kConfigureNak);
  EXPECT_EQ(P(nak.frames.at(0)).Data,
            Opts({Addr(3, {10, 0, 0, 2}), Addr(129, {192, 0, 2, 53}), Addr(131, {192, 0, 2, 54})}));
  Bytes good = Opts({Addr(3, {10, 0, 0, 2}), Addr(129, {192, 0, 2, 53}), Addr(131, {192, 0, 2, 54})});
  Output ack = Send(kProtoIPCP, Packet{kConfigureRequest, 6, good});
  EXPECT_EQ(P(ack.frames.at(0)).Code, kConfigureAck);
  // The client's request is acknowledged but the exit's own is not yet, so IPCP is open in one
  // direction only.
  EXPECT_FALSE(session_->Opened());
  EXPECT_TRUE(Send(kProtoIPCP, Packet{kConfigureAck, own_ipcp.ID, own_ipcp.Data}).error.ok());
  EXPECT_TRUE(session_->Opened());
  EXPECT_FALSE(session_->IPv6Opened());

  // Retransmissions of the peer are acknowledged again; changes are refused.
  EXPECT_EQ(P(Send(kProtoIPCP, Packet{kConfigureRequest, 7, good}).frames.at(0)).Code, kConfigureAck);
  // Before the first Ack this request would have been accepted, as the address is right and DNS is
  // optional. Afterwards the options must equal the acknowledged ones.
  EXPECT_TRUE(Send(kProtoIPCP, Packet{kConfigureRequest, 8, Opts({Addr(3, {10, 0, 0, 2})})}).error.Is(kErrProtocolRejected));

  // Echo after LCP opened carries the own magic number.
  Output echo = Send(kProtoLCP, Packet{kEchoRequest, 9, {0x11, 0x22, 0x33, 0x44, 0xAB}});
  Packet reply = P(echo.frames.at(0));
  EXPECT_EQ(reply.Code, kEchoReply);
  EXPECT_EQ(reply.ID, 9);
  // The magic number comes from option 2 of the exit's first request; the byte 0xAB after it is
  // returned as sent.
  EXPECT_EQ(Bytes(reply.Data.begin(), reply.Data.begin() + 4), Options(request.Data).value()[2].Value);
  EXPECT_EQ(reply.Data[4], 0xAB);

  // No retransmission once opened; the peer's IPCP Terminate-Request ends the session.
  EXPECT_TRUE(session_->Retransmit(now_ + 10s).frames.empty());
  Output term = Send(kProtoIPCP, Packet{kTerminateRequest, 10, {0x01}});
  EXPECT_EQ(P(term.frames.at(0)).Code, kTerminateAck);
  EXPECT_EQ(term.frames.at(0).Protocol, kProtoIPCP);
  EXPECT_TRUE(session_->Terminated());
  // A terminated session refuses even an echo, which it answered a few steps earlier.
  EXPECT_TRUE(Send(kProtoLCP, Packet{kEchoRequest, 11, kPeerMagic}).error.Is(kErrProtocolRejected));
}

TEST_F(SessionTest, ConfigurationChecks) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
  };
  // Each entry breaks one rule of an otherwise valid config. MRU 4088 lies one above the 4087 that
  // the fixture uses, and 575 one below the smallest MRU that LCP accepts.
  const Case cases[] = {
      {"bad verifier", [](Config& c) { c.Verifier = "nt-hash:00"; }},
      {"empty user", [](Config& c) { c.Username = ""; }},
      {"long user", [](Config& c) { c.Username = std::string(129, 'a'); }},
      {"same addresses", [](Config& c) { c.ServerIP = c.ClientIP; }},
      {"IPv6 client", [](Config& c) { c.ClientIP = *IPAddress::Parse("2001:db8::2"); }},
      {"no DNS", [](Config& c) { c.DNS.clear(); }},
      {"three DNS", [](Config& c) { c.DNS.push_back(IPAddress::V4(1, 1, 1, 1)); }},
      {"link-local DNS", [](Config& c) { c.DNS = {*IPAddress::Parse("fe80::1")}; }},
      {"mapped DNS", [](Config& c) { c.DNS = {*IPAddress::Parse("::ffff:1.2.3.4")}; }},
      {"MRU 575", [](Config& c) { c.MRU = 575; }},
      {"MRU 4088", [](Config& c) { c.MRU = 4088; }},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that the changes of the cases don't add up.
    Config config = config_;
    c.change(config);
    Result<std::unique_ptr<Session>> s = NewSession(config);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.error().Is(kErrProtocolRejected)) << c.name;
  }
  // Zero is not refused but selects the default, which the session then reports as 1500.
  config_.MRU = 0;
  Make();
  EXPECT_EQ(session_->ReceiveMRU(), 1500);
}

// Sends one request to a fresh session per case and checks the answer and the resulting peer MRU.
// After a Reject or Nak the peer MRU stays at 1500. An MRU of 9000 is acknowledged as sent, yet
// PeerMRU() reports no more than 4087.
TEST_F(SessionTest, PeerLCPRequests) {
  struct Case {
    std::string name;
    Bytes options;
    uint8_t answer;
    Bytes answer_data;
    uint16_t peer_mru;
  };
  // LCP here has no case for option 2. The Reject must name this option alone, not the MRU and
  // magic number sent beside it.
  Option accm{2, {0, 0, 0, 0}};
  const Case cases[] = {
      {"ACCM rejected alone", Opts({Mru(1500), Option{kLCPOptionMagic, kPeerMagic}, accm}), kConfigureReject,
       Opts({accm}), 1500},
      {"MRU 500 naked", Opts({Mru(500)}), kConfigureNak, Opts({Mru(576)}), 1500},
      {"no MRU", Opts({Option{kLCPOptionMagic, kPeerMagic}}), kConfigureAck, {}, 1500},
      {"MRU 9000 capped", Opts({Mru(9000)}), kConfigureAck, {}, 4087},
      {"authentication option rejected", Opts({Option{3, {0xC0, 0x23}}}), kConfigureReject,
       Opts({Option{3, {0xC0, 0x23}}}), 1500},
      {"compression with value rejected", Opts({Option{7, {1}}}), kConfigureReject, Opts({Option{7, {1}}}), 1500},
      {"short magic rejected", Opts({Option{5, {1, 2}}}), kConfigureReject, Opts({Option{5, {1, 2}}}), 1500},
  };
  for (const Case& c : cases) {
    Make();
    Output out = Send(kProtoLCP, Packet{kConfigureRequest, 33, c.options});
    ASSERT_TRUE(out.error.ok()) << c.name;
    ASSERT_EQ(out.frames.size(), 1u) << c.name;
    Packet answer = P(out.frames[0]);
    EXPECT_EQ(answer.Code, c.answer) << c.name;
    EXPECT_EQ(answer.ID, 33) << c.name;
    // An Ack returns the options unchanged, so the table leaves answer_data empty for those cases
    // and the request itself is the expected value.
    EXPECT_EQ(answer.Data, c.answer == kConfigureAck ? c.options : c.answer_data) << c.name;
    EXPECT_EQ(session_->PeerMRU(), c.peer_mru) << c.name;
  }

  Make();
  EXPECT_TRUE(Send(kProtoLCP, Packet{kConfigureRequest, 1, Concat(Opts({Mru(1500)}), Opts({Mru(1400)}))})
                  .error.Is(kErrProtocolRejected));  // duplicate option
  Make();
  // Sends the exit's own magic number back to it, as a looped link would.
  Bytes looped = Opts({Option{kLCPOptionMagic, Options(OwnLCPOptions()).value()[2].Value}});
  EXPECT_TRUE(Send(kProtoLCP, Packet{kConfigureRequest, 1, looped}).error.Is(kErrProtocolRejected));
}

TEST_F(SessionTest, NakAndRejectOfTheOwnRequest) {
  Make();
  uint8_t id = P(initial_[0]).ID;
  Output lowered = Send(kProtoLCP, Packet{kConfigureNak, id, Opts({Mru(1400)})});
  ASSERT_TRUE(lowered.error.ok());
  EXPECT_EQ(session_->ReceiveMRU(), 1400);
  Packet next = P(lowered.frames.at(0));
  // The changed request goes out under a new identifier, which is what makes the next Nak to the
  // old one stale.
  EXPECT_NE(next.ID, id);
  EXPECT_EQ(Options(next.Data).value()[0], Mru(1400));
  // Answers to the old identifier are ignored now.
  EXPECT_TRUE(Send(kProtoLCP, Packet{kConfigureNak, id, Opts({Mru(9)})}).error.ok());

  Make();
  std::vector<Option> own = Options(OwnLCPOptions()).value();
  // Options 3 and 4 are the two compression options. The next request drops them and keeps the
  // other three in order.
  Output fewer = Send(kProtoLCP, Packet{kConfigureReject, 1, Opts({own[3], own[4]})});
  ASSERT_TRUE(fewer.error.ok());
  EXPECT_EQ(P(fewer.frames.at(0)).Data, Opts({own[0], own[1], own[2]}));

  struct Case {
    std::string name;
    uint8_t code;
    Bytes options;
    Error error;
  };
  // The error depends on the check that fails: a type that was never offered or a refusal of the
  // authentication option gives the authentication error, a bad value or an empty list the
  // protocol error. The limits follow from the fixture's 4087: 500 is below 576 and 5000 above the
  // own MRU.
  const Case cases[] = {
      {"Nak to 500", kConfigureNak, Opts({Mru(500)}), kErrProtocolRejected},
      {"Nak to 5000", kConfigureNak, Opts({Mru(5000)}), kErrProtocolRejected},
      {"Nak of magic", kConfigureNak, Opts({Option{kLCPOptionMagic, {1, 2, 3, 4}}}), kErrProtocolRejected},
      {"Nak of authentication", kConfigureNak, Opts({Option{3, {0xC0, 0x23}}}), kErrAuthenticationFailed},
      {"Reject of authentication", kConfigureReject, Opts({own[1]}), kErrAuthenticationFailed},
      {"Reject of an option never offered", kConfigureReject, Opts({Option{2, {0, 0, 0, 0}}}), kErrAuthenticationFailed},
      {"Reject with other value", kConfigureReject, Opts({Mru(1000)}), kErrProtocolRejected},
      {"empty Nak", kConfigureNak, {}, kErrProtocolRejected},
  };
  for (const Case& c : cases) {
    // Identifier 1 belongs to the first request of a session, so each case needs a new session for
    // its answer to match.
    Make();
    Output out = Send(kProtoLCP, Packet{c.code, 1, c.options});
    EXPECT_TRUE(out.error.Is(c.error)) << c.name << ": " << out.error.message();
  }
}

TEST_F(SessionTest, ChapFailuresAndRepeats) {
  Make();
  Packet challenge = OpenLCP();
  Packet wrong_id = Response(challenge, "alice", kPassword);
  // With a wrong identifier the session returns an error and no frame, unlike a wrong password,
  // which gets a Failure packet.
  wrong_id.ID++;
  Output out = Send(kProtoCHAP, wrong_id);
  EXPECT_TRUE(out.error.Is(kErrAuthenticationFailed));
  EXPECT_TRUE(out.frames.empty());

  // The second pair has the right password and a name that differs only in case, which shows that
  // the name is compared exactly. Both failures must read the same.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"alice", "wrong"}, {"Alice", kPassword}}) {
    Make();
    challenge = OpenLCP();
    out = Send(kProtoCHAP, Response(challenge, user, password));
    EXPECT_TRUE(out.error.Is(kErrAuthenticationFailed)) << user;
    ASSERT_EQ(out.frames.size(), 1u);
    Packet failure = P(out.frames[0]);
    EXPECT_EQ(failure.Code, kChapFailure);
    EXPECT_EQ(failure.ID, challenge.ID);
    std::string hex;
    // Index 0 is the length byte, so the challenge printed after C= runs from 1 to 16.
    for (size_t i = 1; i <= 16; ++i) {
      char buf[3];
      snprintf(buf, sizeof(buf), "%02x", challenge.Data[i]);
      hex += buf;
    }
    EXPECT_EQ(std::string(failure.Data.begin(), failure.Data.end()), "E=691 R=0 C=" + hex + " V=3 M=Authentication failed");
    EXPECT_FALSE(session_->Authenticated());
  }

  // Malformed Responses: a non-zero reserved byte or flags, a short value.
  for (size_t index : {size_t{20}, size_t{49}}) {
    Make();
    challenge = OpenLCP();
    Packet bad = Response(challenge, "alice", kPassword);
    // Index 20 lies in the reserved bytes 17 to 24 and index 49 is the flags byte. The rest of the
    // Response stays valid, so this byte alone causes the refusal.
    bad.Data[index] = 1;
    EXPECT_TRUE(Send(kProtoCHAP, bad).error.Is(kErrAuthenticationFailed)) << index;
  }
  Make();
  challenge = OpenLCP();
  // This makes 20 bytes of value 49: the length byte is right, but the data is shorter than the 50
  // bytes needed.
  EXPECT_TRUE(Send(kProtoCHAP, Packet{kChapResponse, challenge.ID, Bytes(20, 49)}).error.Is(kErrAuthenticationFailed));

  Make();
  challenge = OpenLCP();
  Packet good = Response(challenge, "alice", kPassword);
  Output first = Send(kProtoCHAP, good);
  ASSERT_TRUE(first.error.ok());
  Output again = Send(kProtoCHAP, good);
  ASSERT_TRUE(again.error.ok());
  // The stored Success is sent again, so the two payloads are equal.
  EXPECT_EQ(again.frames.at(0).Payload, first.frames.at(0).Payload);
  Packet other = Response(challenge, "alice", kPassword);
  // Flips a bit of the peer challenge and leaves the identifier alone, so the comparison with the
  // stored Response must catch it.
  other.Data[1] ^= 1;
  EXPECT_TRUE(Send(kProtoCHAP, other).error.Is(kErrAuthenticationFailed));

  // After authentication only the acknowledged LCP request may be repeated.
  EXPECT_EQ(P(Send(kProtoLCP, Packet{kConfigureRequest, 40, Opts({Mru(1500), Option{kLCPOptionMagic, kPeerMagic}})})
                  .frames.at(0)).Code,
            kConfigureAck);
  EXPECT_TRUE(Send(kProtoLCP, Packet{kConfigureRequest, 41, Opts({Mru(1500)})}).error.Is(kErrProtocolRejected));

  Make();
  // Even before LCP is open, PAP ends in the authentication error and not in a plain protocol
  // error.
  EXPECT_TRUE(Send(kProtoPAP, Packet{1, 1, {0, 0}}).error.Is(kErrAuthenticationFailed));
}

// Pins the resend timing: nothing after 1 s, a resend after 2 s, ten attempts in a row, and an
// error when the eleventh falls due. Retransmit() takes the time as an argument, so the loops
// advance t and leave now_ alone.
TEST_F(SessionTest, RetransmissionLimits) {
  Make();
  EXPECT_TRUE(session_->Retransmit(now_ + 1s).frames.empty());
  TimePoint t = now_;
  for (int i = 1; i <= 10; ++i) {
    t += 2s;
    Output out = session_->Retransmit(t);
    ASSERT_TRUE(out.error.ok()) << i;
    ASSERT_EQ(out.frames.size(), 1u) << i;
    EXPECT_EQ(out.frames[0].Payload, initial_[0].Payload);
    // Each resend starts the 2 s wait again, so one second later nothing is due.
    EXPECT_TRUE(session_->Retransmit(t + 1s).frames.empty());
  }
  EXPECT_TRUE(session_->Retransmit(t + 2s).error.Is(kErrProtocolRejected));

  // The Challenge is resent unchanged; its emission reset the count.
  Make();
  Packet challenge = OpenLCP();
  Output again = session_->Retransmit(now_ + 2s);
  ASSERT_EQ(again.frames.size(), 1u);
  EXPECT_EQ(P(again.frames[0]).ToBytes(), challenge.ToBytes());

  // Waiting for the binding: nothing to resend, the attempts still count.
  Make();
  Authenticate();
  t = now_;
  for (int i = 1; i <= 10; ++i) {
    t += 2s;
    Output out = session_->Retransmit(t);
    ASSERT_TRUE(out.error.ok());
    EXPECT_TRUE(out.frames.empty());
  }
  EXPECT_TRUE(session_->Retransmit(t + 2s).error.Is(kErrProtocolRejected));

  // The own IPCP request is resent until acknowledged.
  Make();
  Authenticate();
  // StartIPCP() takes no time argument, so the clock is moved before it. The resend then falls due
  // 2 s after the new now_.
  now_ += 1s;
  Packet own_ipcp = P(session_->StartIPCP().at(0));
  Output ipcp_again = session_->Retransmit(now_ + 2s);
  ASSERT_EQ(ipcp_again.frames.size(), 1u);
  EXPECT_EQ(P(ipcp_again.frames[0]).ToBytes(), own_ipcp.ToBytes());
}

TEST_F(SessionTest, MalformedAndUnservedFrames) {
  Make();
  // Three bytes are too few for the header of code, identifier and two-byte length.
  const Bytes short_payload = {0x01, 0x01, 0x00};
  EXPECT_TRUE(session_->Handle(kProtoLCP, short_payload).error.Is(kErrProtocolRejected));
  // The length field says 9, but only 5 bytes are there.
  const Bytes long_length = {0x01, 0x01, 0x00, 0x09, 0x00};
  EXPECT_TRUE(session_->Handle(kProtoLCP, long_length).error.Is(kErrProtocolRejected));
  EXPECT_TRUE(session_->Handle(kProtoIPv4, Bytes{0x45}).error.Is(kErrProtocolRejected));
  EXPECT_TRUE(session_->Handle(0x80FD, Bytes{1, 1, 0, 4}).error.Is(kErrProtocolRejected));  // CCP before LCP
  EXPECT_TRUE(Send(kProtoLCP, Packet{kEchoRequest, 3, kPeerMagic}).error.Is(kErrProtocolRejected));
  Make();
  EXPECT_TRUE(Send(kProtoIPCP, Packet{kConfigureRequest, 3, {}}).error.Is(kErrProtocolRejected));  // before auth
  Make();
  // No Challenge has been sent yet, so HandleCHAP refuses on the session state before it looks at
  // the data.
  EXPECT_TRUE(Send(kProtoCHAP, Packet{kChapResponse, 3, Bytes(60)}).error.Is(kErrAuthenticationFailed));

  Make();
  OpenLCP();
  // LCP has no case for code 12, so the whole packet comes back inside a Code-Reject. That reject
  // takes an identifier from the exit's own sequence, not the peer's 77.
  Packet odd{12, 77, {1, 2, 3}};
  Output code_reject = Send(kProtoLCP, odd);
  ASSERT_TRUE(code_reject.error.ok());
  Packet cr = P(code_reject.frames.at(0));
  EXPECT_EQ(cr.Code, kCodeReject);
  EXPECT_NE(cr.ID, 77);
  EXPECT_EQ(cr.Data, odd.ToBytes());

  // The protocol that was an error before LCP opened now gets a Protocol-Reject: its number in two
  // bytes, then the refused payload.
  Bytes ccp = {1, 5, 0, 4};
  Output protocol_reject = session_->Handle(0x80FD, ccp);
  ASSERT_TRUE(protocol_reject.error.ok());
  Packet pr = P(protocol_reject.frames.at(0));
  EXPECT_EQ(protocol_reject.frames[0].Protocol, kProtoLCP);
  EXPECT_EQ(pr.Code, kProtocolReject);
  EXPECT_EQ(pr.Data, (Bytes{0x80, 0xFD, 1, 5, 0, 4}));
  // A huge unserved payload is cut to the own MRU less 6.
  Bytes big(5000, 0xEE);
  // The payload is cut to 4087 - 6 = 4081 bytes. With 2 for the protocol number and 4 for the
  // packet header, the reject is exactly 4087 bytes long.
  EXPECT_EQ(P(session_->Handle(0x80FD, big).frames.at(0)).Data.size(), 2u + 4087 - 6);
  // IPv6CP without IPv6 agreed is unserved too.
  EXPECT_EQ(P(Send(kProtoIPv6CP, Packet{kConfigureRequest, 1, {}}).frames.at(0)).Code, kProtocolReject);

  // Protocol-Reject from the peer.
  EXPECT_TRUE(Send(kProtoLCP, Packet{kProtocolReject, 5, {0x80, 0x57}}).error.ok());
  // Losing IPv6CP (0x8057) is harmless to the session, but without IPCP (0x8021) it can't go on.
  EXPECT_TRUE(Send(kProtoLCP, Packet{kProtocolReject, 5, {0x80, 0x21}}).error.Is(kErrProtocolRejected));
  EXPECT_TRUE(Send(kProtoLCP, Packet{kProtocolReject, 5, {0x80}}).error.Is(kErrProtocolRejected));
  EXPECT_TRUE(Send(kProtoLCP, Packet{kCodeReject, 5, {}}).error.Is(kErrProtocolRejected));

  Make();
  // A Terminate-Request is answered even before LCP is open, and its data is returned in the Ack.
  Output term = Send(kProtoLCP, Packet{kTerminateRequest, 9, {0xAA}});
  EXPECT_EQ(P(term.frames.at(0)).Code, kTerminateAck);
  EXPECT_EQ(P(term.frames.at(0)).Data, Bytes{0xAA});
  EXPECT_TRUE(session_->Terminated());
  EXPECT_TRUE(Send(kProtoLCP, Packet{kConfigureRequest, 1, {}}).error.Is(kErrProtocolRejected));
}

// With one IPv4 and one IPv6 server, only the primary DNS option can be served.
TEST_F(SessionTest, IPCPWithMixedDNS) {
  config_.DNS = {IPAddress::V4(192, 0, 2, 53), *IPAddress::Parse("2001:db8::53")};
  Make();
  Authenticate();
  Output reject = Send(kProtoIPCP, Packet{kConfigureRequest, 5, Opts({Addr(3, {10, 0, 0, 2}), Addr(129, {0, 0, 0, 0}),
                                                                      Addr(131, {0, 0, 0, 0})})});
  EXPECT_EQ(P(reject.frames.at(0)).Code, kConfigureReject);
  // The zero primary address would earn a Nak, but the Reject of option 131 goes first and goes
  // alone.
  EXPECT_EQ(P(reject.frames.at(0)).Data, Opts({Addr(131, {0, 0, 0, 0})}));
  Output nak = Send(kProtoIPCP, Packet{kConfigureRequest, 6, {}});
  EXPECT_EQ(P(nak.frames.at(0)).Code, kConfigureNak);
  // An empty request is told only the address; the client need not ask for DNS.
  EXPECT_EQ(P(nak.frames.at(0)).Data, Opts({Addr(3, {10, 0, 0, 2})}));
  Output compression = Send(kProtoIPCP, Packet{kConfigureRequest, 7, Opts({Option{2, {0, 0x2d, 0x0f, 0x01}}})});
  EXPECT_EQ(P(compression.frames.at(0)).Code, kConfigureReject);
  // The exit does not change its own address.
  Packet own = P(session_->StartIPCP().at(0));
  EXPECT_TRUE(Send(kProtoIPCP, Packet{kConfigureNak, own.ID, Opts({Addr(3, {1, 1, 1, 1})})}).error.Is(kErrProtocolRejected));
}

TEST_F(SessionTest, IPv6CPAndRouterAdvertisements) {
  config_.EnableIPv6 = true;
  config_.ClientIP = IPAddress::V4(192, 168, 7, 9);
  config_.DNS = {IPAddress::V4(192, 0, 2, 53), *IPAddress::Parse("2001:db8::53")};
  Make();
  Authenticate();
  const InterfaceID client_id = ClientInterfaceID({192, 168, 7, 9});
  // Uses the same derivation as the session, so the test checks which address goes in, not the
  // derivation itself.
  const Bytes expected_peer = Opts({Option{1, Bytes(client_id.begin(), client_id.end())}});
  const Bytes own_option = Opts({Option{1, {0, 0, 0, 0, 0, 0, 0, 1}}});

  Output nak = Send(kProtoIPv6CP, Packet{kConfigureRequest, 20, Opts({Option{1, Bytes(8, 0)}})});
  ASSERT_TRUE(nak.error.ok());
  // The exit's own request follows the answer in the same output, as it waits for the client to
  // begin.
  ASSERT_EQ(nak.frames.size(), 2u);
  EXPECT_EQ(P(nak.frames[0]).Code, kConfigureNak);
  EXPECT_EQ(P(nak.frames[0]).Data, expected_peer);
  Packet own_request = P(nak.frames[1]);
  EXPECT_EQ(own_request.Code, kConfigureRequest);
  EXPECT_EQ(own_request.Data, own_option);

  // The identifier is right this time; option 2 alone causes the Reject and is the only one
  // returned.
  Output reject = Send(kProtoIPv6CP, Packet{kConfigureRequest, 21, Concat(expected_peer, Opts({Option{2, {0x00, 0x4f}}}))});
  EXPECT_EQ(P(reject.frames.at(0)).Code, kConfigureReject);
  EXPECT_EQ(P(reject.frames.at(0)).Data, Opts({Option{2, {0x00, 0x4f}}}));
  EXPECT_EQ(P(reject.frames.at(1)).ID, own_request.ID);  // the pending request keeps its identifier

  Output ack = Send(kProtoIPv6CP, Packet{kConfigureRequest, 22, expected_peer});
  EXPECT_EQ(P(ack.frames.at(0)).Code, kConfigureAck);
  // The exit's own request is still without an Ack, and both directions are needed.
  EXPECT_FALSE(session_->IPv6Opened());
  Output opened = Send(kProtoIPv6CP, Packet{kConfigureAck, own_request.ID, own_option});
  ASSERT_TRUE(opened.error.ok());
  EXPECT_TRUE(session_->IPv6Opened());
  ASSERT_EQ(opened.frames.size(), 1u);  // exactly one advertisement at once
  EXPECT_EQ(opened.frames[0].Protocol, kProtoIPv6);
  EXPECT_EQ(opened.frames[0].Payload.size(), 112u);
  EXPECT_EQ(opened.frames[0].Payload, session_->RouterAdvertisement().Payload);

  // Periodic: none before 300 s.
  EXPECT_FALSE(session_->RefreshRouter(now_ + 299s, std::nullopt).has_value());
  // The first advertisement was stamped with now_, so the period ends at 300 s. This successful
  // call moves the stamp, and the solicited limit below counts from here.
  EXPECT_TRUE(session_->RefreshRouter(now_ + 300s, std::nullopt).has_value());
  // Solicited: at most every 3 s, only for valid solicitations.
  std::vector<uint8_t> rs = {0x60, 0, 0, 0, 0, 8, 58, 255};
  rs.insert(rs.end(), 16, 0);  // unspecified source
  auto all_routers = IPAddress::Parse("ff02::2")->bytes;
  rs.insert(rs.end(), all_routers.begin(), all_routers.end());
  std::vector<uint8_t> icmp = {133, 0, 0, 0, 0, 0, 0, 0};
  std::array<uint8_t, 16> zero{};
  // The checksum is computed while its own field is zero, then written into bytes 2 and 3.
  uint16_t sum = ICMPv6Checksum(zero, all_routers, icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  rs.insert(rs.end(), icmp.begin(), icmp.end());
  // This is 2 s after the advertisement at 300 s, one short of the solicited limit. The call at
  // 303 s passes.
  EXPECT_FALSE(session_->RefreshRouter(now_ + 302s, rs).has_value());
  EXPECT_TRUE(session_->RefreshRouter(now_ + 303s, rs).has_value());
  std::vector<uint8_t> bad_rs = rs;
  // Byte 7 is the hop limit, which must be 255. At 400 s the limit of 3 s is long over, so the
  // refusal can only come from the validity check.
  bad_rs[7] = 64;
  EXPECT_FALSE(session_->RefreshRouter(now_ + 400s, bad_rs).has_value());

  // A Terminate-Request closes IPv6CP only; renegotiating sends a fresh advertisement.
  Output term = Send(kProtoIPv6CP, Packet{kTerminateRequest, 30, {}});
  ASSERT_EQ(term.frames.size(), 1u);
  EXPECT_EQ(P(term.frames[0]).Code, kTerminateAck);
  // Four bytes are the bare packet header, as this Ack carries no data.
  EXPECT_EQ(term.frames[0].Payload.size(), 4u);
  EXPECT_FALSE(session_->IPv6Opened());
  EXPECT_FALSE(session_->RefreshRouter(now_ + 1000s, std::nullopt).has_value());
  Output renew = Send(kProtoIPv6CP, Packet{kConfigureRequest, 31, expected_peer});
  ASSERT_EQ(renew.frames.size(), 2u);
  Packet second_request = P(renew.frames[1]);
  // The Terminate-Request cleared the pending identifier, so the exit draws a new one and a late
  // Ack to the old request can't open IPv6CP.
  EXPECT_NE(second_request.ID, own_request.ID);
  Output reopened = Send(kProtoIPv6CP, Packet{kConfigureAck, second_request.ID, own_option});
  // The time stamp was cleared on closing, so the advertisement comes at once although the clock
  // has not moved.
  ASSERT_EQ(reopened.frames.size(), 1u);
  EXPECT_EQ(reopened.frames[0].Protocol, kProtoIPv6);
}

// The peer's MRU of 1200 is below the 1280 that IPv6 needs. The client then gets the same
// Protocol-Reject as when IPv6 is turned off, and the session goes on.
TEST_F(SessionTest, IPv6CPNeedsLargeEnoughMRUs) {
  config_.EnableIPv6 = true;
  Make();
  Packet challenge = OpenLCP(1200);
  ASSERT_TRUE(Send(kProtoCHAP, Response(challenge, "alice", kPassword)).error.ok());
  Output out = Send(kProtoIPv6CP, Packet{kConfigureRequest, 1, {}});
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(P(out.frames.at(0)).Code, kProtocolReject);
}

// The HLAK has not been taken when Close() runs, so an empty result here comes from Close() and
// not from an earlier TakeHLAK().
TEST_F(SessionTest, CloseWipesSecrets) {
  Make();
  Authenticate();
  session_->Close();
  EXPECT_FALSE(session_->TakeHLAK().has_value());
}

}  // namespace
}  // namespace velora::ternwick::ppp
