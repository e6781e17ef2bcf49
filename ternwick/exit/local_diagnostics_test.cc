#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/netio/io_errors.h"
#include "internal/runtime/context.h"
#include "ternwick/exit/diagnostics_publisher.h"
#include "ternwick/exit/frame_reader.h"
#include "ternwick/exit/local_transport.h"
#include "ternwick/exit/writer_diagnostics.h"
#include "ternwick/exit/writer_errors.h"
#include "ternwick/internal/sstp/buffered_reader.h"
#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// finish waits only 50 ms for the final delivery; a loaded machine may take longer.
packetgateway::DeliveryDiagnostics Settled(localDiagnosticsPublisher& p,
                                           const std::function<bool(const packetgateway::DeliveryDiagnostics&)>& done) {
  // Polls for at least 5 s in total (1000 sleeps of 5 ms) before giving up. It then returns
  // whatever the counters hold, so a condition that is never met shows up as a failed expectation
  // in the caller instead of a hang.
  for (int i = 0; i < 1000 && !done(p.counters()); ++i) std::this_thread::sleep_for(5ms);
  return p.counters();
}
using packetgateway::WriterErrorNode;
using packetgateway::WriterFailureDiagnostics;

// Turns the four fixed slots into a vector holding just the used ones: with ErrorNodes 2 it gives
// Error0 and Error1. ErrorNodes must not exceed 4, or the range would run past the array.
std::vector<WriterErrorNode> Nodes(const WriterFailureDiagnostics& f) {
  const WriterErrorNode all[] = {f.Error0, f.Error1, f.Error2, f.Error3};
  return std::vector<WriterErrorNode>(all, all + f.ErrorNodes);
}

// Each case lists the nodes expected for one error, outermost first.
TEST(WriterErrorClassification, Chains) {
  struct node {
    // parent is the one-based position of the enclosing node, and 0 marks the root. {6, 1, ...} in
    // second place therefore hangs under the first node.
    uint32_t cls, parent;
    bool timeout, children, multiple;
  };
  struct Case {
    const char* name;
    Error err;
    std::vector<node> want;
    bool truncated;
  };
  std::vector<Error> six;
  for (int i = 0; i < 6; ++i) six.push_back(Error::New("cause " + std::to_string(i)));
  // Four nodes are the limit. Six joined causes give the join itself plus three causes, and the
  // other three are left out, so truncated is set. In the chain deeper than four, the fourth node
  // still reports children although its child is not recorded.
  const Case cases[] = {
      {"the I/O deadline itself", kErrIOTimeout, {{6, 0, true, false, false}}, false},
      {"the I/O deadline in a network operation error",
       NetworkError("write tls", kErrIOTimeout),
       {{2, 0, true, true, false}, {6, 1, true, false, false}},
       false},
      {"six causes",
       Error::Join(six),
       {{1, 0, false, true, true}, {1, 1, false, false, false}, {1, 1, false, false, false}, {1, 1, false, false, false}},
       true},
      {"cancelled", kErrCanceled, {{5, 0, false, false, false}}, false},
      {"closed connection", kErrClosedConn, {{7, 0, false, false, false}}, false},
      {"end of stream wrapped", Error::Wrap("read", kErrEOF), {{1, 0, false, true, false}, {8, 1, false, false, false}},
       false},
      {"unexpected end", kErrUnexpectedEOF, {{9, 0, false, false, false}}, false},
      {"short write", kErrShortWrite, {{10, 0, false, false, false}}, false},
      {"the SSTP stream's short write", sstp::kErrShortWrite, {{10, 0, false, false, false}}, false},
      {"a system call's code", Error::WithCauses("setsockopt", {kErrBrokenPipe}),
       {{3, 0, false, true, false}, {4, 1, false, false, false}},
       false},
      {"a bare network error", kErrNetwork, {{11, 0, false, false, false}}, false},
      {"a plain error", Error::New("boom"), {{1, 0, false, false, false}}, false},
      {"a chain deeper than four",
       Error::Wrap("a", Error::Wrap("b", Error::Wrap("c", Error::Wrap("d", kErrEOF)))),
       {{1, 0, false, true, false}, {1, 1, false, true, false}, {1, 2, false, true, false}, {1, 3, false, true, false}},
       true},
  };
  for (const Case& c : cases) {
    WriterFailureDiagnostics f;
    classifyWriterError(c.err, f);
    const std::vector<WriterErrorNode> got = Nodes(f);
    // A fatal check, because the loop below indexes c.want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Class, c.want[i].cls) << c.name << " node " << i;
      EXPECT_EQ(got[i].Parent, c.want[i].parent) << c.name << " node " << i;
      EXPECT_EQ(got[i].Timeout, c.want[i].timeout) << c.name << " node " << i;
      EXPECT_EQ(got[i].HasChildren, c.want[i].children) << c.name << " node " << i;
      EXPECT_EQ(got[i].Multiple, c.want[i].multiple) << c.name << " node " << i;
    }
    EXPECT_EQ(f.ErrorChainTruncated, c.truncated) << c.name;
  }
  // An empty error produces no nodes at all, not a single node of some neutral class.
  WriterFailureDiagnostics none;
  classifyWriterError(Error(), none);
  EXPECT_EQ(none.ErrorNodes, 0u);
}

