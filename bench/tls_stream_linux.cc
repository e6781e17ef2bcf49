// tls_stream: a plain TLS stream for the tunnel benchmark, the yardstick the tunnel rides on.
//
//   tls_stream server ADDRESS PORT CERT KEY   accepts one connection, reads until the
//                                              client closes, prints the bytes received
//   tls_stream client ADDRESS PORT CA SECONDS  writes 64 KiB blocks for SECONDS, closes and
//                                              waits for the server's close, prints
//                                              "bytes seconds cipher"
//   tls_stream echo-server ADDRESS PORT CERT KEY  accepts one connection and writes back
//                                              whatever it reads until the client closes
//   tls_stream echo ADDRESS PORT CA COUNT      COUNT round trips of a 64-byte message, one
//                                              every 10 ms as ping sends them, prints each
//                                              round trip in milliseconds on its own line
//
// Both ends use OpenSSL with its default settings, as the client and the test peer do, so
// the cipher suite is the one the tunnel negotiates. The client's time runs until the server
// has read everything and answered the close, so the figure counts only delivered bytes.
// One thread per end, blocking sockets: what is measured is the TLS stream, not this tool.
// The echo's round trip is the floor of any relay in user space between the same two
// namespaces: one wake-up of a sleeping thread at each end, as a ping through the tunnel
// has at each of its relay hops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kEchoMessage = 64;
constexpr auto kEchoInterval = std::chrono::milliseconds(10);

// A failed TLS step: OpenSSL's error queue says why.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tls_stream: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A failed system call: errno says why.
[[noreturn]] void FailSys(const std::string& what) {
  std::fprintf(stderr, "tls_stream: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in Address(const char* address, const char* port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) Fail(std::string("not an IPv4 address: ") + address);
  return addr;
}

// Accepts one TLS connection on ADDRESS:PORT with CERT and KEY (prints "listening" once
// the socket listens).
SSL* Accept(const char* address, const char* port, const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    Fail("cannot load the certificate and key");
  }
  const sockaddr_in addr = Address(address, port);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0) {
    FailSys("listen");
  }
  std::printf("listening\n");
  std::fflush(stdout);
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) FailSys("accept");
  ::close(listener);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) Fail("TLS handshake");
  return ssl;
}

// Small messages leave at once, as the tunnel's do.
void NoDelay(SSL* ssl) {
  const int one = 1;
  ::setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Ends an accepted connection: the close alert, then the socket.
void Finish(SSL* ssl) {
  const int fd = SSL_get_fd(ssl);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

int Server(const char* address, const char* port, const char* cert, const char* key) {
  SSL* ssl = Accept(address, port, cert, key);
  std::vector<char> buffer(kBlock);
  unsigned long long total = 0;
  for (;;) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) break;  // the client's close (or a broken stream: the total says how far it got)
    total += static_cast<unsigned long long>(n);
  }
  Finish(ssl);
  std::printf("%llu\n", total);
  return 0;
}

int EchoServer(const char* address, const char* port, const char* cert, const char* key) {
  SSL* ssl = Accept(address, port, cert, key);
  NoDelay(ssl);
  std::vector<char> buffer(kBlock);
  for (;;) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    if (SSL_write(ssl, buffer.data(), n) <= 0) break;
  }
  Finish(ssl);
  return 0;
}

// A verified TLS connection to ADDRESS:PORT whose certificate CA vouches for.
SSL* Connect(const char* address, const char* port, const char* ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) Fail("cannot load the CA certificate");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const sockaddr_in addr = Address(address, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) FailSys("connect");
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address);
  if (SSL_connect(ssl) != 1) Fail("TLS handshake");
  return ssl;
}

int Client(const char* address, const char* port, const char* ca, const char* seconds_text) {
  SSL* ssl = Connect(address, port, ca);

  using Clock = std::chrono::steady_clock;
  const std::vector<char> block(kBlock);
  unsigned long long total = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(seconds_text)));
  while (Clock::now() < end) {
    if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) Fail("write");
    total += kBlock;
  }
  // Our close, then the server's answer to it: every byte written has been read by then.
  SSL_shutdown(ssl);
  char drain[256];
  while (SSL_read(ssl, drain, sizeof(drain)) > 0) {
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%llu %.3f %s\n", total, elapsed, SSL_get_cipher_name(ssl));
  const int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  ::close(fd);
  return 0;
}

int Echo(const char* address, const char* port, const char* ca, const char* count_text) {
  SSL* ssl = Connect(address, port, ca);
  NoDelay(ssl);
  using Clock = std::chrono::steady_clock;
  const std::vector<char> message(kEchoMessage, 'e');
  std::vector<char> reply(kEchoMessage);
  for (int i = std::atoi(count_text); i > 0; --i) {
    std::this_thread::sleep_for(kEchoInterval);  // both ends idle in between, as with ping
    const Clock::time_point start = Clock::now();
    if (SSL_write(ssl, message.data(), static_cast<int>(message.size())) <= 0) Fail("write");
    for (size_t got = 0; got < reply.size();) {
      const int n = SSL_read(ssl, reply.data() + got, static_cast<int>(reply.size() - got));
      if (n <= 0) Fail("read");
      got += static_cast<size_t>(n);
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Finish(ssl);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 6) return Server(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "client" && argc == 6) return Client(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "echo-server" && argc == 6) return EchoServer(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "echo" && argc == 6) return Echo(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: tls_stream server ADDRESS PORT CERT KEY\n"
               "       tls_stream client ADDRESS PORT CA SECONDS\n"
               "       tls_stream echo-server ADDRESS PORT CERT KEY\n"
               "       tls_stream echo ADDRESS PORT CA COUNT\n");
  return 2;
}
