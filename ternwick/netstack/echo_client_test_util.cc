/*
 * Streams seeded data through a kernel TCP socket and hashes both directions, so a caller can tell
 * whether the echo came back intact. A writer thread generates, hashes and sends while the calling
 * thread receives and hashes. The writer's half-close lets the peer finish, which ends the read
 * loop; results are looked at only after the join.
 */
#include "ternwick/netstack/echo_client_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "internal/runtime/format.h"

namespace velora::netstack::testing {
namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += Sprintf("%02x", unsigned(d[i]));
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Result<EchoResult> RunEchoClient(const testsupport::NetNs& ns, const std::string& target, uint16_t port,
                                 uint64_t bytes, uint16_t bind_port, uint32_t seed) {
  const bool v6 = target.find(':') != std::string::npos;
  int fd = -1;
  // A socket stays in the network namespace it was created in, so only this call has to run
  // inside; bind and connect below still act there.
  if (Error e = ns.RunInside([&] { fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); })) return e;
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  // The limit applies to each blocking call, not to the whole transfer.
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // Lets a fixed bind_port be bound again while an earlier connection from it is still in
  // TIME-WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage local{}, remote{};
  socklen_t len;
  if (v6) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    l->sin6_family = AF_INET6;
    l->sin6_port = htons(bind_port);
    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
    r->sin6_family = AF_INET6;
    r->sin6_port = htons(port);
    inet_pton(AF_INET6, target.c_str(), &r->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    l->sin_family = AF_INET;
    l->sin_port = htons(bind_port);
    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
    r->sin_family = AF_INET;
    r->sin_port = htons(port);
    inet_pton(AF_INET, target.c_str(), &r->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (bind_port && bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
    Error e = Errorf("bind: %s", std::strerror(errno));
    close(fd);
    return e;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), len) != 0) {
    Error e = Errorf("connect: %s", std::strerror(errno));
    close(fd);
    return e;
  }
  EchoResult res;
  std::string write_error;
  // Sending everything before reading could deadlock: once the echo fills the buffers both ways,
  // neither side can go on.
  std::thread writer([&] {
    Sha256 h;
    std::mt19937 rng(seed);
    std::vector<uint8_t> buf(65536);
    uint64_t left = bytes;
    while (left > 0) {
      size_t n = size_t(std::min<uint64_t>(left, buf.size()));
      for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng();
        // The last copy is shortened: with n = 6, the second draw fills only two bytes.
        std::memcpy(&buf[i], &v, std::min<size_t>(4, n - i));
      }
      h.Update(buf.data(), n);
      size_t off = 0;
      while (off < n) {
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would
        // kill the test process.
        ssize_t w = send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          write_error = std::strerror(errno);
          shutdown(fd, SHUT_WR);
          res.sent_sha256 = h.Hex();
          return;
        }
        off += size_t(w);
        res.sent += uint64_t(w);
      }
      left -= n;
    }
    shutdown(fd, SHUT_WR);
    res.sent_sha256 = h.Hex();
  });
  Sha256 h;
  std::vector<uint8_t> buf(65536);
  std::string read_error;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = std::strerror(errno);
      break;
    }
    // An echo that ends early also stops here without an error; the caller has to compare the
    // counts and digests.
    if (n == 0) break;
    h.Update(buf.data(), size_t(n));
    res.received += uint64_t(n);
  }
  res.received_sha256 = h.Hex();
  // The writer fills write_error and the sent fields without a lock and uses fd, so the join must
  // come before both the checks and the close.
  writer.join();
  close(fd);
  if (!write_error.empty()) return Errorf("send: %s", write_error);
  if (!read_error.empty()) return Errorf("recv: %s (after %d bytes)", read_error, res.received);
  return res;
}

}  // namespace velora::netstack::testing
