// One network exit end to end, in four network namespaces made by the test: a remote
// client, a relay, the exit and a target server. The control service double (inside the
// exit's namespace) hands the exit a session command when a client reaches the relay
// double; the exit dials the relay, writes its preamble and serves the client's SSTP
// session into its packet gateway, which reaches the target.
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/runtime/format.h"
#include "ternwick/exit/exit_lab_test_util.h"
#include "ternwick/exit/frame_reader.h"
#include "ternwick/internal/sstp/http_switch.h"
#include "ternwick/internal/sstp/packet.h"
#include "testsupport/file_text.h"
#include "testsupport/test_servers.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;
using cli::testing::Process;
using cli::testing::ProcessOptions;

// Hex digest of data, two lowercase digits a byte, so the result is 64 characters long. The %02x
// keeps the leading zero: byte 0x0a gives "0a". Comparing digests keeps a failure message short
// where printing both blobs would give megabytes.
std::string Sha256Hex(const std::string& data) {
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  std::string out;
  for (uint8_t b : digest) out += Sprintf("%02x", b);
  return out;
}

// Each test gets its own lab, started and ready before the body runs. A fatal failure or a skip in
// SetUp keeps the body from running, so the tests can use the lab without checking it again.
class ExitSessionLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    Error err = lab_.Start();
    ASSERT_FALSE(err) << err.message();
    // The search starts at the first update, so a "ready" that came before this call still counts.
    ASSERT_TRUE(lab_.WaitUpdate([](const Update& u) { return u.State == "ready"; }, 20s));
  }
  ExitLab lab_;
};

TEST_F(ExitSessionLab, CorvelDownloadsThroughTheRelayAndTheExitAndItsDisconnectIsReported) {
  std::string blob(3 << 20, '\0');
  // Fills the blob with a varying pattern, so that lost, repeated or swapped pieces show up in the
  // digest, which a constant fill would hide. Each byte is bits 13 to 20 of the product: i = 0
  // gives 0x00, i = 1 gives 0xbb, i = 2 gives 0x77.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto http = testsupport::TestHttpServer::Start(lab_.target(), kLabTarget, [&](const std::string&, int) {
    return testsupport::TestHttpServer::Response("200 OK", blob);
  });
  ASSERT_TRUE(http.ok()) << http.error().message();

  cli::testing::TempDir state;
  Process corvel(lab_.CorvelConnect(state.path()));
  ASSERT_TRUE(lab_.WaitClientAdapter(40s)) << corvel.Out() << corvel.Err();
  ASSERT_TRUE(lab_.WaitUpdate([](const Update& u) { return u.State == "in_use" && u.Sessions == 1; }, 10s));
  // Sends the target's network into the tunnel; the adapter must exist by now, hence the wait
  // above. Exec returns an Error, which is true on failure, so ASSERT_FALSE means the command
  // worked.
  ASSERT_FALSE(lab_.client().Exec({"ip", "route", "add", "10.83.0.0/24", "dev", "cvtun0"}));
  std::string fetched;
  // Without -f, curl also succeeds on an HTTP error status, so success here only says that a reply
  // arrived. The size and digest checks below prove the content.
  Error got = lab_.client().Exec({"curl", "-s", "--max-time", "60", "-o", lab_.dir() / "fetched",
                                  std::string("http://") + kLabTarget + ":" + std::to_string((*http)->port()) + "/blob"});
  ASSERT_FALSE(got) << got.message();
  fetched = testsupport::ReadFileText(lab_.dir() / "fetched");
  EXPECT_EQ(fetched.size(), blob.size());
  EXPECT_EQ(Sha256Hex(fetched), Sha256Hex(blob));

  corvel.Signal(SIGINT);  // the client leaves with a Call-Disconnect
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
  // The report comes after the client has gone, so wait for it before indexing reports()[0].
  ASSERT_TRUE(lab_.WaitReports(1, 10s));
  const std::string report = lab_.control().reports()[0];
  EXPECT_NE(report.find(R"("reason":"session_closed")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("authenticated":true)"), std::string::npos) << report;
  // The client's packets reach the gateway in batches; each one taken is counted: the
  // request and the ACKs of 3 MiB, every one at least an IP and a TCP header.
  const auto counts = nlohmann::json::parse(report, nullptr, false);
  ASSERT_TRUE(counts.is_object()) << report;
  // A missing counter reads as 0 and fails the first check below. The other two bound the average
  // packet size: 100 packets must add up to at least 4000 and fewer than 150000 bytes.
  const int64_t packetsIn = counts.value("packets_in", int64_t(0)), bytesIn = counts.value("bytes_in", int64_t(0));
  EXPECT_GT(packetsIn, 10) << report;
  EXPECT_GE(bytesIn, 40 * packetsIn) << report;
  EXPECT_LT(bytesIn, 1500 * packetsIn) << report;
  // The lab tags commands by the order in which clients reach the relay, so this test's only
  // client gets tag 1 and the relay must have seen that token.
  EXPECT_EQ(lab_.relay().status().one_time_token, "ott-1");
  // The message after << is evaluated only when the check fails, so violations()[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(lab_.control().violations().empty()) << lab_.control().violations()[0];
}