TEST(WriterErrorClassification, SystemCodeIsKept) {
  // An empty result means the platform has no matching cause for this code, so there is nothing to
  // classify and the test is skipped.
  const Error reset = SocketErrorCause(ECONNRESET);
  if (!reset) GTEST_SKIP() << "this platform names socket codes differently";
  const WriterErrorNode n = writerErrorNode(reset);
  EXPECT_EQ(n.Class, uint32_t(kWriterErrorErrno));
  EXPECT_EQ(n.Errno, uint64_t(ECONNRESET));
}

TEST(WriterDiagnosticsState, CountersAndTheFirstFailure) {
  writerDiagnosticsState s;
  // A frame with 0 bytes counts as a control frame, so these three calls give two data frames and
  // one control frame. The longest, 9 ms, is the failed one and still sets the maximum.
  s.recordFrame(1400, 3ms, false);
  s.recordFrame(0, 1ms, false);
  s.recordFrame(60, 9ms, true);
  // 100 of 300 bytes is a partial write. The next call writes nothing and fails, so it counts as a
  // zero write and an error but not as partial.
  s.recordWrite(100, 300, 2ms, false);
  s.recordWrite(0, 300, 1ms, true);

  Ctx session = Context::WithCancel(Context::Background());
  // Cancelled before the failure is recorded, because the record captures the context's state at
  // that moment. The context fields must then say cancelled while the error fields say timeout,
  // which shows that the two are judged separately.
  session->Cancel();
  writerFailure f;
  f.batched = true;
  f.stage = 3;
  // Both times lie in the past, so the elapsed time is at least 10 ms and the deadline has expired
  // however fast the test runs.
  f.batchStarted = std::chrono::steady_clock::now() - 10ms;
  f.deadline = std::chrono::steady_clock::now() - 1ms;
  f.wireBytes = 5000;
  f.writtenBytes = 1000;
  f.dataFrames = 3;
  f.controlFrames = 1;
  f.completeFrames = 1;
  f.err = NetworkError("write tls", kErrIOTimeout);
  s.recordFailure(f, session);
  // A second failure of another kind, recorded without a session. The first record must survive
  // it, which the ErrorEOF check below confirms.
  writerFailure later;
  later.err = kErrEOF;
  s.recordFailure(later, nullptr);

  const packetgateway::WriterDiagnostics d = s.snapshot();
  EXPECT_EQ(d.Frames, 3u);
  EXPECT_EQ(d.DataFrames, 2u);
  EXPECT_EQ(d.ControlFrames, 1u);
  EXPECT_EQ(d.FailedFrames, 1u);
  EXPECT_EQ(d.FrameMaxNanos, 9'000'000u);
  EXPECT_EQ(d.Writes.Calls, 2u);
  EXPECT_EQ(d.Writes.PartialWrites, 1u);
  EXPECT_EQ(d.Writes.ZeroWrites, 1u);
  EXPECT_EQ(d.Writes.Errors, 1u);
  const WriterFailureDiagnostics& r = d.FirstFailure;
  EXPECT_TRUE(r.Present);
  EXPECT_TRUE(r.Batched);
  EXPECT_EQ(r.Stage, 3u);
  // The batch size is the sum of 3 data frames and 1 control frame, not the single frame that was
  // completed.
  EXPECT_EQ(r.BatchFrames, 4u);
  // The budget is 8 s, although deadline and batchStarted are only about 9 ms apart here, so it is
  // not computed from those two.
  EXPECT_EQ(r.DeadlineBudgetNanos, 8'000'000'000);
  EXPECT_TRUE(r.DeadlineExpired);
  EXPECT_LT(r.DeadlineRemainingNanos, 0);
  EXPECT_GE(r.BatchElapsedNanos, 10'000'000);
  EXPECT_TRUE(r.ContextDone);
  EXPECT_TRUE(r.ContextCanceled);
  EXPECT_FALSE(r.ContextDeadlineExceeded);
  EXPECT_TRUE(r.ErrorDeadlineExceeded);
  EXPECT_TRUE(r.NetworkTimeout);
  EXPECT_FALSE(r.ErrorEOF) << "a later failure changed the record";
  EXPECT_EQ(r.ErrorNodes, 2u);
  EXPECT_EQ(snapshotWriter(nullptr).Frames, 0u);
}

// Without a publisher the free functions must still work: finishing gives zero counters and
// publishing returns without effect, so callers need no null check of their own.
TEST(LocalDiagnosticsPublisher, NeedsBothTheFlagAndASink) {
  auto sink = [](const Ctx&, const LocalDiagnosticsSample&) { return Error(); };
  EXPECT_EQ(localDiagnosticsPublisher::New(false, sink), nullptr);
  EXPECT_EQ(localDiagnosticsPublisher::New(true, nullptr), nullptr);
  const packetgateway::DeliveryDiagnostics d = finishDiagnostics(nullptr, {});
  EXPECT_EQ(d.Queued + d.Delivered + d.Dropped, 0u);
  publishDiagnostics(nullptr, {});
}

// A sink the test releases sample by sample.
struct gatedSink {
  // Guards open, entered and got, which the delivery thread and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  // Permits for periodic samples. They add up, so release may come before the sample it lets
  // through.
  int open = 0;
  int entered = 0;
  std::vector<LocalDiagnosticsSample> got;

  // The returned function keeps a pointer to this object, so the gatedSink has to outlive every
  // delivery.
  LocalDiagnosticsSink fn() {
    return [this](const Ctx&, const LocalDiagnosticsSample& s) {
      std::unique_lock lock(mu);
      entered++;
      cv.notify_all();
      // A final sample needs no permit, so finish does not depend on a release by the test.
      if (!s.Final) cv.wait(lock, [&] { return open > 0; });
      if (!s.Final) open--;
      // Recorded before the sink returns, so waitGot can wake before the publisher has counted the
      // delivery. The test therefore also calls Settled.
      got.push_back(s);
      cv.notify_all();
      return Error();
    };
  }
  void waitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void waitGot(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
  }
  void release(int n) {
    std::lock_guard lock(mu);
    open += n;
    cv.notify_all();
  }
};

// Sample 1 is held in the sink while 2 and 3 wait. Publishing 4 pushes out 2, so the sink sees 1,
// 3, 4 and then the final sample 5.
TEST(LocalDiagnosticsPublisher, FullQueueDropsTheOldestWaitingSample) {
  gatedSink sink;
  auto p = localDiagnosticsPublisher::New(true, sink.fn());
  ASSERT_NE(p, nullptr);
  packetgateway::LocalDiagnostics data;
  data.Enabled = true;
  p->publish(data);  // taken by the delivery thread, which waits in the sink
  // Sample 1 must have left the queue before the next publish. Otherwise it could still be waiting
  // and be the one dropped.
  sink.waitEntered(1);
  p->publish(data);
  p->publish(data);  // two waiting
  p->publish(data);  // the oldest waiting one goes
  sink.release(3);
  sink.waitGot(3);
  // A periodic delivery still running when finish ends the periodic token fails.
  Settled(*p, [](const auto& c) { return c.Delivered + c.Errors == 3; });
  const packetgateway::DeliveryDiagnostics atFinish = p->finish(data);
  EXPECT_EQ(atFinish.Dropped, 1u);
  // Queued includes the dropped sample: four periodic ones and the final one.
  EXPECT_EQ(atFinish.Queued, 5u);
  // Every sample handed over counts once; on a loaded machine one may miss its deadline.
  const packetgateway::DeliveryDiagnostics d =
      Settled(*p, [](const auto& c) { return c.Delivered + c.Errors == 4; });
  EXPECT_EQ(d.Delivered + d.Errors, 4u);
  if (d.Errors == 0) {
    EXPECT_TRUE(d.FinalDelivered);
  }
  // The delivery thread appends to got under this lock, so reading it takes the lock too.
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.got.size(), 4u) << "every sample reached the sink";
  EXPECT_EQ(sink.got[0].Sequence, 1u);
  // The number is assigned when a sample is published, so a dropped one leaves a gap that a
  // receiver can notice.
  EXPECT_EQ(sink.got[1].Sequence, 3u) << "sample 2 was dropped";
  EXPECT_EQ(sink.got[2].Sequence, 4u);
  EXPECT_TRUE(sink.got[3].Final);
  EXPECT_EQ(sink.got[3].Sequence, 5u);
  EXPECT_EQ(sink.got[3].Data.Delivery.Dropped, 1u) << "a sample carries the counters of its moment";
}

