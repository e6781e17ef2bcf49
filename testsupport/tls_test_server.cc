/*
 * Issues a throwaway set of certificates and runs a TLS server that plays a test's script on every
 * connection whose handshake succeeds. One thread accepts connections and gives each its own
 * worker, which does the handshake, runs the script on a ServerConn and records what happened.
 * Waits for input are cut into short slices so that they notice the stop flag. The mutex guards
 * the records, descriptors and worker list, and the destructor joins all threads before it closes
 * any descriptor.
 */
#include "testsupport/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "internal/runtime/format.h"
#include "testsupport/thread_cpu_account.h"

namespace velora::tunneltest {
namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code the issuer and subject certificates, for values that are
  // derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  // Appends a copy (-1 means at the end), so the local extension is freed afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
              const char* san) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and is signed with its own key below,
  // which makes it the root.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    if (san) AddExt(cert, signer, NID_subject_alt_name, san);
  }
  // Comes last because the signature covers all fields and extensions; a later change would
  // invalidate it.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("open " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& extra_server_ips) {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "Velora Test CA", nullptr, nullptr, 1, true, nullptr);
  EVP_PKEY* server_key = NewKey();
  std::string names = "DNS:localhost,DNS:enroll.velora.test,IP:127.0.0.1";
  for (const std::string& ip : extra_server_ips) names += ",IP:" + ip;
  X509* server = NewCert(server_key, "localhost", ca, ca_key, 2, false, names.c_str());
  EVP_PKEY* client_key = NewKey();
  X509* client = NewCert(client_key, "client", ca, ca_key, 3, false, nullptr);
  WritePem(ca_file(), ca, nullptr);
  WritePem(server_cert_file(), server, nullptr);
  WritePem(server_key_file(), nullptr, server_key);
  WritePem(client_cert_file(), client, nullptr);
  WritePem(client_key_file(), nullptr, client_key);
  unsigned int len = 0;
  // Hashes the DER form of the server certificate, so the result is its SHA-256 fingerprint.
  X509_digest(server, EVP_sha256(), server_sha256_.data(), &len);
  X509_free(ca);
  X509_free(server);
  X509_free(client);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(client_key);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += Sprintf("%02x", b);
  return out;
}

// --- ServerConn -----------------------------------------------------------------------------

bool WaitTlsInput(SSL* ssl, int fd, const std::function<bool()>& stop) {
  // Asks OpenSSL first: bytes it has already taken from the socket no longer make the socket
  // readable, and waiting there could hang. True means some input exists, not a whole record, so
  // the next read may still block.
  while (SSL_has_pending(ssl) == 0 && !testsupport::WaitReadable(fd, std::chrono::milliseconds(20))) {
    if (stop()) return false;
  }
  return true;
}

bool ServerConn::WaitInput() {
  return WaitTlsInput(ssl_, fd_, [this] { return stopping_->load(); });
}

bool ServerConn::ReadExact(size_t n, std::vector<uint8_t>* out) {
  // On failure the buffer keeps its full size, with zeros after the bytes that did arrive. For n =
  // 0 the call succeeds without reading.
  out->assign(n, 0);
  size_t done = 0;
  while (done < n) {
    if (!WaitInput()) return false;
    const int rc = SSL_read(ssl_, out->data() + done, static_cast<int>(n - done));
    if (rc <= 0) return false;
    done += static_cast<size_t>(rc);
  }
  return true;
}

// Counts only decrypted bytes of the current record that are still unread, not data waiting in the
// socket.
size_t ServerConn::PendingInRecord() { return static_cast<size_t>(SSL_pending(ssl_)); }

