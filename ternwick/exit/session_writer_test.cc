#include "ternwick/exit/session_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ternwick/internal/sstp/errors.h"
#include "ternwick/internal/sstp/packet.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// Records what is written; a closed gate holds writes back until it opens or the write
// deadline passes (a relay that takes nothing).
class RecordingStream : public RelayStream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return sstp::kErrEndOfStream; }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::unique_lock<std::mutex> lock(mu);
    const auto deadline = writeDeadline.value_or(TimePoint::max());
    if (!open) held++;
    if (!cv.wait_until(lock, deadline, [&] { return open || closed; })) return Error::New("i/o timeout");
    if (closed) return Error::New("use of closed network connection");
    wire.insert(wire.end(), data.begin(), data.end());
    writes++;
    return data.size();
  }
  Error SetDeadline(std::optional<TimePoint> d) override { return SetWriteDeadline(d); }
  Error SetReadDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetWriteDeadline(std::optional<TimePoint> d) override {
    std::lock_guard<std::mutex> lock(mu);
    writeDeadline = d;
    return Error();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // The SSTP packets written so far: (control?, bytes).
  std::vector<std::pair<bool, std::vector<uint8_t>>> Packets() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::pair<bool, std::vector<uint8_t>>> out;
    for (size_t at = 0; at + 4 <= wire.size();) {
      const size_t n = static_cast<size_t>(wire[at + 2] & 0x0f) << 8 | wire[at + 3];
      out.push_back({wire[at + 1] == 1, std::vector<uint8_t>(wire.begin() + at, wire.begin() + at + n)});
      at += n;
    }
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = true, closed = false;
  int writes = 0, held = 0;  // writes done; writes that met a closed gate
  std::optional<TimePoint> writeDeadline;
  std::vector<uint8_t> wire;
};

std::vector<uint8_t> IPPacket(uint8_t first, size_t n, uint8_t fill = 0) {
  std::vector<uint8_t> p(n, fill);
  p[0] = first;
  return p;
}

packetgateway::OutputBatch One(std::vector<uint8_t> packet, uint16_t port = 1) {
  packetgateway::OutputBatch b;
  b.Flow.Protocol = 17;
  b.Flow.ClientPort = port;
  b.Packets.push_back(std::move(packet));
  b.Datagram = true;
  return b;
}

struct WriterRig {
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
  std::shared_ptr<packetgateway::Budget> host = packetgateway::Budget::NewRoot(512ll << 20);
  Ctx ctx = Context::WithCancel(Context::Background());
  std::atomic<int> fails{0};
  std::shared_ptr<SessionWriter> writer;

  explicit WriterRig(packetgateway::ResourceProfile profile = 0, std::chrono::milliseconds deadline = 8000ms,
                     bool diagnostics = false) {
    WriterSettings s;
    s.diagnostics = diagnostics;
    s.resourceProfile = profile;
    s.hostBudget = host;
    s.limits = *packetgateway::NormalizeResourceLimits(profile, {});
    s.writeDeadline = deadline;
    writer = SessionWriter::New(ctx, stream, [this] {
      fails++;
      ctx->Cancel();
      stream->Close();
    }, s);
  }
  ~WriterRig() {
    ctx->Cancel();
    if (writer) writer->Wait();
  }
};

TEST(ExitSessionWriter, FramesIPPacketsByVersionAndCountsThem) {
  WriterRig rig;
  ASSERT_TRUE(rig.writer);
  EXPECT_EQ(rig.host->Usage().first, rig.writer->budget()->Usage().first);
  ASSERT_TRUE(rig.writer->Batch(One(IPPacket(0x45, 20))));
  ASSERT_TRUE(rig.writer->Batch(One(IPPacket(0x60, 40), 2)));
  const auto control = *sstp::Control(sstp::kEchoRequest, {});
  EXPECT_FALSE(rig.writer->Send(control));  // waits for its write, after the data already queued or before
  for (int i = 0; i < 200 && rig.writer->packets() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.writer->packets(), 2);
  EXPECT_EQ(rig.writer->bytes(), 60);
  int data = 0;
  for (auto& [isControl, p] : rig.stream->Packets()) {
    if (isControl) continue;
    ++data;
    if (p.size() == 28) {
      EXPECT_EQ(p[3], 28);
      EXPECT_EQ(p[6] << 8 | p[7], 0x0021);
    } else {
      EXPECT_EQ(p.size(), 48u);
      EXPECT_EQ(p[6] << 8 | p[7], 0x0057);
    }
  }
  EXPECT_EQ(data, 2);
}