// IPv6 through the exit: the client's adapter gets an IPv6 address from the session and
// a fetch from the target's IPv6 address answers.
TEST_F(ExitSessionLab, CorvelFetchesOverIPv6ThroughTheExit) {
  const std::string page = "served over IPv6\n";
  auto http = testsupport::TestHttpServer::Start(lab_.target(), kLabTargetIPv6, [&](const std::string&, int) {
    return testsupport::TestHttpServer::Response("200 OK", page);
  });
  ASSERT_TRUE(http.ok()) << http.error().message();

  cli::testing::TempDir state;
  Process corvel(lab_.CorvelConnect(state.path(), true));
  ASSERT_TRUE(lab_.WaitClientAdapter(40s)) << corvel.Out() << corvel.Err();
  std::string shown;
  // The IPv6 address may come later than the one WaitClientAdapter saw. Up to 250 tries with 20 ms
  // between them give about 5 s plus the time of the commands. Scope global leaves out the
  // link-local address, which would otherwise end the wait too early.
  for (int i = 0; i < 250 && shown.find("inet6") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);  // polling the client namespace's adapter
    shown.clear();
    (void)lab_.client().Exec({"ip", "-6", "addr", "show", "dev", "cvtun0", "scope", "global"}, &shown);
  }
  ASSERT_NE(shown.find("inet6"), std::string::npos) << corvel.Out() << corvel.Err();
  ASSERT_FALSE(lab_.client().Exec({"ip", "-6", "route", "add", "fd83::/64", "dev", "cvtun0"}));
  std::string status;
  // -g stops curl from reading the brackets of the IPv6 address as a glob range. The body goes to
  // the file, so the output captured in status is the HTTP code alone.
  Error got = lab_.client().Exec({"curl", "-s", "-g", "--max-time", "30", "-o", lab_.dir() / "fetched6", "-w",
                                  "%{http_code}",
                                  "http://[" + std::string(kLabTargetIPv6) + "]:" + std::to_string((*http)->port()) + "/"},
                                 &status);
  ASSERT_FALSE(got) << got.message();
  EXPECT_EQ(status, "200");
  EXPECT_EQ(testsupport::ReadFileText(lab_.dir() / "fetched6"), page);
  corvel.Signal(SIGINT);
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
}

