#include "desktop/network/tun/data_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "desktop/network/tun/fake_packet_device.h"

namespace velora {
namespace {

class RecordingEngine : public RelayEngine {
 public:
  Error SendSstpDataPackets(std::span<const std::span<const uint8_t>> batch) override {
    std::lock_guard<std::mutex> lock(mu);
    for (auto frame : batch) frames.emplace_back(frame.begin(), frame.end());
    batches.push_back(batch.size());
    cv.notify_all();
    return fail ? Error::New("broken pipe") : Error();
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<size_t> batches;  // frames per send
  bool fail = false;
};

std::vector<uint8_t> Ipv6(size_t total, size_t payload_field) {
  std::vector<uint8_t> p(total, 0);
  if (total >= 6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload_field >> 8);
    p[5] = static_cast<uint8_t>(payload_field);
  }
  return p;
}

TEST(DataRelayTest, ReadBufferSizeAndClassification) {
  EXPECT_EQ(DataRelay::ReadBufferSize(1400), 1520u);
  EXPECT_EQ(DataRelay::ReadBufferSize(9000), 9004u);

  std::vector<uint8_t> v4(60, 0);
  v4[0] = 0x45;
  EXPECT_EQ(DataRelay::ClassifyPacket(v4, false), 0x0021);
  EXPECT_EQ(DataRelay::ClassifyPacket(Ipv6(1280, 1240), false), 0);  // no local IPv6 yet
  EXPECT_EQ(DataRelay::ClassifyPacket(Ipv6(1280, 1240), true), 0x0057);
  EXPECT_EQ(DataRelay::ClassifyPacket(Ipv6(1280, 1200), true), 0);
  EXPECT_EQ(DataRelay::ClassifyPacket(Ipv6(39, 0), true), 0);
  std::vector<uint8_t> five = {0x50, 0, 0, 0};
  EXPECT_EQ(DataRelay::ClassifyPacket(five, true), 0);
}

struct RelayFixture {
  RelayFixture() {
    tunProcessHooks().creator = [this](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
      auto d = std::make_unique<FakePacketDevice>();
      device = d.get();
      return std::unique_ptr<TunPacketDevice>(std::move(d));
    };
    tun = std::make_unique<TunInterface>("t", 1400, nullptr,
                                         [](std::string_view key, std::span<const FmtArg>) { return std::string(key); });
    EXPECT_TRUE(tun->Create().ok());
  }
  ~RelayFixture() { tunProcessHooks() = saved; }
  TunProcessHooks saved = tunProcessHooks();
  FakePacketDevice* device = nullptr;
  std::unique_ptr<TunInterface> tun;
};

TEST(DataRelayTest, FramesCarryProtocolAndStartTwiceFails) {
  RelayFixture f;
  RecordingEngine engine;
  {
    DataRelay relay(f.tun.get(), &engine, DataRelayOptions{}, nullptr);
    ASSERT_TRUE(relay.Start().ok());
    EXPECT_EQ(relay.Start().message(), "tun.data_relay_already_running");
    std::vector<uint8_t> v4(60, 7);
    v4[0] = 0x45;
    f.device->Push(Ipv6(1280, 1240));  // dropped: no local IPv6
    f.device->Push(v4);
    ASSERT_TRUE(engine.WaitFrames(1));
    relay.Stop();
    EXPECT_TRUE(f.tun->Close().ok());
  }
  ASSERT_EQ(engine.frames.size(), 1u);
  EXPECT_EQ(engine.frames[0].size(), 62u);
  EXPECT_EQ(engine.frames[0][0], 0x00);
  EXPECT_EQ(engine.frames[0][1], 0x21);
  EXPECT_EQ(engine.frames[0][2], 0x45);
}

TEST(DataRelayTest, PacketsWaitingTogetherLeaveInOneSendInOrder) {
  RelayFixture f;
  RecordingEngine engine;
  std::vector<std::vector<uint8_t>> burst;
  constexpr size_t kWaiting = DataRelay::kMaxBatch + 8;  // IP packets waiting
  for (size_t i = 0; i < kWaiting; ++i) {
    std::vector<uint8_t> v4(20 + i, static_cast<uint8_t>(i));
    v4[0] = 0x45;
    burst.push_back(v4);
    if (i == 3) burst.push_back({0x50, 1, 2, 3});  // not IP: dropped from the batch
  }
  f.device->PushAll(burst);  // waiting before the relay's first read
  {
    DataRelayOptions no_queue;
    no_queue.queue_bytes = 0;  // each turn reads one batch and sends it
    DataRelay relay(f.tun.get(), &engine, no_queue, nullptr);
    ASSERT_TRUE(relay.Start().ok());
    ASSERT_TRUE(engine.WaitFrames(kWaiting));
    std::vector<uint8_t> lone(60, 9);
    lone[0] = 0x45;
    f.device->Push(lone);  // a single packet still goes at once, on its own
    ASSERT_TRUE(engine.WaitFrames(kWaiting + 1));
    relay.Stop();
    EXPECT_TRUE(f.tun->Close().ok());
  }
  // At most kMaxBatch read at a time: kMaxBatch of those waiting (one of them not IP),
  // then the 9 left, then the lone one.
  EXPECT_EQ(engine.batches, (std::vector<size_t>{DataRelay::kMaxBatch - 1, 9, 1}));
  ASSERT_EQ(engine.frames.size(), kWaiting + 1);
  for (size_t i = 0; i < kWaiting; ++i) {
    ASSERT_EQ(engine.frames[i].size(), 2 + 20 + i) << i;
    EXPECT_EQ(engine.frames[i][0], 0x00);
    EXPECT_EQ(engine.frames[i][1], 0x21);
    EXPECT_EQ(engine.frames[i].back(), i) << i;
  }
  EXPECT_EQ(engine.frames[kWaiting].size(), 62u);
}

// An engine whose connection takes nothing while `stalled` (as a full socket would).
class StallingEngine : public RecordingEngine {
 public:
  bool WaitSendable(std::chrono::milliseconds limit) override {
    polls.fetch_add(1);
    if (!stalled.load()) return true;
    std::this_thread::sleep_for(limit);
    return false;
  }
  void CountDroppedPackets(size_t packets) override { counted_drops += packets; }
  // The adapter shows its packets gone as soon as a read takes them; the relay counts what
  // that read dropped afterwards, before it next asks whether it may send.
  bool WaitForTheNextPoll() {
    const uint64_t seen = polls.load();
    for (int i = 0; i < 500 && polls.load() == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return polls.load() != seen;
  }
  std::atomic<bool> stalled{true};
  std::atomic<uint64_t> counted_drops{0};
  std::atomic<uint64_t> polls{0};
};

std::vector<uint8_t> Tcp4(uint16_t port, size_t size, uint8_t mark) {
  std::vector<uint8_t> p(size, mark);
  p[0] = 0x45;
  p[6] = p[7] = 0;  // not a fragment
  p[9] = 6;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 1;
  p[20] = static_cast<uint8_t>(port >> 8);
  p[21] = static_cast<uint8_t>(port);
  return p;
}

TEST(DataRelayTest, StalledConnectionKeepsTheReaderReadingWithinTheBound) {
  RelayFixture f;
  StallingEngine engine;
  DataRelayOptions options;
  const size_t slot = 2 + DataRelay::ReadBufferSize(1400);
  options.queue_bytes = 256 * slot;
  constexpr size_t kBulk = 2000;
  {
    DataRelay relay(f.tun.get(), &engine, options, nullptr);
    ASSERT_TRUE(relay.Start().ok());
    for (size_t i = 0; i < kBulk; i += 100) {
      std::vector<std::vector<uint8_t>> burst;
      for (size_t j = 0; j < 100; ++j) burst.push_back(Tcp4(40000, 1400, 'b'));
      f.device->PushAll(std::move(burst));
    }
    // The reader takes every packet although nothing leaves: the adapter's ring never
    // fills behind a stalled connection.
    for (int i = 0; i < 500 && f.device->Waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(f.device->Waiting(), 0u);
    ASSERT_TRUE(engine.WaitForTheNextPoll());
    {
      std::lock_guard<std::mutex> lock(engine.mu);
      EXPECT_TRUE(engine.frames.empty());
    }
    EXPECT_GE(relay.dropped(), kBulk - 256);
    EXPECT_LE(relay.peak_queued_bytes(), options.queue_bytes);
    EXPECT_EQ(engine.counted_drops.load(), relay.dropped());

    // A ping behind the backlog leaves among the first once the connection drains, and the
    // rest of what was queued follows.
    f.device->Push(Tcp4(50000, 84, 'p'));
    for (int i = 0; i < 500 && f.device->Waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(engine.WaitForTheNextPoll());  // the ping's read may have dropped one more
    engine.stalled = false;
    const size_t queued = kBulk - relay.dropped() + 1;
    ASSERT_TRUE(engine.WaitFrames(queued));
    f.device->Push(Tcp4(40000, 1400, 'c'));  // the session goes on after the stall
    ASSERT_TRUE(engine.WaitFrames(queued + 1));
    relay.Stop();
    EXPECT_TRUE(f.tun->Close().ok());
    EXPECT_EQ(relay.dropped(), kBulk + 1 - queued);
  }
  // Behind at most one turn of the bulk flow (which had not had its first), not behind
  // all of its backlog.
  size_t ping = 0;
  while (ping < engine.frames.size() && engine.frames[ping].back() != 'p') ++ping;
  EXPECT_LE(ping, DataRelay::kFlowQuantum / 1402 + 1);
  EXPECT_LT(DataRelay::kFlowQuantum / 1402 + 1, 256 - DataRelay::kMaxBatch);  // less than the backlog
  EXPECT_EQ(engine.frames.back().back(), 'c');
  EXPECT_EQ(engine.frames.back().size(), 1402u);
}

// A stalled engine that notes, at each wait for the connection, how many reads the adapter
// has had so far.
class ReadCountingEngine : public StallingEngine {
 public:
  explicit ReadCountingEngine(FakePacketDevice* device) : device_(device) {}
  bool WaitSendable(std::chrono::milliseconds limit) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      reads_at_wait.push_back(device_->Reads());
    }
    return StallingEngine::WaitSendable(limit);
  }
  std::vector<int> reads_at_wait;  // guarded by mu

 private:
  FakePacketDevice* device_;
};

TEST(DataRelayTest, FullQueueBehindStalledConnectionReadsOneBatchPerWait) {
  RelayFixture f;
  ReadCountingEngine engine(f.device);
  DataRelayOptions options;
  const size_t slot = 2 + DataRelay::ReadBufferSize(1400);
  constexpr size_t kSlots = 4 * DataRelay::kMaxBatch;
  options.queue_bytes = kSlots * slot;
  constexpr size_t kBulk = 20 * DataRelay::kMaxBatch;
  std::vector<std::vector<uint8_t>> bulk;
  for (size_t i = 0; i < kBulk; ++i) bulk.push_back(Tcp4(40000, 1400, 'b'));
  f.device->PushAll(std::move(bulk));  // waiting before the relay's first read
  {
    DataRelay relay(f.tun.get(), &engine, options, nullptr);
    ASSERT_TRUE(relay.Start().ok());
    // Still read to the end, a batch at a time, dropping as it goes.
    for (int i = 0; i < 500 && f.device->Waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(f.device->Waiting(), 0u);
    relay.Stop();
    EXPECT_TRUE(f.tun->Close().ok());
    // Room for a read is made before it (a read that then finds the adapter empty may
    // have cost one batch more).
    EXPECT_GE(relay.dropped(), kBulk - kSlots);
    EXPECT_LE(relay.dropped(), kBulk - kSlots + DataRelay::kMaxBatch);
    EXPECT_EQ(engine.counted_drops.load(), relay.dropped());
  }
  std::lock_guard<std::mutex> lock(engine.mu);
  EXPECT_TRUE(engine.frames.empty());
  ASSERT_GE(engine.reads_at_wait.size(), 2u);
  // The empty queue takes as many batches as it has room for, no more; a full one takes
  // one batch per wait, not a turn's worth of reads that would mostly be dropped.
  EXPECT_EQ(engine.reads_at_wait[0], static_cast<int>(kSlots / DataRelay::kMaxBatch));
  for (size_t i = 1; i < engine.reads_at_wait.size(); ++i) {
    EXPECT_LE(engine.reads_at_wait[i] - engine.reads_at_wait[i - 1], 1) << i;
  }
  // The rule behind it, at its edges.
  const struct {
    size_t free_slots;
    size_t rounds;
  } cases[] = {
      {0, 1},
      {DataRelay::kMaxBatch - 1, 1},
      {2 * DataRelay::kMaxBatch + 1, 2},
      {DataRelay::kReadRounds * DataRelay::kMaxBatch, DataRelay::kReadRounds},
      {100 * DataRelay::kMaxBatch, DataRelay::kReadRounds},
  };
  for (const auto& c : cases) EXPECT_EQ(DataRelay::ReadRounds(c.free_slots), c.rounds) << c.free_slots;
}

TEST(DataRelayTest, SendFailureEndsTheTaskButStaysRunning) {
  RelayFixture f;
  RecordingEngine engine;
  engine.fail = true;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::condition_variable lines_cv;
  auto has_line = [&](const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  {
    DataRelay relay(f.tun.get(), &engine, DataRelayOptions{false, false}, [&](const std::string& l) {
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.push_back(l);
      lines_cv.notify_all();
    });
    ASSERT_TRUE(relay.Start().ok());
    std::vector<uint8_t> v4(20, 0);
    v4[0] = 0x45;
    f.device->Push(v4);
    f.device->Push(v4);
    {
      std::unique_lock<std::mutex> lock(lines_mu);
      ASSERT_TRUE(lines_cv.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return has_line("TUN -> SSTP data transmission stopped"); }));
    }
    EXPECT_TRUE(relay.running());
    EXPECT_FALSE(relay.Start().ok());
    relay.Stop();
    EXPECT_TRUE(f.tun->Close().ok());
  }
  EXPECT_EQ(engine.batches.size(), 1u);  // the task ended after the first failure
  std::lock_guard<std::mutex> lock(lines_mu);
  EXPECT_TRUE(has_line("Failed to send data via SSTP: broken pipe"));
  EXPECT_EQ(lines.back(), "PPP data relay stopped");
}

}  // namespace
}  // namespace velora
