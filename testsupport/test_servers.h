// Small servers for namespace tests: a plain HTTP server and a DNS responder. Their
// listening sockets are opened inside the namespace the test names, so they answer only
// there. Each records the peers that reached it. Test-only; thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/result.h"
#include "testsupport/netns.h"

namespace velora::testsupport {

class TestHttpServer {
 public:
  // The whole response for the n-th request (0-based) of `path`; empty closes the
  // connection without an answer after the test's stall (see Stall).
  using Handler = std::function<std::string(const std::string& path, int n)>;

  static Result<std::unique_ptr<TestHttpServer>> Start(const NetNs& ns, const std::string& ip, Handler handler);
  ~TestHttpServer();

  int port() const { return port_; }
  // The peers of every accepted connection, in order.
  std::vector<std::string> peers() const;
  // Waits up to 5 s until at least `n` connections were accepted; their peers.
  std::vector<std::string> WaitPeers(size_t n) const;

  // A response of `status` ("200 OK") with `body`.
  static std::string Response(const std::string& status, const std::string& body,
                              const std::string& extra_headers = "");

 private:
  TestHttpServer() = default;
  void Loop();
  void Serve(int fd, const std::string& peer);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> peers_;
  std::map<std::string, int> counts_;
};

class TestDnsResponder {
 public:
  // Answers A queries for the names in `records` (lower case, no final dot) with their
  // IPv4 address, AAAA queries with no answer, and every other name with NXDOMAIN.
  static Result<std::unique_ptr<TestDnsResponder>> Start(const NetNs& ns, const std::string& ip,
                                                         std::map<std::string, std::string> records);
  ~TestDnsResponder();

  std::vector<std::string> peers() const;
  // Every query as "name from peer", in order.
  std::vector<std::string> queries() const;

 private:
  TestDnsResponder() = default;
  void Loop();

  int fd_ = -1;
  int wake_fd_ = -1;
  std::map<std::string, std::string> records_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
  std::vector<std::string> queries_;
};

}  // namespace velora::testsupport