bool ServerConn::ReadRequestHead(std::string* head) {
  head->clear();
  char c = 0;
  while (head->size() < 65536) {
    // One byte at a time, so nothing after the blank line is consumed and a following ReadPacket
    // starts exactly at the first packet.
    if (!WaitInput() || SSL_read(ssl_, &c, 1) != 1) return false;
    head->push_back(c);
    if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

bool ServerConn::Write(const std::vector<uint8_t>& bytes) {
  // An empty write succeeds without calling SSL_write, whose behaviour for zero bytes is
  // undefined. Partial writes are not enabled on the context, so success means that everything was
  // written.
  return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool ServerConn::WriteText(const std::string& text) { return Write(std::vector<uint8_t>(text.begin(), text.end())); }

bool ServerConn::ReadPacket(ServerPacket* packet) {
  std::vector<uint8_t> header;
  if (!ReadExact(4, &header)) return false;
  // The big-endian length includes the 4 header bytes: 0x00 0x0E means 14, so 10 more are read. A
  // length below 4 is refused, as length - 4 would wrap around.
  const size_t length = (size_t{header[2]} << 8) | header[3];
  if (header[0] != 0x10 || length < 4) return false;
  std::vector<uint8_t> rest;
  if (!ReadExact(length - 4, &rest)) return false;
  packet->control = header[1] == 0x01;
  packet->raw.assign(length, 0);
  std::copy(header.begin(), header.end(), packet->raw.begin());
  std::copy(rest.begin(), rest.end(), packet->raw.begin() + 4);
  // Control packets carry their type in the first two body bytes. Data packets, and control
  // packets too short to hold one, get 0.
  packet->type = packet->control && rest.size() >= 2 ? static_cast<uint16_t>((rest[0] << 8) | rest[1]) : 0;
  return true;
}

std::string ServerConn::ExportRouteBinding() {
  std::vector<uint8_t> out(32);
  const std::string label = "EXPORTER-sstp-route-sync-v1";
  // Both ends of one TLS connection derive the same 32 bytes from the same label, so the 64 hex
  // digits can be compared with the client's value. The empty string reports failure.
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) != 1) {
    return "";
  }
  return Hex(out);
}

// The descriptor stays in the server's fds_ list, and the server's destructor closes it.
void ServerConn::Close() { testsupport::ShutdownConnection(fd_); }

// Sends the TLS close notice without waiting for the peer's, so reading can go on.
void ServerConn::CloseWrite() { SSL_shutdown(ssl_); }

// --- ScriptedSstpServer ----------------------------------------------------------------------------

ScriptedSstpServer::ScriptedSstpServer(const TestPki& pki, Script script)
    : script_(std::move(script)), listener_(testsupport::LoopbackSocket::Listen()) {
  if (!listener_.valid()) throw std::runtime_error("listen");
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert_file().c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key_file().c_str(), SSL_FILETYPE_PEM);
  // Started last, because the loop and its workers use the context and the listener.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedSstpServer::~ScriptedSstpServer() {
  Stop();
  // Once the acceptor has ended, no worker or descriptor can be added, so the lists below are
  // final.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock but joined without it: workers lock mu_ in Record and would
    // deadlock against a joining thread that held it.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // Closed only now, so the system cannot reuse a number that a worker is still using.
  for (int fd : fds_) testsupport::CloseConnection(fd);
  SSL_CTX_free(ctx_);
}

void ScriptedSstpServer::Stop() {
  // Set before the shutdowns, so a worker woken by one already sees the flag.
  stopping_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) testsupport::ShutdownConnection(fd);
}

// Waits for connections in short slices: a blocked accept cannot be woken the same way
// on both platforms.
void ScriptedSstpServer::AcceptLoop() {
  // Membership belongs to one thread, so the acceptor and each worker join the account separately.
  testsupport::ThreadCpuAccount::Member counted(testsupport::DoublesCpu());
  while (!stopping_) {
    if (!testsupport::WaitReadable(listener_.fd(), std::chrono::milliseconds(20))) continue;
    const int fd = testsupport::AcceptConnection(listener_.fd());
    if (fd < 0) continue;
    if (stopping_) {
      testsupport::CloseConnection(fd);
      return;
    }
    testsupport::SetIoTimeout(fd, std::chrono::seconds(10));
    // Connections are numbered from 0 in the order they are accepted, and the script can act
    // differently by that number.
    const int index = accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd, index] {
      testsupport::ThreadCpuAccount::Member counted(testsupport::DoublesCpu());
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // SSL_accept blocks, so the first client bytes are awaited in a way that notices a stop. A
      // stop during this wait is recorded as "tls-failed" too.
      if (WaitTlsInput(ssl, fd, [this] { return stopping_.load(); }) && SSL_accept(ssl) == 1) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        Record(Sprintf("sni:%s", sni ? sni : ""));
        ServerConn conn(ssl, fd, &stopping_);
        script_(conn, index);
      } else {
        Record("tls-failed");
      }
      // SSL_set_fd does not pass on ownership of the socket, so fd is still open for the shutdown
      // that follows.
      SSL_free(ssl);
      testsupport::ShutdownConnection(fd);
      // The last record of a connection, so waiting for "end:0" means that the first script has
      // finished. Records of parallel connections may interleave.
      Record(Sprintf("end:%d", index));
    });
  }
}

void ScriptedSstpServer::Record(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(what);
  cv_.notify_all();
}

std::vector<std::string> ScriptedSstpServer::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool ScriptedSstpServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The predicate runs unlocked because it may call records(), which takes the same mutex. A
    // notification sent meanwhile is missed, but the short wait below bounds the delay to about 20
    // ms.
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok) return true;
    // Also re-checked periodically: some predicates look at the client, not the records.
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last check after the deadline catches a change made during the final slice. A timeout
      // of 50 ms gives waits of about 20, 20 and 10 ms before it.
      return pred();
    }
  }
}

}  // namespace velora::tunneltest
