// The relay double over loopback: remote clients that never get an exit leave nothing
// behind (each client's worker thread is joined once it ends, not when the double stops).
#include "testpeer/relay_double.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testpeer/test_certificate.h"
#include "testsupport/temp_dir.h"

namespace velora::testpeer {
namespace {

// The process's mapped memory in KiB: an exited thread that nobody joined keeps its stack.
long MappedKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// One remote client: TLS to the client port, then wait until the relay closes.
void ClientWithoutExit(SSL_CTX* ctx, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1);
  char byte;
  EXPECT_LE(SSL_read(ssl, &byte, 1), 0);  // closed: no exit came
  SSL_free(ssl);
  ::close(fd);
}

TEST(RelayDouble, EndedClientWorkersAreJoinedAsTheyEnd) {
  // A worker that starts before the one before it has exited takes a malloc arena of its
  // own (64 MiB of address space): on a busy machine that alone outgrows the bound. One
  // arena for the process leaves the thread stacks as the only growth to see. (A
  // sanitizer's allocator has no arenas and ignores this.)
  (void)mallopt(M_ARENA_MAX, 1);
  testsupport::TempDir dir;
  ASSERT_FALSE(WriteSelfSignedCertificate("127.0.0.1", dir / "exit.pem", dir / "exit.key"));
  ASSERT_FALSE(WriteSelfSignedCertificate("127.0.0.1", dir / "client.pem", dir / "client.key"));
  RelayDoubleOptions o;
  o.exit_cert_file = dir / "exit.pem";
  o.exit_key_file = dir / "exit.key";
  o.client_cert_file = dir / "client.pem";
  o.client_key_file = dir / "client.key";
  o.exit_wait = std::chrono::milliseconds(1);
  auto relay = RelayDouble::Start(o);
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  ClientWithoutExit(ctx, (*relay)->client_port());  // warm-up: the first stacks stay cached
  const long before = MappedKiB();
  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) ClientWithoutExit(ctx, (*relay)->client_port());
  const long grown = MappedKiB() - before;
  // Every worker stack kept would add 8 MiB each (320 MiB); joined ones are reused.
  EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
  EXPECT_EQ((*relay)->status().clients, kClients + 1);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace velora::testpeer
