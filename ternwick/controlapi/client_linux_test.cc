/*
 * Drives a real client over loopback TLS against an in-process service and checks what goes out
 * and which error comes back. ClientRig joins a throwaway PKI, the service and its control
 * endpoints to one client. A test registers first, since the later calls take the Registration
 * that yields. It then queues data or injects a reply for a named endpoint before making the call
 * under test. The last two tests build their own peers, because there the TLS handshake itself has
 * to fail.
 */
#include "ternwick/controlapi/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/runtime/format.h"
#include "ternwick/controlapi/errors.h"
#include "ternwick/packetgateway/native_socket_test_util.h"
#include "testsupport/file_text.h"
#include "testsupport/exit_control_endpoints.h"

namespace velora::ternwick::controlapi {
namespace {

using testsupport::HttpsReply;

// The index goes into the lease and the user name only, so AccountJSON(1) gives "lease-1" and
// "user-1" while account and addresses stay the same in each entry.
std::string AccountJSON(int i) {
  return R"({"lease_id":"lease-)" + std::to_string(i) + R"(","account_id":"acct","username":"user-)" +
         std::to_string(i) +
         R"(","password_verifier":"nt-hash:00112233445566778899aabbccddeeff","auth_protocol":"mschapv2",)"
         R"("assigned_ip":"10.8.0.2","server_ip":"10.8.0.1","dns_servers":["1.1.1.1"],"max_sessions":1,)"
         R"("expires_at":"2030-01-01T00:00:00Z"})";
}

// The comma goes before each entry but the first, so 0 gives "[]" and 2 gives two objects with one
// comma between them.
std::string AccountsJSON(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + AccountJSON(i);
  return out + "]";
}

// Member order matters: the service is built from the PKI and the endpoints from the service, and
// the client, declared last, is destroyed first while its peer still exists.
struct ClientRig {
  tunneltest::TestPki pki;
  testsupport::HttpsServiceDouble service{pki};
  testsupport::ExitControlEndpoints control{service};
  std::shared_ptr<Client> client;

  ClientRig() {
    // The added "/" exercises the one path a base origin may have. The PKI's own CA file serves as
    // the trusted roots, so the service's certificate verifies.
    auto made = Client::New(service.base_url() + "/", "device-token", packetgateway::SocketDialer(),
                            testsupport::ReadFileText(pki.ca_file()));
    // EXPECT and not ASSERT, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(made.ok());
    client = *made;
  }
  Result<Registration> Register() { return client->Register(Context::Background(), "device-1", "runtime-1"); }
};

// Each refused row breaks one rule, so a failure points at that rule. The scheme is matched
// without regard to case, an IPv6 host needs its brackets, and the token limit is tested on both
// sides: 2048 bytes pass, 2049 do not.
TEST(ControlClient, NewChecksTheOriginAndTheToken) {
  auto dial = packetgateway::SocketDialer();
  struct Case {
    std::string base, token;
    bool ok;
  } cases[] = {
      {"HTTPS://control.example", "t", true},
      {"https://control.example:8443/", "t", true},
      {"https://[2001:db8::1]:443", "t", true},
      {"http://control.example", "t", false},
      {"https://control.example/api", "t", false},
      {"https://user@control.example", "t", false},
      {"https://control.example?x=1", "t", false},
      {"https://control.example#f", "t", false},
      {"https://", "t", false},
      {"https://control.example", "", false},
      {"https://control.example", std::string(2048, 't'), true},
      {"https://control.example", std::string(2049, 't'), false},
      {"https://control.example", "a\nb", false},
  };
  for (const Case& c : cases) {
    auto r = Client::New(c.base, c.token, dial, "");
    EXPECT_EQ(r.ok(), c.ok) << c.base;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(kErrProtocolInvalid));
    }
  }
  // nullptr becomes an empty std::function, which New has to refuse by itself as the origin and
  // token here are valid.
  EXPECT_FALSE(Client::New("https://control.example", "t", nullptr, "").ok());
}

