// The client TLS connection with a reader and several writers at once, against a loopback
// server that keeps asking for key updates (answered within the client's writes): every
// write, of one TLS record or of several, must reach the server whole and in order (the
// records of one write never mixed with another's), and the alert that a failed read
// produces must leave although no write follows it.
#include "internal/netio/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "testsupport/tls_test_server.h"
#include "gtest/gtest.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

constexpr int kWriters = 2;
constexpr uint32_t kChunksPerWriter = 200;
constexpr size_t kChunkHeader = 5;  // writer and sequence number
constexpr uint32_t kChunksPerKeyUpdate = 40;
constexpr size_t kMessageSize = 16;
constexpr uint32_t kMessages = kWriters * kChunksPerWriter / kChunksPerKeyUpdate;

uint8_t PatternByte(int writer, uint32_t seq, size_t at) { return static_cast<uint8_t>(writer * 31 + seq * 7 + at); }

// Mostly packet-sized writes; every fourth spans three TLS records.
size_t ChunkSize(uint32_t seq) { return seq % 4 == 3 ? 40000 : 1200; }

std::vector<uint8_t> Chunk(int writer, uint32_t seq) {
  std::vector<uint8_t> chunk(ChunkSize(seq));
  chunk[0] = static_cast<uint8_t>(writer);
  for (int i = 0; i < 4; ++i) chunk[1 + i] = static_cast<uint8_t>(seq >> (8 * i));
  for (size_t at = kChunkHeader; at < chunk.size(); ++at) chunk[at] = PatternByte(writer, seq, at);
  return chunk;
}

// What the server saw.
struct ServerView {
  std::string failure;           // empty when every chunk arrived whole and in order
  uint32_t chunks = 0;
  int key_updates_received = 0;  // key update messages the client sent
  int alerts_received = 0;
};

struct Received {
  std::atomic<int> key_updates{0};
  std::atomic<int> alerts{0};
};

void CountReceived(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p != 0) return;
  auto* received = static_cast<Received*>(arg);
  if (content_type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
    received->key_updates.fetch_add(1);
  }
  if (content_type == SSL3_RT_ALERT) received->alerts.fetch_add(1);
}

