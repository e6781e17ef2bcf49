// A real third-party SSTP client (Debian's sstpc) against the server wire: a loopback
// TLS listener with a certificate made here, whose accepted stream goes through
// SwitchWithIPv6 and Read. sstpc's HTTP request must be accepted, its
// Call-Connect-Request must parse with the Encapsulated Protocol ID for PPP, and our
// Call-Connect-Ack must reach it. sstpc then starts pppd, which stops at once because
// this kernel has no PPP driver; the session ends there, and the test says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ternwick/internal/sstp/errors.h"
#include "ternwick/internal/sstp/http_switch.h"
#include "ternwick/internal/sstp/packet.h"
#include "testsupport/sstpc.h"

extern char** environ;

namespace velora::ternwick::sstp {
namespace {

using namespace std::chrono_literals;

using testsupport::FindSstpc;

// A self-signed certificate for 127.0.0.1 and its key, made for this test.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  bool Make() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    if (!san) return false;
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    return X509_sign(cert, key, EVP_sha256()) > 0;
  }
  bool WritePem(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    fclose(f);
    return ok;
  }
};

// The server side of an accepted TLS connection as a Stream.
class TlsServerStream : public Stream {
 public:
  TlsServerStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsServerStream() override {
    SSL_free(ssl_);
    close(fd_);
  }
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = 0;
    if (SSL_read_ex(ssl_, out.data(), out.size(), &n) == 1) return n;
    int err = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return kErrEndOfStream;
    return Error::New("tls read failed: SSL error " + std::to_string(err));
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) return n;
    ERR_clear_error();
    return Error::New("tls write failed");
  }
  Error SetDeadline(std::optional<TimePoint> deadline) override {
    timeval tv{};
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
      if (left < 1ms) left = 1ms;
      tv.tv_sec = left.count() / 1000000;
      tv.tv_usec = left.count() % 1000000;
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
      return Error::New("set socket deadline");
    }
    return Error();
  }
  void Close() override { shutdown(fd_, SHUT_RDWR); }

 private:
  SSL* ssl_;
  int fd_;
};

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// One sstpc process with its combined log on a pipe.
class SstpcProcess {
 public:
  bool Start(const char* sstpc, const std::string& ca_file, int port) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {sstpc, "--log-stderr", "--log-level", "4", "--cert-warn", "--ca-cert", ca_file,
                                     "--user", "alice", "--password", "interop-test", url};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, sstpc, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    log_fd_ = fds[0];
    return rc == 0;
  }
  // Collects the log until sstpc (and the pppd it started) closed it, or the deadline.
  std::string CollectLog(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (log_fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !WaitReadable(log_fd_, left)) break;
      ssize_t n = read(log_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      log_.append(buf, static_cast<size_t>(n));
    }
    return log_;
  }
  ~SstpcProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);  // only our own child, by its id
      waitpid(pid_, nullptr, 0);
    }
    if (log_fd_ >= 0) close(log_fd_);
  }

 private:
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::string log_;
};

struct AttemptResult {
  bool request_seen = false;  // sstpc got as far as its Call-Connect-Request
  std::string log;
};

TEST(SstpcInteropTest, RealClientReachesTheCallConnectAck) {
  const char* sstpc = FindSstpc();
  if (!sstpc) GTEST_SKIP() << "sstpc (package sstp-client) is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "sstpc needs root for its privilege separation";
  signal(SIGPIPE, SIG_IGN);  // a write to a client that just left must fail, not end the test

  TestCertificate certificate;
  ASSERT_TRUE(certificate.Make());
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("velora-sstpc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() { std::filesystem::remove_all(p); }
  } remove_dir{dir};
  std::string ca_file = (dir / "ca.pem").string();
  ASSERT_TRUE(certificate.WritePem(ca_file));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  struct FreeCtx {
    SSL_CTX* c;
    ~FreeCtx() { SSL_CTX_free(c); }
  } free_ctx{ctx};
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, certificate.cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, certificate.key), 1);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);  // a client that just closes ends the stream

  // sstpc sometimes quits right after its request ("The event loop terminated
  // unsuccessfully", now and then several times in a row): up to 15 attempts, each
  // with a fresh listener and process; a failed one costs a few tens of milliseconds.
  AttemptResult result;
  int attempts = 0;
  for (; attempts < 15 && !result.request_seen; ++attempts) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    SstpcProcess client;
    ASSERT_TRUE(client.Start(sstpc, ca_file, ntohs(addr.sin_port)));
    if (!WaitReadable(listener, 15s)) {
      close(listener);
      result.log = client.CollectLog(2s);
      continue;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    TlsServerStream stream(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      result.log = client.CollectLog(2s);
      continue;
    }

    Result<SwitchResult> sw = SwitchWithIPv6(Context::WithTimeout(Context::Background(), 15s), stream, true);
    if (!sw.ok()) {
      result.log = client.CollectLog(2s);
      ASSERT_FALSE(sw.error().Is(kErrHttpDuplexInvalid)) << "sstpc's request was refused:\n" << result.log;
      continue;  // sstpc quit around its request, before our reply got through
    }
    EXPECT_FALSE(sw->ipv6);  // sstpc does not ask for IPv6

    Result<Frame> request = Read(*sw->reader);
    if (!request.ok()) {
      result.log = client.CollectLog(2s);
      ASSERT_FALSE(request.error().Is(kErrSstpFrameInvalid)) << result.log;
      continue;  // sstpc quit right after its HTTP request
    }
    result.request_seen = true;
    EXPECT_TRUE(IsAcceptableCallConnectRequest(*request));
    ASSERT_EQ(request->Attributes.size(), 1u);
    EXPECT_EQ(request->Attributes[0].ID, kEncapsulatedProtocolID);

    std::array<uint8_t, kNonceSize> nonce{};
    ASSERT_EQ(RAND_bytes(nonce.data(), nonce.size()), 1);
    Result<std::vector<uint8_t>> ack = CallConnectAck(nonce);
    ASSERT_TRUE(ack.ok());
    ASSERT_TRUE(WriteAll(stream, *ack).ok());

    // Whatever sstpc sends until it ends (pppd cannot run here) must still be well formed.
    for (;;) {
      Result<Frame> next = Read(*sw->reader);
      if (!next.ok()) {
        EXPECT_FALSE(next.error().Is(kErrSstpFrameInvalid));
        break;
      }
    }
    result.log = client.CollectLog(15s);
  }

  ASSERT_TRUE(result.request_seen) << "sstpc never sent its Call-Connect-Request:\n" << result.log;
  std::cout << "[ note ] attempts: " << attempts << "\n";
  EXPECT_NE(result.log.find("CONNECT ACK"), std::string::npos) << result.log;
  if (result.log.find("PPPd terminated") != std::string::npos) {
    std::cout << "[ note ] sstpc received the Call-Connect-Ack and started pppd; pppd stopped at once "
                 "(no PPP driver in this kernel), so the exchange ends at the SSTP call.\n";
  } else {
    std::cout << "[ note ] sstpc received the Call-Connect-Ack; its log:\n" << result.log;
  }
}

}  // namespace
}  // namespace velora::ternwick::sstp
