/*
 * Runs a throwaway unbound server for a test: it makes a CA and server certificate with the
 * openssl program, picks ports, writes the configuration, spawns the process and polls it over UDP
 * until it replies. The order matters, because the configuration names the key files and ports and
 * the server reads it at start. The UnboundPeer object takes over the folder and the process as
 * soon as each exists, so a failed Start is cleaned up by the same destructor as a finished test.
 */
#include "internal/dnspolicy/dns_peers_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/dnspolicy/dns_messages_test_util.h"
#include "internal/runtime/format.h"
#include "testsupport/netns.h"

extern char** environ;

namespace velora::dnspolicy::testing {
namespace {

// A port free for both TCP and UDP on 127.0.0.1 at the time of asking.
int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free TCP port and getsockname writes it back into
    // sa.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len);
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The TCP socket is still open here, so the UDP bind tries the very number that TCP has just
    // obtained.
    const bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(u);
    ::close(t);
    if (udpFree) return ntohs(sa.sin_port);
  }
  return 0;
}

// On failure the command's output is appended to the wrapped error, so the test log can show what
// openssl printed.
Error Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (Error err = testsupport::RunCommand(argv, &output)) return Errorf("%w: %s", err, output);
  return {};
}

// A UDP query for `name` answered by the server at 127.0.0.1:port within `wait`.
bool Answers(int port, const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Limits each probe to 200 ms; without it recv would block for good when nobody replies.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const auto q = Query(0x1234, name);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  uint8_t buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A whole DNS header is proof enough that the server is up. The response code is not looked at,
  // so a "no such name" reply counts too.
  return n >= 12;
}

}  // namespace

Result<std::unique_ptr<UnboundPeer>> UnboundPeer::Start(const std::vector<std::string>& localData) {
  // std::make_unique cannot reach the private constructor.
  std::unique_ptr<UnboundPeer> peer(new UnboundPeer());
  char tmpl[] = "/tmp/velora-unbound-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::New("mkdtemp failed");
  // Set only once the folder exists, because the destructor deletes whatever dir_ names and skips
  // an empty one.
  peer->dir_ = tmpl;
  const std::string d = peer->dir_;
  peer->caFile_ = d + "/ca.pem";
  {
    // The enclosing block closes the stream, so the text is on disk before openssl reads it.
    std::ofstream ext(d + "/san.ext");
    ext << "subjectAltName=DNS:dns.test,DNS:localhost,IP:127.0.0.1\n";
  }
  // Each command needs the files of the ones before: the self-signed CA, then the server's key and
  // request, then the CA's signature on that request. The alternative names are given at signing.
  // -nodes leaves the keys without a passphrase, so nothing prompts.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
            "-out", peer->caFile_, "-days", "2", "-subj", "/CN=Velora Test CA"},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/server.key",
            "-out", d + "/server.csr", "-subj", "/CN=dns.test"},
           {"x509", "-req", "-in", d + "/server.csr", "-CA", peer->caFile_, "-CAkey", d + "/ca.key",
            "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/san.ext"}}) {
    if (Error err = Openssl(args)) return err;
  }
  peer->plainPort_ = FreePort();
  peer->tlsPort_ = FreePort();
  peer->httpsPort_ = FreePort();
  {
    // unbound chooses the protocol of an interface by its port: the one equal to tls-port speaks
    // DNS over TLS, the one equal to https-port DNS over HTTPS, and the remaining one plain DNS.
    std::ofstream conf(d + "/unbound.conf");
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << peer->plainPort_ << "\n"
         << "  interface: 127.0.0.1@" << peer->tlsPort_ << "\n"
         << "  interface: 127.0.0.1@" << peer->httpsPort_ << "\n"
         << "  port: " << peer->plainPort_ << "\n"
         << "  tls-port: " << peer->tlsPort_ << "\n"
         << "  https-port: " << peer->httpsPort_ << "\n"
         << "  http-endpoint: \"/dns-query\"\n"
         << "  tls-service-key: \"" << d << "/server.key\"\n"
         << "  tls-service-pem: \"" << d << "/server.pem\"\n"
         << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << d << "\"\n"
         << "  pidfile: \"" << d << "/unbound.pid\"\n"
         << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
         << "  do-ip6: no\n  num-threads: 1\n  so-reuseport: no\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         << "  module-config: \"iterator\"\n"
         << "  local-zone: \".\" static\n";  // nothing is ever asked outside
    // The entry is put between double quotes, so it must not contain one itself.
    for (const std::string& line : localData) conf << "  local-data: \"" << line << "\"\n";
    conf << "remote-control:\n  control-enable: no\n";
  }
  const std::string confPath = d + "/unbound.conf";
  // -d keeps the server in the foreground, so the spawned pid is the one to signal and wait for
  // later.
  std::vector<std::string> args = {kUnboundProgram, "-d", "-p", "-c", confPath};
  // Holds pointers into the strings of args, which must stay alive and unchanged until the spawn;
  // the list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kUnboundProgram, nullptr, nullptr, argv.data(), environ) != 0) {
    return Error::New("cannot start unbound");
  }
  peer->pid_ = pid;
  // The receive timeout in Answers paces this loop: 50 probes of 200 ms make the 10 s of the final
  // error.
  for (int i = 0; i < 50; ++i) {
    if (Answers(peer->plainPort_, "ready.velora.test")) return peer;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the process, so the destructor must not signal a pid that the
      // system may have given to another one.
      peer->pid_ = -1;
      return Errorf("unbound exited with status %d", status);
    }
  }
  return Error::New("unbound did not answer within 10 s");
}

// Waits for the server to exit before deleting the folder it works in. The error_code overload
// keeps a failed removal from throwing out of the destructor.
UnboundPeer::~UnboundPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace velora::dnspolicy::testing