// A TLS 1.3 server context with the test server's certificate and key.
SSL_CTX* NewTls13ServerContext(const tunneltest::TestPki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, pki.server_cert_file().c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, pki.server_key_file().c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

class KeyUpdatingServer {
 public:
  explicit KeyUpdatingServer(const tunneltest::TestPki& pki) : listener_(testsupport::LoopbackSocket::Listen()) {
    ctx_ = NewTls13ServerContext(pki);
    EXPECT_TRUE(listener_.valid());
    thread_ = std::thread([this] { view_ = Serve(); });
  }
  ~KeyUpdatingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }

  int port() const { return listener_.port(); }
  ServerView Finish() {
    thread_.join();
    return view_;
  }

 private:
  ServerView Serve() {
    ServerView view;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto timed_out = [&] { return stop_.load() || std::chrono::steady_clock::now() > give_up; };
    while (!testsupport::WaitReadable(listener_.fd(), std::chrono::milliseconds(100))) {
      if (timed_out()) {
        view.failure = "no connection";
        return view;
      }
    }
    const int fd = testsupport::AcceptConnection(listener_.fd());
    if (fd < 0) {
      view.failure = "no connection";
      return view;
    }
    // A backstop: the reads below wait for input in slices first.
    testsupport::SetIoTimeout(fd, std::chrono::seconds(10));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    Received received;
    SSL_set_msg_callback(ssl, CountReceived);
    SSL_set_msg_callback_arg(ssl, &received);
    auto wait_input = [&] { return tunneltest::WaitTlsInput(ssl, fd, timed_out); };
    // Reads exactly n bytes; false on the end of the stream, an error or the time limit.
    auto read_exact = [&](uint8_t* out, size_t n) {
      size_t done = 0;
      while (done < n) {
        if (!wait_input()) return false;
        size_t got = 0;
        if (SSL_read_ex(ssl, out + done, n - done, &got) == 1) {
          done += got;
          continue;
        }
        const int err = SSL_get_error(ssl, 0);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ) return false;
      }
      return true;
    };
    uint32_t messages_sent = 0;
    auto ask_key_update_and_send = [&] {
      char message[kMessageSize] = {};
      std::snprintf(message, sizeof message, "message %u", messages_sent++);
      size_t written = 0;
      return SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_write_ex(ssl, message, kMessageSize, &written) == 1;
    };

    uint32_t next_seq[kWriters] = {};
    std::vector<uint8_t> chunk(ChunkSize(3));
    // The reads' time slices also end the handshake's waits; only the time limit fails it.
    for (int rc = 0; rc != 1;) {
      rc = SSL_accept(ssl);
      const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      ERR_clear_error();
      if (rc != 1 && (err != SSL_ERROR_WANT_READ || std::chrono::steady_clock::now() > give_up)) {
        view.failure = "handshake failed";
        break;
      }
    }
    while (view.failure.empty() && view.chunks < kWriters * kChunksPerWriter) {
      if (!read_exact(chunk.data(), kChunkHeader)) {
        view.failure = "stream broken after " + std::to_string(view.chunks) + " chunks";
        break;
      }
      const int writer = chunk[0];
      uint32_t seq = 0;
      for (int i = 0; i < 4; ++i) seq |= static_cast<uint32_t>(chunk[1 + i]) << (8 * i);
      if (writer >= kWriters || seq != next_seq[writer]) {
        view.failure = "chunk out of order";
        break;
      }
      const size_t size = ChunkSize(seq);
      if (!read_exact(chunk.data() + kChunkHeader, size - kChunkHeader)) {
        view.failure = "stream broken inside chunk " + std::to_string(view.chunks);
        break;
      }
      for (size_t at = kChunkHeader; at < size; ++at) {
        if (chunk[at] != PatternByte(writer, seq, at)) view.failure = "chunk damaged";
      }
      ++next_seq[writer];
      if (++view.chunks % kChunksPerKeyUpdate == 0 && !ask_key_update_and_send()) view.failure = "server write failed";
    }
    // A forged record: the client's read fails and answers with an alert, which must
    // arrive although the client writes nothing more.
    const uint8_t forged[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
    if (view.failure.empty() && testsupport::SendBytes(fd, forged, sizeof forged) != sizeof forged) {
      view.failure = "server write failed";
    }
    while (view.failure.empty() && received.alerts.load() == 0 && wait_input()) {
      uint8_t byte;
      size_t got = 0;
      if (SSL_read_ex(ssl, &byte, 1, &got) == 1) view.failure = "unexpected data";
      const int err = SSL_get_error(ssl, 0);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ) break;
    }
    view.key_updates_received = received.key_updates.load();
    view.alerts_received = received.alerts.load();
    SSL_free(ssl);
    testsupport::CloseConnection(fd);
    return view;
  }

  SSL_CTX* ctx_ = nullptr;
  testsupport::LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  ServerView view_;
};

