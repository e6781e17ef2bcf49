// A name server on 127.0.0.1 (UDP, a free port) for tests of the program's own DNS
// lookups, on both platforms. kAnswer: 127.0.0.1 to an A query, no records to any other;
// kNoSuchName: "no such name" to every query; kSilent: nothing. Serves on its own thread
// until destroyed.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "testsupport/loopback_socket.h"

namespace velora::testsupport {

class LoopbackNameServer {
 public:
  enum class Mode { kAnswer, kNoSuchName, kSilent };
  explicit LoopbackNameServer(Mode mode);
  ~LoopbackNameServer();
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.port()); }
  // The queries received so far.
  int queries() const { return queries_.load(); }

 private:
  void Serve();

  const Mode mode_;
  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace velora::testsupport
