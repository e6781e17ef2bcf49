/*
 * Checks the datagram framing against an in-memory stream, without sockets. Frames written through
 * a DatagramConn land in a byte queue and are read back in small pieces, or the queue is filled by
 * hand with damaged frames. The tests then look at the stream's public state to see whether the
 * connection was aborted or written to at all.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "internal/lanpair/conn.h"
#include "internal/netio/io_errors.h"

namespace velora::lanpair {
namespace {

// A stream over a byte queue: what is written is read back; reads hand out at most
// `chunk` bytes so frames cross read boundaries.
class QueueStream : public PairConn {
 public:
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (aborted) return kErrClosedConn;
    if (bytes.empty()) return kErrEOF;
    // With 7 bytes at most per read, the 100-byte body below needs several reads, which exercises
    // the loop in ReadFull.
    size_t n = std::min({out.size(), bytes.size(), chunk});
    for (size_t i = 0; i < n; ++i) {
      out[i] = bytes.front();
      bytes.pop_front();
    }
    return n;
  }
  Error Write(std::span<const uint8_t> data) override {
    // Lets a test tell a refused datagram from one that reached the stream.
    ++writes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Error CloseWrite() override { return {}; }
  void Abort() override { aborted = true; }
  void SetDeadline(Clock::time_point) override {}

  std::deque<uint8_t> bytes;
  size_t chunk = 7;
  bool aborted = false;
  int writes = 0;
};

TEST(LanPairDatagram, ShortBufferKeepsTheStreamInStep) {
  auto stream = std::make_shared<QueueStream>();
  DatagramConn conn(stream);
  std::vector<uint8_t> big(100, 0xAB), small{1, 2, 3};
  // Error converts to true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(conn.Write(big));
  ASSERT_FALSE(conn.Write(small));
  ASSERT_FALSE(conn.Write({}));
  std::vector<uint8_t> buffer(50);
  Result<size_t> first = conn.Read(buffer);
  // The 100-byte frame exceeds the 50-byte buffer and is dropped; the 3-byte frame behind it must
  // then arrive intact.
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(kErrShortBuffer));
  EXPECT_FALSE(stream->aborted);
  Result<size_t> second = conn.Read(buffer);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *second), small);
  Result<size_t> empty = conn.Read(buffer);  // the frame 00 00
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  // The queue ends between frames, so this is a plain kErrEOF.
  EXPECT_TRUE(conn.Read(buffer).error().Is(kErrEOF));
}

TEST(LanPairDatagram, BrokenFramesAbortTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  const std::vector<Case> cases = {
      {"oversized length 65508", {0xFF, 0xE4}},
      {"one byte of length", {0x00}},
      {"body cut short", {0x00, 0x05, 1, 2}},
      {"long body cut short", {0x01, 0x00, 1, 2}},
  };
  for (const Case& c : cases) {
    auto stream = std::make_shared<QueueStream>();
    stream->bytes.assign(c.wire.begin(), c.wire.end());
    DatagramConn conn(stream);
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    std::vector<uint8_t> small(16);
    // Only the last case gets the 16-byte buffer: its length 01 00 is 256, so the stream ends
    // while the body is being dropped. The others get a buffer larger than any valid datagram, so
    // kErrShortBuffer cannot hide the failure under test.
    EXPECT_FALSE(conn.Read(c.wire.size() > 2 && c.wire[0] == 1 ? small : buffer).ok()) << c.name;
    EXPECT_TRUE(stream->aborted) << c.name;
  }
  auto stream = std::make_shared<QueueStream>();
  stream->bytes = {0xFF, 0xE4};
  std::vector<uint8_t> buffer(kMaxDatagram + 1);
  EXPECT_EQ(DatagramConn(stream).Read(buffer).error().message(), "oversized LAN pairing UDP frame");
}

TEST(LanPairDatagram, OversizedDatagramRefusedWithoutTouchingTheStream) {
  auto stream = std::make_shared<QueueStream>();
  DatagramConn conn(stream);
  std::vector<uint8_t> too_big(kMaxDatagram + 1);
  EXPECT_EQ(conn.Write(too_big).message(), "oversized LAN pairing UDP datagram");
  EXPECT_EQ(stream->writes, 0);
  EXPECT_FALSE(stream->aborted);
  std::vector<uint8_t> largest(kMaxDatagram, 7);
  // The limit itself is accepted: 65507 is FF E3, one below the refused FF E4.
  ASSERT_FALSE(conn.Write(largest));
  std::vector<uint8_t> buffer(kMaxDatagram + 1);
  EXPECT_EQ(*conn.Read(buffer), kMaxDatagram);
}

}  // namespace
}  // namespace velora::lanpair
