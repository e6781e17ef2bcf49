// QueryWorkers: the bounded set of threads that resolve the proxy's queries the cache
// could not answer at once.
//
// The slots are allocated once at start: at most `pending` queries wait or run at a
// time, each in its own fixed buffer, and a query arriving when every slot is taken is
// dropped (the caller counts it). One sender (address and port) holds at most
// `perSender` slots, so one client's unanswerable names cannot take every worker from
// the others; a job over that limit is refused at Submit. The listeners take and hand over slots a whole batch
// at a time (one lock per batch); a worker returns its slot and takes the next job under
// one lock. A job is opaque here: the listener that made it fills in how to answer.
//
// The owner runs RunWorker on as many threads as it wants workers. Thread-safe. Stop ends
// every RunWorker once the queued jobs were handed to the handler (which sees the
// cancelled serving context and only releases them); it does not wait.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "desktop/dns/sender_counts.h"
#include "desktop/dns/tcp_query_frame.h"
#include "internal/runtime/context.h"

namespace velora {

struct QueryJob {
  enum class Kind { kUdp, kTcp };
  Kind kind = Kind::kUdp;
  std::array<uint8_t, 128> peer{};  // the sender's socket address (UDP)
  uint32_t peerLength = 0;
  intptr_t connection = -1;  // the accepted connection (TCP), owned by the job
  SenderKey sender;
  Clock::time_point arrived;  // when the listener read it: its deadline runs from here
  size_t length = 0;
  std::array<uint8_t, kMaxTcpDnsQuery> query{};

  std::span<const uint8_t> Query() const { return {query.data(), length}; }
};

class QueryWorkers {
 public:
  using Handler = std::function<void(QueryJob& job)>;

  QueryWorkers(size_t pending, size_t perSender, Handler handler);
  QueryWorkers(const QueryWorkers&) = delete;
  QueryWorkers& operator=(const QueryWorkers&) = delete;

  // Up to out.size() free slots; how many were taken.
  size_t Acquire(std::span<QueryJob*> out);
  // Hands filled slots to the workers, except those whose sender already holds its
  // share: these are moved to the end of `jobs`, stay the caller's and go back with
  // Release. Returns how many were handed over.
  size_t Submit(std::span<QueryJob*> jobs);
  // Gives back slots that were taken but not filled.
  void Release(std::span<QueryJob* const> jobs);
  // One worker: takes jobs until Stop.
  void RunWorker();
  void Stop();

  size_t Pending() const;

 private:
  Handler handler_;
  std::vector<std::unique_ptr<QueryJob>> slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t perSender_;
  SenderCounts senders_;  // of the submitted jobs not yet finished
  std::vector<QueryJob*> free_;
  std::vector<QueryJob*> ready_;  // ring of every slot
  size_t readyHead_ = 0;
  size_t readyCount_ = 0;
  bool stopping_ = false;
};

}  // namespace velora
