// ProxyServerBase: what the platform forms of ProxyServer share: the serving threads and
// their count, the stop with its bounded wait, and the workers' answer to one query.
// A platform form supplies the two loops, the wake-up, the socket close and the sends.
//
// Internal to dns_proxy_server_<platform>.cc. Threads hold the server alive
// (shared_from_this) until they end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>

#include "desktop/dns/dns_proxy_server.h"
#include "desktop/dns/query_workers.h"

namespace velora {

class ProxyServerBase : public ProxyServer {
 public:
  void Serve(ProxyServeSettings settings) override;
  bool Stop(Clock::duration wait) override;

 protected:
  virtual void udpLoop() = 0;
  virtual void tcpLoop() = 0;
  // Makes both loops notice the stop at once (where the platform can).
  virtual void wake() {}
  virtual void closeSockets() = 0;
  virtual void sendUdp(const QueryJob& job, std::span<const uint8_t> answer) = 0;
  // Sends the length-prefixed answer when there is one, then closes the connection.
  virtual void answerTcpAndClose(intptr_t connection, std::span<const uint8_t> answer) = 0;

  // Hands filled jobs to the workers; those over their sender's share are counted and
  // given back (a TCP one with its connection closed).
  void submit(std::span<QueryJob*> jobs);
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  template <class... Args>
  void log(std::string_view format, const Args&... args) {
    dnspolicy::Logf(settings_.logger, format, args...);
  }

  ProxyServeSettings settings_;
  std::unique_ptr<QueryWorkers> workers_;

 private:
  void answer(QueryJob& job);
  void spawn(void (ProxyServerBase::*body)());

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

}  // namespace velora
