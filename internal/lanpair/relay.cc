/*
 * Relays one accepted connection with two threads, one per direction, each blocking in Read on one
 * side and writing to the other. TCP and UDP differ only in the copy function handed to the shared
 * runner, which collects both results, aborts the connections and picks the error to return. A TCP
 * copy can end without an error and leave the other running, while a UDP copy ends only with an
 * error, so its first end stops both.
 */
#include "internal/lanpair/relay.h"

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "internal/netio/io_errors.h"
#include "internal/netio/tls_conn.h"

namespace velora::lanpair {
namespace {

constexpr size_t kStreamChunk = 64 * 1024;

using CopyFn = std::function<Error(PairConn& into, PairConn& from)>;

// Runs both copies; the first failure aborts both connections so the other copy ends.
Error Proxy(const Ctx& ctx, const std::shared_ptr<PairConn>& left, const std::shared_ptr<PairConn>& right,
            const CopyFn& copy) {
  auto abort_both = [left, right] {
    left->Abort();
    right->Abort();
  };
  ScopedOnDone on_done(ctx, abort_both);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> results;
  auto run = [&](PairConn& into, PairConn& from) {
    Error err = copy(into, from);
    ReleaseThreadTlsState();
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(std::move(err));
    cv.notify_all();
  };
  std::thread toward_left(run, std::ref(*left), std::ref(*right));
  std::thread toward_right(run, std::ref(*right), std::ref(*left));
  Error first;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !results.empty(); });
    first = results[0];
  }
  // A clean first end must not abort: the peer has only finished sending, and the other direction
  // may still carry data.
  if (first) abort_both();
  toward_left.join();
  toward_right.join();
  abort_both();
  // The context's error goes first, because aborted connections make the copies fail with errors
  // that are mere consequences.
  if (Error err = ctx->Err()) return err;
  if (first) return first;
  // Both threads are joined, so the second result exists and needs no lock.
  return results[1];
}

Error HalfCloseCopy(PairConn& into, PairConn& from) {
  std::vector<uint8_t> buffer(kStreamChunk);
  for (;;) {
    Result<size_t> n = from.Read(buffer);
    if (!n.ok()) {
      // Only the end of the stream leads to the half-close below; other read errors end the copy
      // at once.
      if (!n.error().Is(kErrEOF)) return n.error();
      break;
    }
    if (Error err = into.Write(std::span<const uint8_t>(buffer.data(), *n))) return err;
  }
  return into.CloseWrite();
}

}  // namespace

Error ProxyTCP(const Ctx& ctx, const std::shared_ptr<PairConn>& left, const std::shared_ptr<PairConn>& right) {
  return Proxy(ctx, left, right, HalfCloseCopy);
}

Error ProxyUDP(const Ctx& ctx, const std::shared_ptr<PairConn>& stream_side,
               const std::shared_ptr<PairConn>& datagram_side, Clock::duration idle) {
  std::mutex refresh_mu;
  // Both copy threads call this; one datagram in either direction extends both deadlines, so
  // one-way traffic keeps the quiet side open.
  auto refresh = [&] {
    std::lock_guard<std::mutex> lock(refresh_mu);
    const Clock::time_point until = Clock::now() + idle;
    stream_side->SetDeadline(until);
    datagram_side->SetDeadline(until);
  };
  refresh();
  auto copy = [&](PairConn& into, PairConn& from) -> Error {
    // The spare byte makes a datagram over the limit show as kMaxDatagram + 1 instead of passing
    // as a full one.
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    for (;;) {
      Result<size_t> n = from.Read(buffer);
      if (!n.ok()) return n.error();
      if (*n > kMaxDatagram) return Error::New("oversized LAN pairing UDP datagram");
      refresh();
      if (Error err = into.Write(std::span<const uint8_t>(buffer.data(), *n))) return err;
    }
  };
  Error err = Proxy(ctx, stream_side, datagram_side, copy);
  if (err && (err.Is(kErrEOF) || err.Is(kErrIOTimeout))) return {};
  return err;
}

}  // namespace velora::lanpair