// Data queued while a write is under way leaves in one write after it (a control unit
// arriving meanwhile is written on its own), and every packet is counted and released.
TEST(ExitSessionWriter, PlainModeWritesQueuedDataTogether) {
  WriterRig rig;
  ASSERT_TRUE(rig.writer);
  rig.stream->open = false;
  ASSERT_TRUE(rig.writer->Batch(One(IPPacket(0x45, 100, 1))));
  auto held = [&] {
    std::lock_guard<std::mutex> lock(rig.stream->mu);
    return rig.stream->held;
  };
  for (int i = 0; i < 400 && held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(held(), 1);  // the first packet waits at the gate
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(rig.writer->Batch(One(IPPacket(0x45, 100, uint8_t(i + 2)), uint16_t(i + 2))));
  }
  const auto control = *sstp::Control(sstp::kEchoRequest, {});
  std::thread sender([&] { EXPECT_FALSE(rig.writer->Send(control)); });
  std::this_thread::sleep_for(50ms);  // the control unit is queued
  rig.stream->Open();
  sender.join();
  for (int i = 0; i < 400 && rig.writer->packets() < 31; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.writer->packets(), 31);
  EXPECT_EQ(rig.writer->bytes(), 3100);
  auto packets = rig.stream->Packets();
  ASSERT_EQ(packets.size(), 32u);
  EXPECT_FALSE(packets[0].first);
  std::set<uint8_t> fills;
  int controls = 0;
  for (const auto& [isControl, p] : packets) {
    controls += isControl;
    if (isControl) continue;
    ASSERT_EQ(p.size(), 108u);
    fills.insert(p.back());
  }
  EXPECT_EQ(fills.size(), 31u);
  EXPECT_EQ(controls, 1);
  {
    // The first packet, the control unit and the rest together (one more write if the
    // gathering met the control unit arriving): not one write per packet.
    std::lock_guard<std::mutex> lock(rig.stream->mu);
    EXPECT_LE(rig.stream->writes, 4);
  }
  // Every charge went back to the queue.
  for (int i = 0; i < 200 && rig.writer->queue()->Snapshot().Bytes != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.writer->queue()->Snapshot().Bytes, 0);
}

TEST(ExitSessionWriter, BatchedModeWritesAtMostEightControlUnitsInARowWhileDataWaits) {
  WriterRig rig(1);
  ASSERT_TRUE(rig.writer);
  rig.stream->open = false;
  const auto control = *sstp::Control(sstp::kEchoRequest, {});
  // The writer first blocks on one data packet, so the other data and the control units
  // queue up together behind it. (Started first, the senders could let a loaded writer
  // take nine control units while no data was queued yet, which the rule allows.)
  ASSERT_TRUE(rig.writer->Batch(One(IPPacket(0x45, 100), 0)));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(rig.stream->mu);
      if (rig.stream->held > 0) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i) senders.emplace_back([&] { EXPECT_FALSE(rig.writer->Send(control)); });
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(rig.writer->Batch(One(IPPacket(0x45, 100), static_cast<uint16_t>(i))));
  std::this_thread::sleep_for(100ms);
  rig.stream->Open();
  for (auto& t : senders) t.join();
  for (int i = 0; i < 200 && rig.writer->packets() < 20; ++i) std::this_thread::sleep_for(5ms);
  auto packets = rig.stream->Packets();
  size_t lastData = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].first) lastData = i;
  }
  int run = 0, longest = 0;
  for (size_t i = 0; i <= lastData; ++i) {
    run = packets[i].first ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 8);
  EXPECT_EQ(rig.writer->packets(), 20);
  // The batched form checks what it is asked to send.
  EXPECT_TRUE(rig.writer->Send(std::vector<uint8_t>(4096, 0x10)).Is(sstp::kErrSstpFrameInvalid));
  std::vector<uint8_t> badVersion = control;
  badVersion[0] = 0x20;
  EXPECT_TRUE(rig.writer->Send(badVersion).Is(sstp::kErrSstpFrameInvalid));
  std::vector<uint8_t> badLength = control;
  badLength[3]++;
  EXPECT_TRUE(rig.writer->Send(badLength).Is(sstp::kErrSstpFrameInvalid));
}