// Walks one gateway's life in order on one client: register, sync, heartbeat, two polls, report,
// offline. The service double notes protocol violations on its side, and they are checked at the
// end.
TEST(ControlClient, RegistersSyncsPollsReportsAndGoesOfflineAsTheServiceExpects) {
  ClientRig rig;
  auto registration = rig.Register();
  ASSERT_TRUE(registration.ok()) << registration.error().message();
  EXPECT_EQ(registration->RuntimeID, "runtime-1");
  EXPECT_EQ(rig.control.runtime_id(), "runtime-1");
  rig.control.SetAccounts(AccountsJSON(2));
  auto accounts = rig.client->Sync(Context::Background(), *registration);
  ASSERT_TRUE(accounts.ok()) << accounts.error().message();
  EXPECT_EQ(accounts->size(), 2u);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the call
  // succeeded.
  EXPECT_FALSE(rig.client->Heartbeat(Context::Background(), *registration));
  // No command is queued yet, so the poll succeeds with an empty optional; having nothing to do is
  // not an error.
  auto none = rig.client->Next(Context::Background(), *registration);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The port travels under the key "Middle_Data_Port" and arrives in the command's DataPort.
  rig.control.QueueCommand(R"({"command":"SSTP_SESSION_OPEN","session_id":"sess-1","Middle_Data_Port":443})");
  auto command = rig.client->Next(Context::Background(), *registration);
  ASSERT_TRUE(command.ok() && command->has_value());
  EXPECT_EQ((*command)->SessionID, "sess-1");
  EXPECT_EQ((*command)->DataPort, 443);
  // Positional initialisation: BytesIn 10, BytesOut -5, PacketsIn 1, PacketsOut 2. The negative
  // count is deliberate, and the report below must carry it as 0.
  SessionReport report{"session_closed", true, "user-0", "10.8.0.2", 10, -5, 1, 2};
  EXPECT_FALSE(rig.client->Report(Context::Background(), "sess-1", report, *registration));
  EXPECT_FALSE(rig.client->Offline(Context::Background(), *registration));
  ASSERT_EQ(rig.control.reports().size(), 1u);
  // The text can be compared exactly because nlohmann::json keeps object keys sorted, so the order
  // does not follow the struct's fields.
  EXPECT_EQ(rig.control.reports()[0],
            R"({"assigned_ip":"10.8.0.2","authenticated":true,"bytes_in":10,"bytes_out":0,"packets_in":1,)"
            R"("packets_out":2,"reason":"session_closed","username":"user-0"})");
  EXPECT_EQ(rig.control.offline_count(), 1);
  // Indexing violations()[0] is harmless on success: gtest evaluates the streamed message only
  // when the check fails.
  EXPECT_TRUE(rig.control.violations().empty()) << rig.control.violations()[0];
  // Keep-alive: the exchanges shared a few connections.
  int connections = 0;
  // Connection numbers start at 0, so the highest one plus 1 is the count of connections used.
  for (const auto& r : rig.service.requests()) connections = std::max(connections, r.connection + 1);
  EXPECT_LE(connections, 2);
}