// A hostile server: after the handshake it reads nothing and keeps asking for key
// updates, each followed by one byte of data (so the updates count as separate exchanges).
class KeyUpdateFlooder {
 public:
  explicit KeyUpdateFlooder(const tunneltest::TestPki& pki) : listener_(testsupport::LoopbackSocket::Listen()) {
    ctx_ = NewTls13ServerContext(pki);
    EXPECT_TRUE(listener_.valid());
    thread_ = std::thread([this] { Serve(); });
  }
  ~KeyUpdateFlooder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }

 private:
  void Serve() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(70);
    auto timed_out = [&] { return stop_.load() || std::chrono::steady_clock::now() > give_up; };
    while (!testsupport::WaitReadable(listener_.fd(), std::chrono::milliseconds(100))) {
      if (timed_out()) return;
    }
    const int fd = testsupport::AcceptConnection(listener_.fd());
    if (fd < 0) return;
    testsupport::SetIoTimeout(fd, std::chrono::seconds(2));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    for (int rc = 0; rc != 1 && !timed_out();) {
      rc = SSL_accept(ssl);
      if (rc != 1 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
      ERR_clear_error();
    }
    const char byte = 'k';
    while (!timed_out()) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_write(ssl, &byte, 1) != 1) break;
    }
    ERR_clear_error();
    SSL_free(ssl);
    testsupport::CloseConnection(fd);
  }

  testsupport::LoopbackSocket listener_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Result<std::shared_ptr<TlsConn>> Dial(const tunneltest::TestPki& pki, int port,
                                      size_t queued_send_limit = ClientTlsConfig{}.queued_send_limit) {
  ClientTlsSettings config;
  config.server_host = "127.0.0.1";
  config.ca_cert_file = pki.ca_file();
  Result<ClientTlsConfig> tls = BuildClientTlsConfig(config);
  if (!tls.ok()) return tls.error();
  tls->queued_send_limit = queued_send_limit;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  const Ctx ctx = Context::Background();
  Result<int> fd = NewSystemDialer()->Dial(ctx, DialNetwork::kTcp, "127.0.0.1", std::to_string(port), deadline);
  if (!fd.ok()) return fd.error();
  return TlsConn::Handshake(ctx, *fd, *tls, deadline);
}

