/*
 * Exercises the queue's admission limits, service order, control-segment test and release
 * accounting. Most cases use a small root budget and filler packets whose sizes put the cost,
 * length + 64, just inside or outside a limit, then compare the snapshot counters with sums worked
 * out by hand. Threads appear only where a writer has to block. There the test spins until
 * WaitingWriters shows the writer asleep before it releases room or cancels, so the outcome does
 * not depend on timing.
 */
#include "ternwick/packetgateway/fair_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "ternwick/netstack/tcp_segment.h"

namespace velora::packetgateway {
namespace {

using netstack::kACK;
using netstack::kFIN;
using netstack::kPSH;
using netstack::kRST;
using netstack::kSYN;

const Address kQueuedClient = Address::Parse("100.64.0.2");

// The target is fixed, so two flows differ only by protocol and client port.
FlowID Flow(uint8_t protocol, uint16_t client_port) {
  return FlowID{protocol, client_port, Target{Address::Parse("1.2.3.4"), 443}};
}

// A TCP segment of `flow` toward the client.
std::vector<uint8_t> Segment(const FlowID& flow, uint8_t flags, size_t payload = 0) {
  // The target is the source and the client the destination, the direction protectedTCPPacket
  // expects.
  netstack::TupleKey key{flow.target.addr, flow.target.port, kQueuedClient, flow.ClientPort};
  std::vector<uint8_t> data(payload, 0x5A);
  netstack::OutSegment s;
  s.seq = 1000;
  s.ack = 2000;
  s.flags = flags;
  s.window = 1000;
  s.payload = data;
  return netstack::BuildSegment(key, s);
}

OutputBatch Batch(const FlowID& flow, std::vector<std::vector<uint8_t>> packets, bool datagram = false) {
  return OutputBatch{flow, std::move(packets), datagram};
}

// Not a real packet beyond its size, which is enough here: a plain queue does not parse packets,
// and the deficit test uses UDP flows, which are rejected as protected before parsing.
std::vector<uint8_t> Filled(size_t n) { return std::vector<uint8_t>(n, 0x45); }

TEST(FairQueueTest, Construction) {
  auto budget = Budget::NewRoot(4 << 20);
  // One sixteenth of 2,097,152 is 131,072, held back for control segments; the TCP flow limit is
  // the remaining 1,966,080.
  auto drr = FairQueue::NewFairQueueWithResources(budget, 2'097'152, 262'144, 0, 1, true);
  ASSERT_TRUE(drr);
  EXPECT_EQ(drr->Snapshot().Diagnostics.TCPFlowLimitBytes, 1'966'080);
  // Resource 0 falls through to the TCP profile: twice the target of profile 4 is 2 * 1,048,576,
  // which equals max.
  auto plain = FairQueue::NewFairQueueWithResources(budget, 2'097'152, 262'144, 4, 0, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Snapshot().Diagnostics.TCPFlowLimitBytes, 2'097'152);
  // The two reservations add up to 4,194,304, the whole root budget, although nothing is queued
  // yet.
  EXPECT_EQ(budget->Usage().first, 2 * 2'097'152);
  EXPECT_FALSE(FairQueue::NewFairQueueWithResources(budget, 2'097'152, 262'144, 0, 0));  // no room left
  // A resource profile together with a send profile is refused.
  EXPECT_FALSE(FairQueue::NewFairQueueWithResources(budget, 1, 1, 1, 1));
  EXPECT_FALSE(FairQueue::NewFairQueueWithResources(budget, 1, 1, 0, 3));
  EXPECT_FALSE(FairQueue::NewFairQueueWithTCPProfile(budget, 1, 1, 5));
  // Nothing is charged in either queue, so Close returns the reservations at once.
  drr->Close();
  plain->Close();
  EXPECT_EQ(budget->Usage().first, 0);
}

TEST(FairQueueTest, BatchValidityAndImmediateRefusals) {
  auto budget = Budget::NewRoot(1 << 20);
  auto q = FairQueue::NewFairQueue(budget, 2000, 1500, true);
  ASSERT_TRUE(q);
  const FlowID udp = Flow(17, 5000);
  struct Case {
    const char* name;
    OutputBatch batch;
    bool accepted;
  };
  // The cases share one queue, so the accepted 20-byte packet leaves 84 charged. After it, 1,400
  // bytes cost 1,464 against 1,416 left in the flow. The last batch costs 1,064 + 964 = 2,028,
  // over both limits, and is counted as global because that test comes first.
  Case cases[] = {
      {"19 bytes", Batch(udp, {Filled(19)}), false},
      {"4088 bytes", Batch(udp, {Filled(20), Filled(4088)}), false},
      {"empty", Batch(udp, {}), false},
      {"20 bytes", Batch(udp, {Filled(20)}), true},
      {"over the flow limit", Batch(udp, {Filled(1400)}, true), false},
      {"over the free space", Batch(Flow(17, 5001), {Filled(1000), Filled(900)}), false},
  };
  for (Case& c : cases) EXPECT_EQ(q->Enqueue(std::move(c.batch)), c.accepted) << c.name;
  QueueSnapshot s = q->Snapshot();
  EXPECT_EQ(s.Diagnostics.RejectedInvalid, 3u);
  // The refused datagram batch is one drop, while the other refused batch below counts both of its
  // packets. Invalid batches appear in neither counter.
  EXPECT_EQ(s.DroppedDatagrams, 1u);
  EXPECT_EQ(s.DroppedPackets, 2u);
  EXPECT_EQ(s.Diagnostics.RejectedFlowBytes, 1u);
  EXPECT_EQ(s.Diagnostics.RejectedGlobalBytes, 1u);
  EXPECT_EQ(s.Bytes, 84);
  // The packet is 107 bytes long and costs 171, which fits beside the 84 already charged.
  EXPECT_TRUE(q->Enqueue(Batch(udp, {Filled(4087 - 4000 + 20)})));
}

TEST(FairQueueTest, WaitsOnlyForGlobalSpace) {
  auto budget = Budget::NewRoot(1 << 20);
  auto q = FairQueue::NewFairQueue(budget, 2000, 1900, true);
  const FlowID a = Flow(6, 1), b = Flow(6, 2);
  // Costs 1,464, leaving 436 in flow a and 536 in the whole queue. The next batch for a, at 1,064,
  // is thus short of both, and the flow shortage has to win for it to be refused without waiting.
  ASSERT_TRUE(q->Enqueue(Batch(a, {Filled(1400)})));

  Ctx ctx = Context::WithCancel(Context::Background());
  // Would pass its flow's limit: refused at once, never waits.
  EXPECT_FALSE(q->EnqueueWait(ctx, Batch(a, {Filled(1000)})));
  // A context already over: WaitCanceled and no drop count.
  Ctx over = Context::WithCancel(Context::Background());
  over->Cancel();
  EXPECT_FALSE(q->EnqueueWait(over, Batch(b, {Filled(100)})));
  EXPECT_EQ(q->Snapshot().Diagnostics.WaitCanceled, 1u);
  // The one drop is the flow refusal; the canceled call added none.
  EXPECT_EQ(q->Snapshot().DroppedPackets, 1u);

  // Only global space lacks: waits until a release frees enough.
  std::thread writer([&] { EXPECT_TRUE(q->EnqueueWait(ctx, Batch(b, {Filled(1000)}))); });
  while (q->Snapshot().Diagnostics.WaitingWriters == 0) std::this_thread::yield();
  auto popped = q->Pop();
  ASSERT_TRUE(popped);
  EXPECT_EQ(q->Snapshot().Diagnostics.WaitingWriters, 1);  // popping alone frees nothing
  // The release brings the charge from 1,464 to zero, so the writer's 1,064 fits.
  popped->release();
  writer.join();
  EXPECT_EQ(q->Snapshot().Diagnostics.WaitCalls, 1u);
  EXPECT_EQ(q->Snapshot().Packets, 1);

  // A waiter wakes and is refused when its context ends.
  ASSERT_TRUE(q->Enqueue(Batch(a, {Filled(800)})));
  std::thread canceled([&] { EXPECT_FALSE(q->EnqueueWait(ctx, Batch(Flow(6, 3), {Filled(500)}))); });
  while (q->Snapshot().Diagnostics.WaitingWriters == 0) std::this_thread::yield();
  ctx->Cancel();
  canceled.join();
  // Includes the call made earlier with the context that had already ended.
  EXPECT_EQ(q->Snapshot().Diagnostics.WaitCanceled, 2u);
}

// The global and flow limits are far above the 84 each packet costs, so only the number of charged
// flows can cause a refusal.
TEST(FairQueueTest, FlowRecordLimitAdmitsThe513th) {
  auto budget = Budget::NewRoot(64 << 20);
  auto q = FairQueue::NewFairQueue(budget, 32 << 20, 262'144, true);
  for (uint16_t port = 1; port <= 512; ++port) ASSERT_TRUE(q->Enqueue(Batch(Flow(17, port), {Filled(20)})));
  EXPECT_TRUE(q->Enqueue(Batch(Flow(17, 513), {Filled(20)})));  // exactly 512 charged: still admitted
  // With 513 flows charged, one more that has no entry is refused.
  EXPECT_FALSE(q->Enqueue(Batch(Flow(17, 514), {Filled(20)})));
  EXPECT_EQ(q->Snapshot().Diagnostics.RejectedFlowRecords, 1u);
  EXPECT_TRUE(q->Enqueue(Batch(Flow(17, 7), {Filled(20)})));  // charged flows still pass

  // Flow 1 popped but unreleased stays charged: a waiting enqueue needs no new record,
  // a non-waiting one does.
  std::vector<FairQueue::Popped> held;
  while (auto p = q->Pop()) held.push_back(std::move(*p));
  EXPECT_TRUE(q->EnqueueWait(Context::Background(), Batch(Flow(17, 1), {Filled(20)})));
  EXPECT_FALSE(q->Enqueue(Batch(Flow(17, 2), {Filled(20)})));
  // Only flow 1 stays charged, for the packet queued after the popping, so flow 2 gets a record
  // again.
  for (auto& p : held) p.release();
  EXPECT_TRUE(q->Enqueue(Batch(Flow(17, 2), {Filled(20)})));
}

TEST(FairQueueTest, PlainRoundRobinAndDeficitTurns) {
  auto budget = Budget::NewRoot(64 << 20);
  auto plain = FairQueue::NewFairQueue(budget, 1 << 20, 1 << 19);
  const FlowID a = Flow(17, 1), b = Flow(17, 2);
  ASSERT_TRUE(plain->Enqueue(Batch(a, {Filled(100), Filled(101)})));
  ASSERT_TRUE(plain->Enqueue(Batch(b, {Filled(200), Filled(201)})));
  std::vector<size_t> order;
  while (auto p = plain->Pop()) order.push_back(p->packet.size());
  // Turns alternate after each packet whatever its size; b is gone after 201 and the rest of a
  // would follow alone.
  EXPECT_EQ(order, (std::vector<size_t>{100, 200, 101, 201}));

  auto drr = FairQueue::NewFairQueueWithResources(budget, 1 << 20, 1 << 19, 0, 1);
  // Costs are 1,064, 1,065, 1,066 and 3,064. Both flows first gain 4,096. Three packets bring a
  // down to 901, too little for 3,064, so the turn passes to b, whose 2,064 is covered. Flow a
  // then gains another 4,096 and sends its last packet with 4,997.
  ASSERT_TRUE(drr->Enqueue(Batch(a, {Filled(1000), Filled(1001), Filled(1002), Filled(3000)})));
  ASSERT_TRUE(drr->Enqueue(Batch(b, {Filled(2000)})));
  order.clear();
  while (auto p = drr->Pop()) order.push_back(p->packet.size());
  // a keeps the turn while its 4,096 credit covers the next packet.
  EXPECT_EQ(order, (std::vector<size_t>{1000, 1001, 1002, 2000, 3000}));
}

TEST(FairQueueTest, ProtectedControlSegments) {
  const FlowID f = Flow(6, 40000);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    FlowID flow;
    bool isProtected;
  };
  std::vector<uint8_t> badChecksum = Segment(f, kACK);
  // Byte 30 lies in the TCP acknowledgment number, behind the 20-byte IP header, so the flags and
  // ports stay right and only the checksum fails.
  badChecksum[30] ^= 1;
  std::vector<uint8_t> fragment = Segment(f, kACK);
  fragment[6] = 0x20;  // more fragments
  // The last two cases pair a good segment with the wrong flow: one has another client port, the
  // other asks about a UDP flow with the same ports.
  const Case cases[] = {
      {"ack", Segment(f, kACK), f, true},
      {"syn", Segment(f, kSYN), f, true},
      {"rst", Segment(f, kRST), f, true},
      {"fin+ack", Segment(f, kFIN | kACK), f, true},
      {"syn+ack", Segment(f, kSYN | kACK), f, true},
      {"rst+ack", Segment(f, kRST | kACK), f, true},
      {"fin alone", Segment(f, kFIN), f, false},
      {"psh+ack", Segment(f, kPSH | kACK), f, false},
      {"ack with payload", Segment(f, kACK, 1), f, false},
      {"bad checksum", badChecksum, f, false},
      {"fragment", fragment, f, false},
      {"other flow", Segment(Flow(6, 40001), kACK), f, false},
      {"udp flow", Segment(f, kACK), Flow(17, 40000), false},
  };
  for (const Case& c : cases) EXPECT_EQ(protectedTCPPacket(c.packet, c.flow), c.isProtected) << c.name;
  std::vector<uint8_t> big = Segment(f, kACK);
  // One byte over the 120 limit, which is tested before the packet is parsed.
  big.resize(121);
  EXPECT_FALSE(protectedTCPPacket(big, f));
}

TEST(FairQueueTest, AcksGoAheadOfBulkAtMostEightInARow) {
  auto budget = Budget::NewRoot(64 << 20);
  auto q = FairQueue::NewFairQueueWithResources(budget, 1 << 20, 1 << 19, 0, 1);
  const FlowID bulk = Flow(6, 1);
  // Payload and PSH make this bulk. It is queued first, yet the ACKs must overtake it.
  ASSERT_TRUE(q->Enqueue(Batch(bulk, {Segment(bulk, kACK | kPSH, 1000)})));
  // Ten separate flows, each with a protected head, so there are more than the eight that may go
  // in a row.
  for (uint16_t port = 10; port < 20; ++port) {
    const FlowID f = Flow(6, port);
    ASSERT_TRUE(q->Enqueue(Batch(f, {Segment(f, kACK)})));
  }
  std::vector<size_t> sizes;
  while (auto p = q->Pop()) {
    sizes.push_back(p->packet.size());
    p->release();
  }
  ASSERT_EQ(sizes.size(), 11u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], 40u) << i;
  // After eight ACKs the two protected heads left are passed over. The bulk flow gains 4,096,
  // enough for its cost of 1,104, and its pop resets the burst count so the last two ACKs can go.
  EXPECT_EQ(sizes[8], 1040u);
  EXPECT_EQ(q->Snapshot().Bytes, 0);
}

// Every packet of an EnqueueEach call is admitted as a batch of its own would be by
// Enqueue: the limits, the refusal counts and the charges are those of one-packet batches.
TEST(FairQueueTest, EnqueueEachAdmitsEveryPacketOnItsOwn) {
  const FlowID a = Flow(6, 1), b = Flow(6, 2), udp = Flow(17, 3);
  struct Case {
    const char* name;
    std::vector<OutputBatch> batches;
    size_t refused;
    int64_t bytes;             // charged afterwards
    uint64_t droppedPackets, droppedDatagrams, invalid;
  };
  std::vector<Case> cases;
  // Each 100-byte packet costs 164.
  cases.push_back({"all fit", {}, 0, 3 * 164, 0, 0, 0});
  cases.back().batches.push_back(Batch(a, {Filled(100), Filled(100)}));
  cases.back().batches.push_back(Batch(b, {Filled(100)}));
  // Flow limit 1,500: the third 600-byte packet of a is refused, the small one after it fits.
  cases.push_back({"flow limit mid-batch", {}, 1, 2 * 664 + 84, 1, 0, 0});
  // Two packets cost 1,328; a third would make 1,992, but the 20-byte one brings the flow to only
  // 1,412.
  cases.back().batches.push_back(Batch(a, {Filled(600), Filled(600), Filled(600), Filled(20)}));
  // Global limit 2,000: b's packets stop fitting once a's are charged.
  cases.push_back({"global limit across flows", {}, 1, 1328 + 664, 1, 0, 0});
  cases.back().batches.push_back(Batch(a, {Filled(600), Filled(600)}));
  // After a's 1,328, b's first packet brings the total to 1,992. Its second needs 664 with 8 left,
  // while b's own limit would have allowed it.
  cases.back().batches.push_back(Batch(b, {Filled(600), Filled(600)}));
  cases.push_back({"invalid sizes", {}, 2, 84, 0, 0, 2});
  cases.back().batches.push_back(Batch(a, {Filled(19), Filled(20), Filled(4088)}));
  cases.push_back({"datagrams count one drop each", {}, 2, 1464, 0, 2, 0});
  // The first packet costs 1,464 and leaves no room for another. The two refusals count
  // separately, since each packet is treated as its own batch.
  cases.back().batches.push_back(Batch(udp, {Filled(1400), Filled(1400), Filled(1400)}, true));
  for (Case& c : cases) {
    auto budget = Budget::NewRoot(1 << 20);
    auto q = FairQueue::NewFairQueue(budget, 2000, 1500, true);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->EnqueueEach(c.batches), c.refused) << c.name;
    QueueSnapshot s = q->Snapshot();
    EXPECT_EQ(s.Bytes, c.bytes) << c.name;
    EXPECT_EQ(s.DroppedPackets, c.droppedPackets) << c.name;
    EXPECT_EQ(s.DroppedDatagrams, c.droppedDatagrams) << c.name;
    EXPECT_EQ(s.Diagnostics.RejectedInvalid, c.invalid) << c.name;
    // One ready signal for the call; each popped packet keeps its own charge until its
    // release, and the releases bring the queue back to nothing charged.
    EXPECT_EQ(q->Ready().Wait(Context::Background()), true) << c.name;
    std::vector<FairQueue::Popped> popped;
    while (auto p = q->Pop()) popped.push_back(std::move(*p));
    EXPECT_EQ(q->Snapshot().Bytes, c.bytes) << c.name;
    for (FairQueue::Popped& p : popped) p.release();
    EXPECT_EQ(q->Snapshot().Bytes, 0) << c.name;
    // With all packets released, closing returns the reservation at once.
    q->Close();
    EXPECT_EQ(budget->Usage().first, 0) << c.name;
  }
}

TEST(FairQueueTest, EnqueueEachKeepsEachFlowsOrderAndRefusesWhenClosed) {
  auto budget = Budget::NewRoot(1 << 20);
  auto q = FairQueue::NewFairQueue(budget, 100'000, 50'000);
  std::vector<OutputBatch> batches;
  batches.push_back(Batch(Flow(6, 1), {Filled(20), Filled(21), Filled(22)}));
  batches.push_back(Batch(Flow(6, 2), {Filled(30), Filled(31)}));
  ASSERT_EQ(q->EnqueueEach(batches), 0u);
  std::vector<size_t> sizes;
  // Pop raises the signal again while packets remain. These raises merge with the one from
  // EnqueueEach, so the single Wait below clears them all.
  while (auto p = q->Pop()) {
    sizes.push_back(p->packet.size());
    p->release();
  }
  // The flows take turns, and each one's packets leave in the order they were given.
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 30, 21, 31, 22}));
  ASSERT_TRUE(q->Ready().Wait(Context::Background()));  // the signal of the call above
  q->Close();
  std::vector<OutputBatch> late;
  late.push_back(Batch(Flow(6, 1), {Filled(20), Filled(20)}));
  EXPECT_EQ(q->EnqueueEach(late), 2u);
  EXPECT_EQ(q->Snapshot().DroppedPackets, 2u);
  const Ctx ended = Context::WithCancel(Context::Background());
  // Waiting on an ended context returns at once, so the check below tells an unraised signal from
  // a raised one without blocking.
  ended->Cancel();
  EXPECT_FALSE(q->Ready().Wait(ended));  // nothing accepted, no signal
}

TEST(FairQueueTest, CloseReturnsTheReservationAtTheLastRelease) {
  auto budget = Budget::NewRoot(1 << 20);
  auto q = FairQueue::NewFairQueue(budget, 10'000, 5'000);
  ASSERT_TRUE(q->Enqueue(Batch(Flow(17, 1), {Filled(100), Filled(100), Filled(100)})));
  auto p1 = q->Pop();
  auto p2 = q->Pop();
  // The third packet is still queued and loses its charge here. The two popped ones keep 328
  // charged, which holds back the whole reservation.
  q->Close();
  q->Close();
  EXPECT_FALSE(q->Enqueue(Batch(Flow(17, 1), {Filled(100)})));
  EXPECT_FALSE(q->Pop());
  EXPECT_EQ(budget->Usage().first, 10'000);
  p1->release();
  // If this acted again, it would take off the 164 belonging to p2 and return the reservation too
  // early.
  p1->release();  // acts once
  EXPECT_EQ(budget->Usage().first, 10'000);
  // The charge reaches zero, so the full 10,000 goes back to the budget.
  p2->release();
  EXPECT_EQ(budget->Usage().first, 0);
  EXPECT_FALSE(budget->Failed());
}

}  // namespace
}  // namespace velora::packetgateway
