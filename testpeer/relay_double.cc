/*
 * Stands in for the relay between an exit and its client, ending TLS on both sides and copying the
 * plaintext across. One thread accepts exits, checks their preamble and queues them; another
 * accepts clients and gives each a worker, which takes the oldest queued exit and pumps both
 * directions. mu_ guards the status, the queue and the client hook, and cv_ announces changes to
 * workers and to waiting tests. Stop has to finish before the sockets and TLS contexts are
 * released, as the destructor does.
 */
#include "testpeer/relay_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/runtime/format.h"
#include "testpeer/tls_stream.h"
#include "ternwick/internal/control/command.h"
#include "testsupport/thread_cpu_account.h"

namespace velora::testpeer {
namespace {

using ternwick::sstp::Stream;

// The port is left at 0, so the kernel picks a free one, and getsockname reports it through
// `port`. The caller owns the returned descriptor.
Result<int> Listen(const std::string& address, int* port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return Errorf("invalid address %q", address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return Errorf("listen on %s: %s", address, std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Returns null when either file fails to load; otherwise the caller frees the context.
SSL_CTX* ServerContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool ReadExact(Stream& s, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(out + got, n - got));
    if (!r.ok()) return false;
    got += *r;
  }
  return true;
}

// The preamble's JSON, or nothing when the frame breaks its rules.
std::optional<nlohmann::json> ReadPreamble(Stream& s) {
  // Four magic bytes, two fixed bytes, then the length with its high byte first: 0x01 0x2C gives
  // 300.
  uint8_t head[8];
  if (!ReadExact(s, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "KTRW", 4) != 0 || head[4] != 0x01 || head[5] != 0x30) return std::nullopt;
  const size_t n = static_cast<size_t>(head[6]) << 8 | head[7];
  // Checked before allocating, so the buffer never exceeds 8192 bytes.
  if (n == 0 || n > 8192) return std::nullopt;
  std::string text(n, '\0');
  if (!ReadExact(s, reinterpret_cast<uint8_t*>(text.data()), n)) return std::nullopt;
  // ordered_json keeps the keys in the order sent, which the loop below compares by position;
  // plain json would sort them. A parse failure yields a discarded value, not an exception, and
  // that fails the object test.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  static const char* kKeys[] = {"session_id", "lease_id", "gateway_id", "device_id", "one_time_token"};
  // Exactly five members also keeps the index into kKeys within bounds.
  if (!j.is_object() || j.size() != 5) return std::nullopt;
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    if (it.key() != kKeys[i] || !it.value().is_string() || !ternwick::control::ValidID(it.value().get<std::string>())) {
      return std::nullopt;
    }
  }
  return nlohmann::json(j);
}

// Copies one direction. What has already arrived behind the first record is read too
// (while it fits), so a burst crosses in one write instead of one per record: the relay
// decrypts and encrypts every byte again in the exit's process and should cost it as
// little as it can.
void Pump(TlsServerStream& from, TlsServerStream& to) {
  constexpr size_t kRecord = 16 * 1024;
  std::vector<uint8_t> buf(128 * 1024);
  for (bool open = true; open;) {
    auto n = from.Read(buf);
    if (!n.ok()) break;
    size_t got = *n;
    // A TLS record carries at most 16 KB of plaintext, so another read starts only while a whole
    // record fits. After seven full records 16 KB of the 128 KB are left and an eighth is read;
    // then the buffer is full.
    while (buf.size() - got >= kRecord && from.MoreWaiting()) {
      auto more = from.Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
      if (!more.ok()) {
        // Ends the loop only after the write below, so bytes gathered before the failure still
        // cross.
        open = false;
        break;
      }
      got += *more;
    }
    if (ternwick::sstp::WriteAll(to, std::span<const uint8_t>(buf.data(), got))) break;
  }
  // Closing both streams also ends the pump running the other way.
  from.Close();
  to.Close();
}

}  // namespace

// Every early return destroys the half-built object, whose destructor releases what was opened so
// far. The threads start last because they use the sockets and contexts at once.
Result<std::unique_ptr<RelayDouble>> RelayDouble::Start(RelayDoubleOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<RelayDouble> r(new RelayDouble(std::move(options)));
  r->exit_ctx_ = ServerContext(r->options_.exit_cert_file, r->options_.exit_key_file);
  r->client_ctx_ = ServerContext(r->options_.client_cert_file, r->options_.client_key_file);
  if (!r->exit_ctx_ || !r->client_ctx_) return Error::New("cannot load the relay's certificates");
  FILE* f = std::fopen(r->options_.client_cert_file.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!cert) return Error::New("no client-side certificate");
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), r->client_sha256_.data(), &len);
  X509_free(cert);
  auto exitFd = Listen(r->options_.exit_address, &r->exit_port_);
  if (!exitFd.ok()) return exitFd.error();
  r->exit_fd_ = *exitFd;
  auto clientFd = Listen(r->options_.client_address, &r->client_port_);
  if (!clientFd.ok()) return clientFd.error();
  r->client_fd_ = *clientFd;
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins the threads before the object goes.
  r->exit_thread_ = std::thread([p = r.get()] { p->AcceptExits(); });
  r->client_thread_ = std::thread([p = r.get()] { p->AcceptClients(); });
  return r;
}