TEST(LocalDiagnosticsPublisher, SlowSinkFailsAndFinishTwiceGivesTheSameCounters) {
  // Atomic because the sink increments it on the delivery thread while the test polls it.
  std::atomic<int> calls{0};
  auto p = localDiagnosticsPublisher::New(true, [&](const Ctx& ctx, const LocalDiagnosticsSample& s) {
    calls++;
    if (!s.Final) ctx->WaitFor(300ms);  // returns without error once its 250 ms token ended
    return Error();
  });
  p->publish({});
  // Waits up to about 1 s for the periodic delivery to start, so that finish cannot overtake it.
  // The sleep after it lets the delivery outlast its token.
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  p->finish({});
  const packetgateway::DeliveryDiagnostics first =
      Settled(*p, [](const auto& c) { return c.Delivered + c.Errors == 2; });
  // At least one, not exactly one, because the final delivery may also miss its limit on a loaded
  // machine.
  EXPECT_GE(first.Errors, 1u) << "the 300 ms periodic delivery counts as failed";
  EXPECT_EQ(first.Delivered + first.Errors, 2u);
  const packetgateway::DeliveryDiagnostics second = p->finish({});
  EXPECT_EQ(second.Queued, first.Queued);
  EXPECT_EQ(second.Delivered, first.Delivered);
  EXPECT_EQ(second.Errors, first.Errors);
  EXPECT_EQ(calls.load(), 2) << "a second finish delivered again";
  // Queued has to stay at its earlier value, since a finished publisher takes no more samples.
  p->publish({});
  EXPECT_EQ(p->finish({}).Queued, first.Queued) << "publish after finish queued";
}