// With local diagnostics the session hands out its transport counters, publishes a
// sample once a second and a final one; the gateway's record and the session's queue
// come with them.
class ExitSessionDiagnosticsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    // Must be set before Start, which hands the options to the exit. The sinks are called from the
    // exit's side while the test body runs, so both take mu_.
    lab_.sessionOptions = [this](SessionOptions& o) {
      o.LocalDiagnostics = true;
      o.LocalTransportInspectorSink = [this](std::shared_ptr<LocalTransportInspector> i) {
        std::lock_guard lock(mu_);
        transport_ = std::move(i);
      };
      o.LocalDiagnosticsSink = [this](const Ctx&, const LocalDiagnosticsSample& s) {
        std::lock_guard lock(mu_);
        samples_.push_back(s);
        return Error();
      };
    };
    Error err = lab_.Start();
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(lab_.WaitUpdate([](const Update& u) { return u.State == "ready"; }, 20s));
  }
  ExitLab lab_;
  // Guards transport_ and samples_, which the sinks write and the test reads.
  std::mutex mu_;
  // Shared ownership lets the test query the inspector after the session has ended.
  std::shared_ptr<LocalTransportInspector> transport_;
  std::vector<LocalDiagnosticsSample> samples_;
};

TEST_F(ExitSessionDiagnosticsLab, SessionPublishesItsLocalDiagnostics) {
  auto http = testsupport::TestHttpServer::Start(lab_.target(), kLabTarget, [&](const std::string&, int) {
    return testsupport::TestHttpServer::Response("200 OK", std::string(1 << 20, 'x'));
  });
  ASSERT_TRUE(http.ok()) << http.error().message();
  cli::testing::TempDir state;
  Process corvel(lab_.CorvelConnect(state.path()));
  ASSERT_TRUE(lab_.WaitClientAdapter(40s)) << corvel.Out() << corvel.Err();
  ASSERT_FALSE(lab_.client().Exec({"ip", "route", "add", "10.83.0.0/24", "dev", "cvtun0"}));
  Error got = lab_.client().Exec({"curl", "-s", "--max-time", "60", "-o", lab_.dir() / "fetched",
                                  std::string("http://") + kLabTarget + ":" + std::to_string((*http)->port()) + "/blob"});
  ASSERT_FALSE(got) << got.message();
  std::this_thread::sleep_for(1500ms);  // at least one periodic sample while forwarding
  // Copies the pointer under the lock and inspects after releasing it, so a sink is not held up by
  // the inspection.
  std::shared_ptr<LocalTransportInspector> inspector;
  {
    std::lock_guard lock(mu_);
    inspector = transport_;
  }
  ASSERT_NE(inspector, nullptr);
  const LocalTransportSnapshot t = inspector->InspectTransport();
  EXPECT_TRUE(t.Enabled);
  EXPECT_FALSE(t.NativeSocketAttached) << "the relay's TLS stream is no native socket";
  EXPECT_EQ(t.NativeSocket.SocketError, packetgateway::NativeSocketError::kUnsupported);
  EXPECT_GT(t.RawRead.Bytes, 0u);
  // The download leaves the exit towards the client through these TLS writes. The body alone is
  // 1048576 bytes, and headers and framing come on top, hence strictly greater.
  EXPECT_GT(t.TLSWrite.Bytes, uint64_t(1 << 20));
  EXPECT_GT(t.Reader.MainReceived, 0u);
  EXPECT_EQ(t.Reader.IncomingCapacity, int64_t(kReadQueueSlots));

  corvel.Signal(SIGINT);
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
  ASSERT_TRUE(lab_.WaitReports(1, 10s));
  std::lock_guard lock(mu_);
  ASSERT_GE(samples_.size(), 2u);
  EXPECT_FALSE(samples_.front().Final);
  EXPECT_TRUE(samples_.back().Final);
  // Numbering starts at 1 and has no gaps: samples_[0] carries 1, samples_[1] carries 2. A lost,
  // doubled or reordered sample breaks the match.
  for (size_t i = 0; i < samples_.size(); ++i) EXPECT_EQ(samples_[i].Sequence, i + 1);
  const packetgateway::LocalDiagnostics& last = samples_.back().Data;
  EXPECT_TRUE(last.Enabled);
  // The peak is checked because the fetch's flow may be gone by the final sample, while a peak
  // stays.
  EXPECT_GT(last.Resources.PeakTCPFlows, 0);
  // Either write path may have carried the data, so only the sum is checked.
  EXPECT_GT(last.TCP.NativeWrites.Calls + last.TCP.InnerWrites.Calls, 0u);
  EXPECT_GT(last.Queue.AcceptedBatches, 0u);
  EXPECT_TRUE(inspector->InspectTransport().Closed);
}