RelayDouble::~RelayDouble() {
  Stop();
  if (exit_fd_ >= 0) ::close(exit_fd_);
  if (client_fd_ >= 0) ::close(client_fd_);
  if (exit_ctx_) SSL_CTX_free(exit_ctx_);
  if (client_ctx_) SSL_CTX_free(client_ctx_);
}

std::string RelayDouble::client_certificate_hex() const {
  std::string out;
  for (uint8_t b : client_sha256_) out += Sprintf("%02x", b);
  return out;
}

void RelayDouble::OnClient(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_client_ = std::move(fn);
}

// Only the first call does the work; a later one returns at once. Shutting down the listeners
// wakes the blocked accepts, while their descriptors stay open until the destructor, after the
// threads are joined.
void RelayDouble::Stop() {
  if (stopping_.exchange(true)) return;
  if (exit_fd_ >= 0) ::shutdown(exit_fd_, SHUT_RDWR);
  if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : live_) std::static_pointer_cast<TlsServerStream>(s)->Close();
    for (auto& s : exits_) std::static_pointer_cast<TlsServerStream>(s)->Close();
  }
  cv_.notify_all();
  if (exit_thread_.joinable()) exit_thread_.join();
  if (client_thread_.joinable()) client_thread_.join();
  // Joined after the client thread, the only one that adds workers, so the list can no longer
  // change and needs no lock.
  for (Worker& w : workers_) w.thread.join();
}

// Called before each new worker so finished threads do not pile up. The flag is set as a worker
// ends, so the join is brief.
void RelayDouble::JoinEndedWorkers() {
  std::erase_if(workers_, [](Worker& w) {
    if (!*w.ended) return false;
    w.thread.join();
    return true;
  });
}

void RelayDouble::AcceptExits() {
  testsupport::ThreadCpuAccount::Member counted(testsupport::DoublesCpu());
  while (!stopping_) {
    const int fd = ::accept4(exit_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (stopping_) {
      ::close(fd);
      break;
    }
    auto stream = TlsServerStream::Accept(exit_ctx_, fd);
    if (!stream.ok()) {
      Update([](RelayStatus& s) { s.rejected++; });
      continue;
    }
    std::shared_ptr<TlsServerStream> exit(std::move(*stream));
    (void)exit->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // The ten-second deadline stops a silent exit from holding up this thread, which serves exits
    // one by one. It is lifted afterwards because a session may idle for longer.
    auto preamble = ReadPreamble(*exit);
    (void)exit->SetDeadline(std::nullopt);
    if (!preamble) {
      exit->Close();
      Update([](RelayStatus& s) { s.rejected++; });
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_.preambles++;
      status_.session_id = (*preamble)["session_id"].get<std::string>();
      status_.one_time_token = (*preamble)["one_time_token"].get<std::string>();
      exits_.push_back(exit);
    }
    cv_.notify_all();
  }
}

void RelayDouble::AcceptClients() {
  testsupport::ThreadCpuAccount::Member counted(testsupport::DoublesCpu());
  while (!stopping_) {
    const int fd = ::accept4(client_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (stopping_) {
      ::close(fd);
      break;
    }
    auto stream = TlsServerStream::Accept(client_ctx_, fd);
    if (!stream.ok()) continue;
    std::shared_ptr<TlsServerStream> client(std::move(*stream));
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_.clients++;
      // Copied under the lock but called after it is released, so the hook may itself call
      // status() or WaitFor.
      hook = on_client_;
    }
    cv_.notify_all();
    if (hook) hook();
    JoinEndedWorkers();
    Worker worker;
    worker.thread = std::thread([this, client, ended = worker.ended] {
      // Declared first in the worker, so its destructor sets the flag on the early return as well
      // as at the normal end.
      struct MarkEnded {
        std::atomic<bool>& ended;
        ~MarkEnded() { ended = true; }
      } mark{*ended};
      testsupport::ThreadCpuAccount::Member counted(testsupport::DoublesCpu());
      std::shared_ptr<TlsServerStream> exit;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The client may arrive before its exit; it waits up to exit_wait, then is closed without
        // a splice.
        cv_.wait_for(lock, options_.exit_wait, [&] { return !exits_.empty() || stopping_; });
        if (exits_.empty() || stopping_) {
          client->Close();
          return;
        }
        exit = std::static_pointer_cast<TlsServerStream>(exits_.front());
        exits_.erase(exits_.begin());
        live_ = {client, exit};
        status_.spliced++;
      }
      cv_.notify_all();
      std::thread back([&] {
        testsupport::ThreadCpuAccount::Member counted(testsupport::DoublesCpu());
        Pump(*exit, *client);
      });
      Pump(*client, *exit);
      // The second thread refers to this worker's local streams, so it must be joined before they
      // go out of scope.
      back.join();
      Update([](RelayStatus& s) { s.ended++; });
    });
    workers_.push_back(std::move(worker));
  }
}

void RelayDouble::Update(const std::function<void(RelayStatus&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(status_);
  }
  cv_.notify_all();
}

RelayStatus RelayDouble::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// The predicate runs with mu_ held, so it must use the status it is given; calling status() from
// it would deadlock. On timeout the result is the predicate's final value.
bool RelayDouble::WaitFor(const std::function<bool(const RelayStatus&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(status_); });
}

}  // namespace velora::testpeer
