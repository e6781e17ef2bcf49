/*
 * Drives a publisher through its public calls and checks what reaches the sink and the snapshot:
 * status changes, redaction, counters and timestamps. The sinks append to a local vector, which
 * works without a lock because events are delivered on the calling thread.
 */
#include "desktop/foundation/core_event.h"

#include <gtest/gtest.h>

#include <vector>

namespace velora {
namespace {

TEST(CoreEventTest, FreshSnapshotIsDisconnected) {
  CoreEventPublisher p;
  CoreSnapshot s = p.Snapshot();
  EXPECT_EQ(s.Status, "disconnected");
  EXPECT_EQ(s.BytesIn, 0u);
  EXPECT_EQ(s.BytesOut, 0u);
  EXPECT_EQ(s.ConnectedAt, SystemTime{});
}

TEST(CoreEventTest, ConnectedCarriesAddressUntilTheNextStatus) {
  CoreEventPublisher p;
  p.SetCounterReader([] { return std::pair<uint64_t, uint64_t>{10, 20}; });
  p.setCoreState("connected", "up", "10.8.0.5");
  CoreSnapshot s = p.Snapshot();
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.AssignedIP, "10.8.0.5");
  EXPECT_NE(s.ConnectedAt, SystemTime{});
  EXPECT_EQ(s.BytesIn, 10u);
  EXPECT_EQ(s.BytesOut, 20u);
  // An address is passed on purpose: for a status other than "connected" it must be ignored and
  // the old one cleared.
  p.setCoreState("reconnecting", "lost", "10.8.0.5");
  s = p.Snapshot();
  EXPECT_EQ(s.AssignedIP, "");
  EXPECT_EQ(s.ConnectedAt, SystemTime{});
  EXPECT_EQ(s.Error, "");
}

TEST(CoreEventTest, PasswordIsRedactedEverywhere) {
  CoreEventPublisher p;
  p.SetPassword("hunter2");
  std::vector<CoreEvent> events;
  p.SetEventSink([&](const CoreEvent& e) { events.push_back(e); });
  // The password occurs twice, so replacing just the first match would fail the test.
  p.setCoreState("error", "auth failed for hunter2 (hunter2)", "");
  p.emitCoreEvent("log", "warn", "line hunter2", "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "state");
  EXPECT_EQ(events[0].Level, "");
  EXPECT_EQ(events[0].Status, "error");
  EXPECT_EQ(events[0].Message, "auth failed for [redacted] ([redacted])");
  EXPECT_NE(events[0].Timestamp, SystemTime{});
  EXPECT_EQ(events[1].Message, "line [redacted]");
  EXPECT_EQ(events[1].Level, "warn");
  CoreSnapshot s = p.Snapshot();
  EXPECT_EQ(s.Message, "auth failed for [redacted] ([redacted])");
  EXPECT_EQ(s.Error, "auth failed for [redacted] ([redacted])");
}

TEST(CoreEventTest, NoSinkStillUpdatesAndEmptyPasswordAltersNothing) {
  CoreEventPublisher p;
  // The "%d" must come back unchanged, since messages are plain text and not format strings.
  p.setCoreState("connecting", "dial %d", "");
  EXPECT_EQ(p.Snapshot().Status, "connecting");
  EXPECT_EQ(p.Snapshot().Message, "dial %d");
  EXPECT_EQ(p.redactCoreMessage("anything"), "anything");
  // The search resumes after a match: "aa" is replaced at position 0, and the single "a" left at
  // position 2 cannot match.
  EXPECT_EQ(RedactPassword("aaa", "aa"), "[redacted]a");
}

TEST(CoreEventTest, KeepsAGivenTimestamp) {
  CoreEventPublisher p;
  std::vector<CoreEvent> events;
  p.SetEventSink([&](const CoreEvent& e) { events.push_back(e); });
  // The time has to be non-zero, since zero means now and would be replaced.
  SystemTime when = SystemTime{} + std::chrono::seconds(1234);
  p.emitCoreEvent("log", "info", "x", "", when);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Timestamp, when);
}

}  // namespace
}  // namespace velora