// A scripted remote client that sends Call-Connected before any CHAP exchange.
TEST_F(ExitSessionLab, CallConnectedBeforeChapGivesBindingFailedAndCallAbort) {
  std::vector<uint8_t> received;
  // A socket belongs to the network namespace it was created in, so the whole exchange runs inside
  // the client's. A failed connect or handshake is not asserted in here: received stays empty and
  // the checks afterwards fail.
  ASSERT_FALSE(lab_.client().RunInside([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(lab_.relay().client_port()));
    inet_pton(AF_INET, kLabRelayClientSide, &addr.sin_addr);
    // Bounds each blocking receive to 20 s, so the handshake and the read loop below end even if
    // the peer goes silent without closing.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        // The Content-Length is 2^64 - 1, SSTP's way of announcing a stream without a fixed end.
        const std::string request = std::string(sstp::kDuplexRequestLine) +
                                    "\r\nHost: 10.81.0.1\r\nSSTPCORRELATIONID: {x}\r\n"
                                    "Content-Length: 18446744073709551615\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        const uint8_t protocol[] = {0x00, 0x01};
        sstp::Attribute attribute{sstp::kEncapsulatedProtocolID, protocol};
        auto ccr = *sstp::Control(sstp::kCallConnectRequest, std::span<const sstp::Attribute>(&attribute, 1));
        SSL_write(ssl, ccr.data(), static_cast<int>(ccr.size()));
        // Call-Connected built by hand: 112 bytes are an 8-byte header and one 104-byte attribute.
        // Bytes 2-3 hold the packet length, 4-5 the message type, 6-7 the attribute count and
        // 10-11 the attribute length, all big-endian. It is sent without reading any reply first,
        // so no CHAP exchange can have come before it.
        std::vector<uint8_t> connected(112, 0);
        connected[0] = 0x10;
        connected[1] = 0x01;
        connected[3] = 112;
        connected[5] = sstp::kCallConnected;
        connected[7] = 1;
        connected[9] = sstp::kCryptoBinding;
        connected[11] = 104;
        connected[15] = 0x02;
        SSL_write(ssl, connected.data(), static_cast<int>(connected.size()));
        uint8_t buf[4096];
        // Collects everything until the stream closes, fails or times out; the order is kept for
        // the packet walk below.
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
      }
      // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
      // fd and the close below is needed.
      SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
  }));
  ASSERT_TRUE(lab_.WaitReports(1, 10s));
  EXPECT_NE(lab_.control().reports()[0].find(R"("reason":"binding_failed")"), std::string::npos)
      << lab_.control().reports()[0];
  // After the HTTP reply, the Call-Connect-Ack and LCP, the last packet is a Call-Abort.
  const std::string text(received.begin(), received.end());
  const size_t body = text.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  size_t at = body + 4;
  // Stays -1 when no control packet is found, which matches no message type and fails the final
  // check.
  int lastType = -1;
  while (at + 4 <= received.size()) {
    // The length is the low 12 bits of bytes 2-3 and counts the 4-byte header: 0x00 0x70 gives
    // 112.
    const size_t n = static_cast<size_t>(received[at + 2] & 0x0f) << 8 | received[at + 3];
    // A length below 4 would leave the walk stuck (0 would never advance), and a packet cut off at
    // the end of the data is not parsed.
    if (n < 4 || at + n > received.size()) break;
    // Byte 1 marks control packets. Data packets, such as those carrying LCP, are stepped over and
    // leave lastType as it was.
    if (received[at + 1] == 1) lastType = received[at + 4] << 8 | received[at + 5];
    at += n;
  }
  EXPECT_EQ(lastType, sstp::kCallAbort);
}

}  // namespace
}  // namespace velora::ternwick::exit