// Injects one bad reply at a time and checks that it maps to the right fixed error or to an
// HTTPError. The same registration serves the sync, poll and report cases.
TEST(ControlClient, FaultsOfTheServiceBecomeTheFixedErrors) {
  ClientRig rig;
  {
    rig.control.Fail("capabilities", HttpsReply::Json(404, "{}"));
    auto r = rig.Register();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrCapabilityRequired));
  }
  {
    rig.control.Fail("capabilities", HttpsReply::Json(405, "{}"));
    EXPECT_TRUE(rig.Register().error().Is(kErrCapabilityRequired));
  }
  // Succeeds after the two injected capability failures, which shows that an injected reply is
  // used up by one request and that the client keeps no failed state.
  auto registration = rig.Register();
  ASSERT_TRUE(registration.ok());
  // A Retry-After of 120 is passed on. 301 is above the 300 allowed for plain seconds and is no
  // HTTP date either, so it gives 0 and is not clamped to 300. The redirect has to surface as
  // status 301, not be followed.
  struct Case {
    const char* name;
    HttpsReply reply;
    int status;
    int64_t retry;
  } statuses[] = {
      {"503 with 120", [] {
         HttpsReply r = HttpsReply::Json(503, "{}");
         r.headers.emplace_back("Retry-After", "120");
         return r;
       }(), 503, 120},
      {"429 with 301", [] {
         HttpsReply r = HttpsReply::Json(429, "{}");
         r.headers.emplace_back("Retry-After", "301");
         return r;
       }(), 429, 0},
      {"redirect", [] {
         HttpsReply r = HttpsReply::Json(301, "");
         r.headers.emplace_back("Location", "https://elsewhere/");
         return r;
       }(), 301, 0},
  };
  for (const Case& c : statuses) {
    rig.control.Fail("sync", c.reply);
    auto r = rig.client->Sync(Context::Background(), *registration);
    ASSERT_FALSE(r.ok()) << c.name;
    const HTTPError* h = AsHTTPError(r.error());
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->RetryAfter.count(), c.retry) << c.name;
    EXPECT_EQ(r.error().message(), "control_http_" + std::to_string(c.status));
  }
  // Bodies: 524,288 bytes pass the size limit, one more does not.
  const std::string head = R"({"accounts":[],"pad":")";
  // The 2 stands for the closing quote and brace. With a head of 22 bytes the pad is 524288 - 22 -
  // 2 = 524264, which makes the body exactly kMaxReplyBody long.
  const size_t pad = kMaxReplyBody - head.size() - 2;
  rig.control.Fail("sync", HttpsReply::Json(200, head + std::string(pad, 'x') + "\"}"));
  EXPECT_TRUE(rig.client->Sync(Context::Background(), *registration).ok());
  rig.control.Fail("sync", HttpsReply::Json(200, head + std::string(pad + 1, 'x') + "\"}"));
  EXPECT_TRUE(rig.client->Sync(Context::Background(), *registration).error().Is(kErrProtocolInvalid));
  // 257 accounts stay far below the body limit, so it is the number of entries that is refused
  // here.
  rig.control.SetAccounts(AccountsJSON(257));
  EXPECT_TRUE(rig.client->Sync(Context::Background(), *registration).error().Is(kErrProtocolInvalid));
  // A 200 promises a command, so an empty body is malformed, unlike the 204 that means no command.
  rig.control.Fail("next", HttpsReply::Json(200, ""));
  EXPECT_TRUE(rig.client->Next(Context::Background(), *registration).error().Is(kErrProtocolInvalid));
  // A request body over 16,384 bytes never leaves.
  const size_t before = rig.service.requests().size();
  SessionReport big;
  // The reason alone is over the limit, whatever the other fields add.
  big.Reason = std::string(17000, 'r');
  EXPECT_TRUE(rig.client->Report(Context::Background(), "sess-1", big, *registration).Is(kErrProtocolInvalid));
  // An unchanged request count proves the refusal came before anything was sent.
  EXPECT_EQ(rig.service.requests().size(), before);
  // A registration the service disabled.
  rig.control.Fail("register", HttpsReply::Json(200, R"({"gateway_id":"g","device_id":"device-1","enabled":false,)"
                                                     R"("device_authenticated":true,"data_tls":true,"runtime_id":"r",)"
                                                     R"("runtime_protocol":1,"capabilities":["runtime_fencing_v1"]})"));
  EXPECT_TRUE(rig.Register().error().Is(kErrProtocolInvalid));
}