// Only finish is called, so there is a single final sample. An exception that escaped the delivery
// thread would end the process, so the publisher has to turn it into a counted error, just like a
// returned one.
TEST(LocalDiagnosticsPublisher, ThrowingOrFailingSinkCountsAFailure) {
  for (bool throws : {true, false}) {
    auto p = localDiagnosticsPublisher::New(true, [&](const Ctx&, const LocalDiagnosticsSample&) -> Error {
      if (throws) throw std::runtime_error("sink");
      return Error::New("sink refused");
    });
    p->finish({});
    const packetgateway::DeliveryDiagnostics d = Settled(*p, [](const auto& c) { return c.Errors > 0; });
    EXPECT_EQ(d.Errors, 1u) << throws;
    EXPECT_FALSE(d.FinalDelivered) << throws;
  }
}

// A relay stream over fixed bytes, then a fixed error.
class scriptedStream : public RelayStream {
 public:
  scriptedStream(std::vector<uint8_t> bytes, Error end) : bytes_(std::move(bytes)), end_(std::move(end)) {}
  // Hands out at most out.size() bytes per call, and after the last byte gives the same end error
  // on every call.
  Result<size_t> Read(std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    if (at_ == bytes_.size()) return end_;
    const size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + ptrdiff_t(at_), n, out.begin());
    at_ += n;
    return n;
  }
  // Claims half of the data, rounded down, to produce partial writes: 10 bytes give 5.
  Result<size_t> Write(std::span<const uint8_t> data) override { return data.size() / 2; }
  Error SetDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetReadDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetWriteDeadline(std::optional<TimePoint>) override { return Error(); }
  void Close() override {}

 private:
  std::mutex mu_;
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
  Error end_;
};

// Two SSTP data packets of 8 bytes each.
std::vector<uint8_t> TwoDataPackets() { return {0x10, 0, 0, 8, 0xff, 3, 0, 0x21, 0x10, 0, 0, 8, 0xff, 3, 0, 0x21}; }