TEST(TlsConnTest, ConcurrentWritesStayWholeAndInOrderThroughKeyUpdatesAndAFailedReadsAlertLeaves) {
  tunneltest::TestPki pki;
  KeyUpdatingServer server(pki);
  Result<std::shared_ptr<TlsConn>> conn = Dial(pki, server.port());
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  // The reader takes every message; each came behind a key update request that the
  // client answers with its next write.
  std::string received;
  std::string read_error;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    while (received.size() < kMessages * kMessageSize) {
      Result<size_t> n = (*conn)->Read(buffer);
      if (!n.ok()) {
        read_error = n.error().message();
        return;
      }
      received.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> write_failures{0};
  std::string write_errors[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t seq = 0; seq < kChunksPerWriter; ++seq) {
        if (Error err = (*conn)->Write(Chunk(w, seq))) {
          if (write_failures.fetch_add(1) == 0) write_errors[w] = err.message();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(write_failures.load(), 0) << write_errors[0] << write_errors[1];
  // A server that gave up has ended (Finish does not wait): say why.
  ASSERT_EQ(received.size(), kMessages * kMessageSize) << "read: " << read_error << "; server: " << server.Finish().failure;
  EXPECT_EQ(received.substr(0, 9), "message 0");
  EXPECT_EQ(received.substr((kMessages - 1) * kMessageSize, 9), "message " + std::to_string(kMessages - 1));

  // The forged record behind the messages fails the read.
  std::vector<uint8_t> buffer(64);
  EXPECT_FALSE((*conn)->Read(buffer).ok());
  const ServerView view = server.Finish();
  (*conn)->Close();
  EXPECT_EQ(view.failure, "");
  EXPECT_EQ(view.chunks, kWriters * kChunksPerWriter);
  // Answers ride on the client's writes (requests that meet between two writes share one).
  EXPECT_GE(view.key_updates_received, 1);
  EXPECT_EQ(view.alerts_received, 1);
}


TEST(TlsConnTest, KeyUpdateAnswersQueuedBehindAStalledWriteAreBounded) {
  // The writer waits for socket space the server never frees; meanwhile the reader answers
  // every key update request. The answers wait behind the stalled write, so without a
  // limit they would grow as long as the server keeps asking: the read must fail instead.
  // A small limit (two records) keeps the flood short where each record costs a slow
  // system call (Wine on a busy machine).
  tunneltest::TestPki pki;
  KeyUpdateFlooder server(pki);
  Result<std::shared_ptr<TlsConn>> conn = Dial(pki, server.port(), 32 * 1024);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::thread writer([&] {
    const std::vector<uint8_t> bulk(64 * 1024 * 1024, 0x5a);
    (void)(*conn)->Write(bulk);
  });
  std::string read_error;
  std::vector<uint8_t> buffer(4096);
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (read_error.empty() && Clock::now() < give_up) {
    Result<size_t> n = (*conn)->Read(buffer);
    if (!n.ok()) read_error = n.error().message();
  }
  (*conn)->Close();
  writer.join();
  EXPECT_NE(read_error, "") << "the queue behind the stalled write kept growing";
}


TEST(TlsConnTest, ReadsGiveTheStreamInOrderAndEndAsTheConnectionEnds) {
  // Several receives' worth (records cut across them), then the server's side ends.
  constexpr size_t kStream = 300 * 1024;
  struct Case {
    const char* name;
    bool bulk;
    // What ends the read after the stream: the server's TCP close, its close alert with
    // the TCP connection left open (a half-close: the alert can arrive with the last data
    // and be opened while a bulk read gathers records), the read deadline, or a local
    // close from another thread while the read waits.
    enum { kPeerClose, kPeerCloseAlert, kDeadline, kLocalClose } end;
    std::string want_error;
  };
  const Case cases[] = {
      {"peer's close, bulk", true, Case::kPeerClose, kErrEOF.message()},
      {"peer's close, record at a time", false, Case::kPeerClose, kErrEOF.message()},
      {"peer's close alert, bulk", true, Case::kPeerCloseAlert, kErrEOF.message()},
      {"peer's close alert, record at a time", false, Case::kPeerCloseAlert, kErrEOF.message()},
      {"read deadline", true, Case::kDeadline, kErrIOTimeout.message()},
      {"local close wakes the read", true, Case::kLocalClose, kErrClosedConn.message()},
  };
  for (const Case& c : cases) {
    tunneltest::TestPki pki;
    std::atomic<bool> release{false};
    tunneltest::ScriptedSstpServer server(pki, [&](tunneltest::ServerConn& conn, int) {
      std::vector<uint8_t> stream(kStream);
      for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
      // In pieces, so records of several sizes meet the client's receives.
      for (size_t at = 0; at < stream.size(); at += 40000) {
        conn.Write(std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(at),
                                        stream.begin() + static_cast<ptrdiff_t>(std::min(stream.size(), at + 40000))));
      }
      if (c.end == Case::kPeerClose) {
        conn.Close();
        return;
      }
      if (c.end == Case::kPeerCloseAlert) conn.CloseWrite();
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    Result<std::shared_ptr<TlsConn>> conn = Dial(pki, server.port());
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().message();
    (*conn)->SetBulkTransfer(c.bulk);
    // A read that misses the end fails the case instead of hanging the test.
    (*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(20000);
    while (got.size() < kStream) {
      Result<size_t> n = (*conn)->Read(buffer);
      ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n));
    }
    ASSERT_EQ(got.size(), kStream) << c.name;
    size_t first_wrong = kStream;
    for (size_t i = 0; i < kStream && first_wrong == kStream; ++i) {
      if (got[i] != static_cast<uint8_t>(i * 7 + i / 251)) first_wrong = i;
    }
    EXPECT_EQ(first_wrong, kStream) << c.name;

    if (c.end == Case::kDeadline) (*conn)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    std::thread closer;
    if (c.end == Case::kLocalClose) {
      closer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (*conn)->CloseTcp();
      });
    }
    Result<size_t> end = (*conn)->Read(buffer);
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(end.ok()) << c.name;
    EXPECT_EQ(end.error().message(), c.want_error) << c.name;
    // The end stays: the next read fails the same way.
    Result<size_t> again = (*conn)->Read(buffer);
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().message(), end.error().message()) << c.name;
    release = true;
    (*conn)->Close();
    server.Stop();
  }
}

}  // namespace
}  // namespace velora