// The double sends hand-made chunk framing, so each row can damage a single byte or size. Damaged
// framing must give kErrTransportFailed, and a body over the limit kErrProtocolInvalid.
TEST(ControlClient, ChunkedRepliesAreCheckedToTheByte) {
  ClientRig rig;
  auto registration = rig.Register();
  ASSERT_TRUE(registration.ok());
  auto chunked = [](std::string wire) {
    HttpsReply r = HttpsReply::Json(200, std::move(wire));
    r.chunked = true;
    return r;
  };
  auto hex = [](size_t n) { return Sprintf("%x", static_cast<int64_t>(n)); };
  const std::string empty = R"({"accounts":[]})";
  const std::string head = R"({"accounts":[],"pad":")";
  const size_t pad = kMaxReplyBody - head.size() - 2;
  const std::string full = head + std::string(pad, 'x') + "\"}";
  // "two chunks" splits 15 bytes into 5 and 10, sizes "5" and "a". "limit exceeded" adds a space,
  // still valid JSON, so only the size can fail. "size near 2^64" follows 2 decoded bytes with
  // 2^64 - 2, a sum that would wrap to 0 and slip under a naive limit check. Fifteen f digits are
  // 2^60 - 1, which does not wrap and is simply too long.
  struct Case {
    const char* name;
    std::string wire;
    const Error* fails;  // nullptr: the sync succeeds
  } cases[] = {
      {"two chunks", "5\r\n" + empty.substr(0, 5) + "\r\n" + hex(empty.size() - 5) + "\r\n" + empty.substr(5) +
                         "\r\n0\r\n\r\n", nullptr},
      {"limit exactly hit", hex(full.size()) + "\r\n" + full + "\r\n0\r\n\r\n", nullptr},
      {"limit exceeded", hex(full.size() + 1) + "\r\n" + full + " \r\n0\r\n\r\n", &kErrProtocolInvalid},
      {"no CRLF after a chunk", hex(empty.size()) + "\r\n" + empty + "XX0\r\n\r\n", &kErrTransportFailed},
      {"size near 2^64", "2\r\n{}\r\nfffffffffffffffe\r\n0\r\n\r\n", &kErrTransportFailed},
      {"huge size after a chunk", "2\r\n{}\r\n" + std::string(15, 'f') + "\r\n0\r\n\r\n", &kErrProtocolInvalid},
  };
  for (const Case& c : cases) {
    rig.control.Fail("sync", chunked(c.wire));
    auto r = rig.client->Sync(Context::Background(), *registration);
    if (!c.fails) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().Is(*c.fails)) << c.name << ": " << r.error().message();
    }
  }
}

// The service's certificate comes from one PKI and the client trusts the other. New still
// succeeds, as the roots themselves are well formed; the mismatch shows only in the handshake of
// the first request.
TEST(ControlClient, AnUntrustedCertificateIsRejected) {
  tunneltest::TestPki pki, other;
  testsupport::HttpsServiceDouble service(pki);
  testsupport::ExitControlEndpoints control(service);
  auto client = Client::New(service.base_url(), "device-token", packetgateway::SocketDialer(),
                            testsupport::ReadFileText(other.ca_file()));
  ASSERT_TRUE(client.ok());
  auto r = (*client)->Register(Context::Background(), "device-1", "runtime-1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCertificateRejected)) << r.error().message();
}

// A service that answers the handshake in plain HTTP is refused like a bad certificate,
// told by OpenSSL's reason code, not by its text.
TEST(ControlClient, APeerThatSpeaksNoTlsIsRejected) {
  tunneltest::TestPki pki;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it back for
  // the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread plain([listener] {
    for (;;) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;  // the listener was shut down
      // Takes in the client's handshake bytes first: closing a socket with unread data can reset
      // the connection before the client has seen the reply.
      char buffer[2048];
      (void)::read(conn, buffer, sizeof buffer);
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(conn, reply, sizeof reply - 1);
      ::close(conn);
    }
  });
  auto client = Client::New("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "device-token",
                            packetgateway::SocketDialer(), testsupport::ReadFileText(pki.ca_file()));
  ASSERT_TRUE(client.ok());
  auto r = (*client)->Register(Context::Background(), "device-1", "runtime-1");
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown wakes the blocked accept, which ends the loop. The descriptor is closed only
  // after the join, so the thread cannot accept on a number that was reused.
  plain.join();
  ::close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCertificateRejected)) << r.error().message();
}

}  // namespace
}  // namespace velora::ternwick::controlapi