TEST(LocalTransport, CountsAndTheMissingNativeSocket) {
  EXPECT_FALSE(inspectTransport(nullptr).Enabled);
  auto raw = std::make_shared<scriptedStream>(TwoDataPackets(), kErrClosedConn);
  // When disabled, the very same connection comes back and there is no state, so nothing is
  // counted.
  localTransport off = newLocalTransport(raw, false);
  EXPECT_EQ(off.conn, raw);
  EXPECT_EQ(off.state, nullptr);

  localTransport t = newLocalTransport(raw, true);
  ASSERT_NE(t.state, nullptr);
  std::vector<uint8_t> buf(4);
  ASSERT_TRUE(t.conn->Read(buf).ok());
  ASSERT_TRUE(t.conn->Write(std::vector<uint8_t>(10)).ok());  // writes 5 of 10
  t.conn->Close();
  const LocalTransportSnapshot s = t.state->InspectTransport();
  EXPECT_TRUE(s.Enabled);
  // scriptedStream does not implement the native reader interface, so the snapshot reports the
  // socket as unsupported.
  EXPECT_FALSE(s.NativeSocketAttached);
  EXPECT_EQ(s.NativeSocket.SocketError, packetgateway::NativeSocketError::kUnsupported);
  EXPECT_EQ(s.RawRead.Calls, 1u);
  EXPECT_EQ(s.RawRead.Bytes, 4u);
  EXPECT_FALSE(s.RawRead.Pending);
  EXPECT_EQ(s.TLSWrite.PartialReturns, 1u);
  EXPECT_EQ(s.TLSWrite.LastReturnedBytes, 5);
  EXPECT_EQ(s.CloseCalls, 1u);
  EXPECT_TRUE(s.Closed);
}

TEST(LocalTransport, ReaderDeliversOneErrorAndStops) {
  // The background context is shared by the whole process. Had it ended, the child context below
  // would be done from the start and the reader would stop early.
  ASSERT_FALSE(Context::Background()->Done()) << "an earlier test ended the background context";
  Ctx ctx = Context::WithCancel(Context::Background());
  auto raw = std::make_shared<scriptedStream>(TwoDataPackets(), kErrClosedConn);
  localTransport t = newLocalTransport(raw, true);
  sstp::BufferedReader buffered(*t.conn);
  FrameReader reader(ctx, buffered, t.state);
  int frames = 0, errors = 0;
  for (;;) {
    std::optional<SessionRead> r = reader.Take(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(r.has_value());
    if (r->err) {
      errors++;
      break;
    }
    frames++;
    EXPECT_GT(r->transportReadCompletedNanos, 0);
  }
  // The error is the last delivery, so a further Take has to run into its time limit.
  EXPECT_FALSE(reader.Take(std::chrono::steady_clock::now() + 100ms).has_value()) << "a second delivery";
  // The reader thread sets Completed and the final phase as it ends, so the snapshot is taken
  // after the join.
  reader.Join();
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(errors, 1);
  const LocalTransportReader r = t.state->InspectTransport().Reader;
  // Two frames and the failed read make three returns. The failed read adds no bytes, so
  // FrameBytes stays at 8 + 8 = 16, but its error is delivered and received like a frame.
  EXPECT_EQ(r.ReadReturns, 3u);
  EXPECT_EQ(r.FrameBytes, 16u);
  EXPECT_EQ(r.DeliverReturns, 3u);
  EXPECT_EQ(r.MainReceived, 3u);
  EXPECT_EQ(r.LastReadError, kTransportClosed);
  EXPECT_EQ(r.IncomingCapacity, int64_t(kReadQueueSlots));
  EXPECT_TRUE(r.Completed);
  EXPECT_EQ(r.Phase, kReaderFinished);
  ctx->Cancel();
}

// One packet more than the queue has slots, with no consumer, leaves the reader blocked in its
// last delivery. Cancelling the session has to release it.
TEST(LocalTransport, ReadAbandonedWhenTheSessionEnds) {
  Ctx ctx = Context::WithCancel(Context::Background());
  std::vector<uint8_t> many;
  for (size_t i = 0; i < kReadQueueSlots + 1; ++i) {
    const std::vector<uint8_t> one = TwoDataPackets();
    // Copies the first 8 bytes, which is one packet of the two.
    many.insert(many.end(), one.begin(), one.begin() + 8);
  }
  auto raw = std::make_shared<scriptedStream>(many, kErrEOF);
  localTransport t = newLocalTransport(raw, true);
  sstp::BufferedReader buffered(*t.conn);
  FrameReader reader(ctx, buffered, t.state);
  // Nobody takes: the ninth read waits for room until the session ends.
  for (int i = 0; i < 4000 && t.state->InspectTransport().Reader.DeliverCalls < kReadQueueSlots + 1; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // Cancelling only after the extra delivery has begun makes the counts exact: a full queue of
  // completed deliveries and one cancelled. An earlier cancel could stop the reader with fewer.
  ctx->Cancel();
  reader.Join();
  const LocalTransportReader r = t.state->InspectTransport().Reader;
  EXPECT_EQ(r.DeliverReturns, kReadQueueSlots);
  EXPECT_EQ(r.DeliverCanceled, 1u);
  EXPECT_EQ(r.MaximumObservedIncomingDepth, int64_t(kReadQueueSlots));
  EXPECT_TRUE(r.Completed);
}

}  // namespace
}  // namespace velora::ternwick::exit
