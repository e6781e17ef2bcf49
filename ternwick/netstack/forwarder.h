// Forwarder: the stack's default TCP handler, which accepts connections to any address
// and port.
//
// Each new SYN (valid checksum, SYN without ACK) becomes a Request handed to the
// handler on a new stack thread, or, with HandlerThread::kCaller, on the stack thread
// that delivers the SYN: such a handler must not block, and refuses a request or starts
// its own work for it without a thread per SYN. A duplicate SYN of a tuple whose request is still in
// flight is ignored; beyond the in-flight limit SYNs are dropped and counted in the
// stack's statistics. The handler (or a thread it starts) calls CreateEndpoint to answer
// the SYN and Complete to end the request (with a reset to refuse it).
//
// With a ReuseProvider installed, a SYN for a tuple held in TIME-WAIT can also become a
// request (TimeWaitReuse reports it). Lock order: an endpoint's lock, then the
// forwarder's. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "internal/runtime/result.h"
#include "ternwick/netstack/reuse_hooks.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack {

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  class Request {
   public:
    ~Request();  // completes with a reset when the handler forgot to
    // The connection's tuple: local = the address and port the client dialled.
    const TupleKey& ID() const { return syn_.key; }
    // Answers the SYN and waits for the handshake; the endpoint is established.
    Result<std::shared_ptr<Endpoint>> CreateEndpoint();
    // Answers the SYN without waiting (a handler that must not block, of a request
    // that reuses no TIME-WAIT tuple): the endpoint is established once the peer's ACK
    // arrives.
    Result<std::shared_ptr<Endpoint>> StartEndpoint();
    // Ends the request; `reset` refuses the connection (a reset answers the SYN).
    void Complete(bool reset);
    // (old TIME-WAIT endpoint, SYN sequence number, true) when this request reuses the
    // tuple of a connection the stack holds in TIME-WAIT and is not completed yet.
    std::tuple<std::shared_ptr<Endpoint>, Seq, bool> TimeWaitReuse() const;

    struct Private {};
    Request(Private, std::shared_ptr<Forwarder> f, const Segment& syn, std::shared_ptr<ReuseRecord> reuse);

   private:
    // Marks the request created; the new endpoint, or nullptr when it was already.
    std::shared_ptr<Endpoint> NewEndpoint();

    std::shared_ptr<Forwarder> forwarder_;
    Segment syn_;  // payload cleared: a SYN's payload is never kept
    std::shared_ptr<ReuseRecord> reuse_;
    mutable std::mutex mu_;
    bool completed_ = false;
    bool created_ = false;
  };
  using Handler = std::function<void(std::shared_ptr<Request>)>;
  enum class HandlerThread { kNew, kCaller };

  // Installs itself as the stack's default TCP handler.
  static std::shared_ptr<Forwarder> New(std::shared_ptr<Stack> stack, int64_t receive_window,
                                        int max_in_flight, Handler handler,
                                        std::shared_ptr<ReuseProvider> reuse = nullptr,
                                        HandlerThread thread = HandlerThread::kNew);

  bool HandlePacket(const Segment& seg);
  const std::shared_ptr<Stack>& stack() const { return stack_; }

  // ---- For the reuse extension (forwarder lock held by the caller) ----
  std::mutex& mu() { return mu_; }
  bool InFlightLocked(const TupleKey& key) const { return in_flight_.count(key) != 0; }
  size_t InFlightCountLocked() const { return in_flight_.size(); }
  int max_in_flight() const { return max_in_flight_; }
  void AddInFlightLocked(const TupleKey& key) { in_flight_[key] = true; }
  // Starts a request on a new stack thread, or on this one (no lock held).
  void StartRequest(const Segment& syn, std::shared_ptr<ReuseRecord> reuse);

  struct Private {};
  Forwarder(Private, std::shared_ptr<Stack> stack, int64_t receive_window, int max_in_flight, Handler handler,
            std::shared_ptr<ReuseProvider> reuse, HandlerThread thread);

 private:
  void Done(const TupleKey& key);

  const std::shared_ptr<Stack> stack_;
  const int64_t receive_window_;
  const int max_in_flight_;
  const Handler handler_;
  const std::shared_ptr<ReuseProvider> reuse_;
  const HandlerThread thread_;
  std::mutex mu_;
  std::unordered_map<TupleKey, bool, TupleKeyHash> in_flight_;
};

}  // namespace velora::netstack