TEST(ExitSessionWriter, AStalledRelayFailsTheWriteAndEverythingIsReturnedToTheBudget) {
  for (packetgateway::ResourceProfile profile : {0, 1}) {
    WriterRig rig(profile, 300ms);  // the 8 s write limit, shortened
    ASSERT_TRUE(rig.writer);
    rig.stream->open = false;
    EXPECT_GT(rig.host->Usage().first, 0);
    for (int i = 0; i < 10; ++i) rig.writer->Batch(One(IPPacket(0x45, 1000), static_cast<uint16_t>(i)));
    const auto control = *sstp::Control(sstp::kEchoRequest, {});
    Error err = rig.writer->Send(control);
    EXPECT_TRUE(err) << int(profile);
    rig.writer->Wait();
    EXPECT_EQ(rig.fails.load(), 1);
    EXPECT_EQ(rig.writer->budget()->Usage().first, 0) << int(profile);
    EXPECT_EQ(rig.host->Usage().first, 0) << int(profile);
    EXPECT_EQ(rig.writer->Send(control).message(), "closed");
    EXPECT_FALSE(rig.writer->Batch(One(IPPacket(0x45, 20))));
  }
}

// A relay that takes nothing for a while (shorter than the write limit): the gateway's
// packets never wait on the writer, what the queue holds stays within its bound and the
// session's budget, the rest is dropped and counted, and once the relay drains the queued
// packets leave and new ones follow without a failure.
TEST(ExitSessionWriter, AStalledRelayDropsWithinTheBoundAndTheSessionRecoversWhenItDrains) {
  for (packetgateway::ResourceProfile profile : {0, 1}) {
    WriterRig rig(profile);
    ASSERT_TRUE(rig.writer);
    const packetgateway::Limits limits = *packetgateway::NormalizeResourceLimits(profile, {});
    rig.stream->open = false;
    int64_t accepted = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
      for (uint16_t port = 1; port <= 16; ++port) {
        (rig.writer->Batch(One(IPPacket(0x45, 1200, uint8_t(port)), port)) ? accepted : refused)++;
      }
      EXPECT_LE(rig.writer->budget()->Usage().first, limits.MemoryBytes) << int(profile);
    }
    const packetgateway::QueueSnapshot held = rig.writer->queue()->Snapshot();
    EXPECT_GT(refused, 0) << int(profile);
    EXPECT_EQ(held.DroppedDatagrams, uint64_t(refused)) << int(profile);
    EXPECT_LE(held.PeakBytes, limits.OutputBytes) << int(profile);
    EXPECT_LE(rig.writer->packets(), 64) << int(profile) << ": written while the relay took nothing";

    rig.stream->Open();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (rig.writer->packets() < accepted && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(rig.writer->packets(), accepted) << int(profile);
    EXPECT_EQ(rig.writer->queue()->Snapshot().Bytes, 0) << int(profile);
    const auto control = *sstp::Control(sstp::kEchoRequest, {});
    EXPECT_FALSE(rig.writer->Send(control)) << int(profile);
    EXPECT_TRUE(rig.writer->Batch(One(IPPacket(0x45, 1200))));
    while (rig.writer->packets() < accepted + 1 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(rig.writer->packets(), accepted + 1) << int(profile);
    EXPECT_EQ(rig.fails.load(), 0) << int(profile);
    EXPECT_EQ(rig.stream->Packets().size(), size_t(accepted + 2)) << int(profile);
  }
}

// The gateway's drained output through BatchEach: a relay that takes nothing fills the
// queue to its bound and the rest is refused packet by packet; once it drains, every
// packet taken is written in its flow's order, counted, and its charge returned.
TEST(ExitSessionWriter, BatchEachIsBoundedByAStalledRelayAndEveryPacketTakenIsWritten) {
  for (packetgateway::ResourceProfile profile : {0, 1}) {
    WriterRig rig(profile);
    ASSERT_TRUE(rig.writer);
    const packetgateway::Limits limits = *packetgateway::NormalizeResourceLimits(profile, {});
    rig.stream->open = false;
    size_t offered = 0, refused = 0;
    std::vector<packetgateway::OutputBatch> drain(4);
    for (int round = 0; round < 100; ++round) {
      for (uint16_t flow = 0; flow < drain.size(); ++flow) {
        drain[flow].Flow = packetgateway::FlowID{6, uint16_t(flow + 1), {}};
        drain[flow].Packets.clear();
        for (int i = 0; i < 16; ++i) {
          std::vector<uint8_t> p = IPPacket(0x45, 1200, uint8_t(flow));
          p[1] = uint8_t(round);  // the packet's place in its flow
          p[2] = uint8_t(i);
          drain[flow].Packets.push_back(std::move(p));
          offered++;
        }
      }
      refused += rig.writer->BatchEach(drain);
      EXPECT_LE(rig.writer->budget()->Usage().first, limits.MemoryBytes) << int(profile);
    }
    const packetgateway::QueueSnapshot held = rig.writer->queue()->Snapshot();
    EXPECT_GT(refused, 0u) << int(profile);
    EXPECT_EQ(held.DroppedPackets, refused) << int(profile);
    EXPECT_LE(held.PeakBytes, limits.OutputBytes) << int(profile);
    const int64_t accepted = int64_t(offered - refused);

    rig.stream->Open();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (rig.writer->packets() < accepted && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(rig.writer->packets(), accepted) << int(profile);
    EXPECT_EQ(rig.writer->bytes(), accepted * 1200) << int(profile);
    EXPECT_EQ(rig.writer->queue()->Snapshot().Bytes, 0) << int(profile);
    std::vector<int> last(drain.size(), -1);
    for (const auto& [isControl, p] : rig.stream->Packets()) {
      ASSERT_FALSE(isControl);
      const uint8_t flow = p.back();
      ASSERT_LT(flow, last.size());
      const int place = p[8 + 1] * 16 + p[8 + 2];
      EXPECT_GT(place, last[flow]) << int(profile) << ": flow " << int(flow) << " out of order";
      last[flow] = place;
    }
    rig.ctx->Cancel();
    rig.writer->Wait();
    EXPECT_EQ(rig.writer->BatchEach(drain), 64u) << int(profile) << ": all refused once the writer ended";
    EXPECT_EQ(rig.fails.load(), 0) << int(profile);
  }
}

// With local diagnostics the writer counts its frames and writes and records its first
// failure: a stalled relay leaves a write that failed after the write limit.
TEST(ExitSessionWriter, DiagnosticsRecordTheFirstFailure) {
  for (packetgateway::ResourceProfile profile : {0, 1}) {
    WriterRig rig(profile, 300ms, true);
    ASSERT_TRUE(rig.writer);
    ASSERT_NE(rig.writer->diagnostics(), nullptr);
    const auto control = *sstp::Control(sstp::kEchoRequest, {});
    ASSERT_FALSE(rig.writer->Send(control)) << int(profile);
    rig.stream->open = false;
    EXPECT_TRUE(rig.writer->Send(control)) << int(profile);
    rig.writer->Wait();
    const packetgateway::WriterDiagnostics d = rig.writer->diagnostics()->snapshot();
    EXPECT_EQ(d.Frames, 2u) << int(profile);
    EXPECT_EQ(d.ControlFrames, 2u) << int(profile);
    EXPECT_EQ(d.FailedFrames, 1u) << int(profile);
    EXPECT_EQ(d.Writes.Calls, 2u) << int(profile);
    EXPECT_EQ(d.Writes.Errors, 1u) << int(profile);
    const packetgateway::WriterFailureDiagnostics& f = d.FirstFailure;
    EXPECT_TRUE(f.Present) << int(profile);
    EXPECT_EQ(f.Batched, profile != 0) << int(profile);
    EXPECT_EQ(f.Stage, 3u) << int(profile);
    EXPECT_TRUE(f.OriginalWriteError) << int(profile);
    EXPECT_EQ(f.ControlFrames, 1u) << int(profile);
    EXPECT_EQ(f.CompleteFrames, 0u) << int(profile);
    EXPECT_EQ(f.WriteReturnedBytes, 0) << int(profile);
    EXPECT_GE(f.BatchElapsedNanos, 300'000'000) << int(profile);
    EXPECT_EQ(f.ErrorNodes, 1u) << int(profile);
  }
  WriterRig plain;
  EXPECT_EQ(plain.writer->diagnostics(), nullptr);
}

TEST(ExitSessionWriter, RefusesMissingPartsAndAnEndedContext) {
  WriterSettings s;
  s.limits = *packetgateway::NormalizeResourceLimits(0, {});
  auto stream = std::make_shared<RecordingStream>();
  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  EXPECT_EQ(SessionWriter::New(ended, stream, [] {}, s), nullptr);
  EXPECT_EQ(SessionWriter::New(Context::Background(), nullptr, [] {}, s), nullptr);
  EXPECT_EQ(SessionWriter::New(Context::Background(), stream, nullptr, s), nullptr);
  s.hostBudget = packetgateway::Budget::NewRoot(1000);
  Ctx caller = Context::WithCancel(Context::Background());
  EXPECT_EQ(SessionWriter::New(caller, stream, [] {}, s), nullptr);
  EXPECT_EQ(s.hostBudget->Usage().first, 0);
  EXPECT_FALSE(caller->Done()) << "a refused writer ended its caller's context";
  EXPECT_FALSE(Context::Background()->Done());
}

}  // namespace
}  // namespace velora::ternwick::exit
