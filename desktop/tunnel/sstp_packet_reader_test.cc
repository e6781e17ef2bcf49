/*
 * Tests the packet reader against sources that serve fixed bytes or fail with a chosen error. Each
 * test builds a recording log, a reader and a source, calls Next and then compares the packet or
 * error, and where it matters the log lines, the error count or the calls of the route callback.
 * The byte inputs are written out as they appear on the wire, so the expected values can be worked
 * out by hand from the length and type fields.
 */
#include "desktop/tunnel/sstp_packet_reader.h"

#include <gtest/gtest.h>

#include "internal/netio/io_errors.h"

namespace velora {
namespace {

using Bytes = std::vector<uint8_t>;

// Serves a fixed byte string under the ReadFull contract: a read is filled completely or fails. At
// the end of the data even an empty read reports kErrEOF, which the empty data packet case depends
// on to show that no payload read is made.
class BytesSource : public SstpByteSource {
 public:
  explicit BytesSource(Bytes data) : data_(std::move(data)) {}
  Error ReadFull(std::span<uint8_t> out) override {
    if (pos_ == data_.size()) return kErrEOF;
    // A read that asks for more than is left uses up the rest, so later reads report kErrEOF
    // instead of the remaining bytes.
    if (data_.size() - pos_ < out.size()) {
      pos_ = data_.size();
      return kErrUnexpectedEOF;
    }
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
    return Error();
  }
  size_t pos() const { return pos_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

struct Recorded {
  std::vector<std::string> lines;
};

// The log's callback keeps the pointer, so `out` must outlive the log; the tests declare the
// record before the log for this reason.
TunnelLog RecordingLog(Recorded* out) {
  return TunnelLog([out](TunnelLogLevel, std::string_view, const std::string& m) { out->lines.push_back(m); },
                   TunnelLogLevel::kDebug);
}

TEST(SstpPacketReaderTest, ReadsPacketsAndReportsProtocolErrors) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    uint16_t type;
    Bytes payload;
    bool protocol_error;
    std::string text;  // expected error text when not ok
  };
  // The third and fourth bytes hold the length of the whole packet: 00 0c is 12, which leaves 4
  // payload bytes after the 8-byte control header. The last case promises 8 bytes, so 4 of
  // payload, but holds only one; that is a stream error and not a protocol error.
  const Case cases[] = {
      {"empty data packet", {0x10, 0x00, 0x00, 0x04}, true, 0, {}, false, ""},
      {"data packet", {0x10, 0x00, 0x00, 0x06, 0xc0, 0x21}, true, 0, {0xc0, 0x21}, false, ""},
      {"echo request with payload",
       {0x10, 0x01, 0x00, 0x0c, 0x00, 0x08, 0x00, 0x00, 1, 2, 3, 4},
       true, 8, {1, 2, 3, 4}, false, ""},
      {"length below control header",
       {0x10, 0x01, 0x00, 0x06, 0x00, 0x08, 0x00, 0x00},
       false, 0, {}, true, "PROTOCOL_ERROR: invalid SSTP length field 6"},
      {"reserved field 2", {0x10, 0x02, 0x00, 0x08}, false, 0, {}, true,
       "PROTOCOL_ERROR: unsupported SSTP reserved field value 2"},
      {"bad version", {0x20, 0x00, 0x00, 0x04}, false, 0, {}, true, "PROTOCOL_ERROR: invalid SSTP version 32"},
      {"stream ends mid payload", {0x10, 0x00, 0x00, 0x08, 1}, false, 0, {}, false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A new log and reader for each case keep the error count of one case from reaching the next.
    Recorded rec;
    TunnelLog log = RecordingLog(&rec);
    SstpPacketReader reader(&log);
    BytesSource source(c.input);
    Result<SstpPacket> packet = reader.Next(source);
    // Has to be an ASSERT: the lines below read the packet or the error, and only the expected one
    // of them exists.
    ASSERT_EQ(packet.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(packet->type, c.type) << c.name;
      EXPECT_EQ(packet->payload, c.payload) << c.name;
    } else {
      // The kind of error is checked apart from its text, since callers tell a protocol error by
      // its cause.
      EXPECT_EQ(IsSstpProtocolError(packet.error()), c.protocol_error) << c.name;
      EXPECT_EQ(packet.error().message(), c.text) << c.name;
    }
  }
}

// The first four bytes are AA BB 10 01, so the version byte is found at index 2. Reading 00 08
// completes the header 10 01 00 08, and the next four bytes, 00 08 00 00, give type 8 and no
// payload.
TEST(SstpPacketReaderTest, ResynchronisesOnVersionByteInsideGarbage) {
  Recorded rec;
  TunnelLog log = RecordingLog(&rec);
  SstpPacketReader reader(&log);
  // Two garbage bytes, then an Echo-Request.
  BytesSource source({0xAA, 0xBB, 0x10, 0x01, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00});
  Result<SstpPacket> packet = reader.Next(source);
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  EXPECT_EQ(packet->type, 8);
  // The bad header raised the count to 1 and the successful resync set it back to 0.
  EXPECT_EQ(reader.protocol_errors(), 0);
  EXPECT_NE(std::find(rec.lines.begin(), rec.lines.end(), "Found possible SSTP version byte 0x10 at position 2"),
            rec.lines.end());
  EXPECT_NE(std::find(rec.lines.begin(), rec.lines.end(), "Synchronized header: [10 01 00 08]"), rec.lines.end());
}

// Covers the limit on bad headers in a row and shows that the reader stays usable after reaching
// it.
TEST(SstpPacketReaderTest, ElevenGarbageGroupsReportTooManyErrorsThenRecover) {
  Recorded rec;
  TunnelLog log = RecordingLog(&rec);
  SstpPacketReader reader(&log);
  // 44 bytes make eleven groups of four. None holds the version byte 0x10, so each call consumes
  // exactly one group and the good packet starts aligned for the twelfth call.
  Bytes input(44, 0xAA);
  const Bytes good{0x10, 0x00, 0x00, 0x05, 0x42};
  input.insert(input.end(), good.begin(), good.end());
  BytesSource source(input);
  for (int i = 1; i <= 10; ++i) {
    Result<SstpPacket> packet = reader.Next(source);
    ASSERT_FALSE(packet.ok());
    // 170 is 0xAA in decimal, the first byte of the group.
    EXPECT_EQ(packet.error().message(), "PROTOCOL_ERROR: invalid SSTP version 170") << i;
  }
  Result<SstpPacket> eleventh = reader.Next(source);
  ASSERT_FALSE(eleventh.ok());
  EXPECT_TRUE(IsSstpProtocolError(eleventh.error()));
  EXPECT_EQ(eleventh.error().message(), "PROTOCOL_ERROR: too many protocol errors");
  // Reporting the limit also clears the count, so another bad header would be reported by its
  // version again.
  EXPECT_EQ(reader.protocol_errors(), 0);
  Result<SstpPacket> next = reader.Next(source);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->payload, Bytes{0x42});
}

// An error from a closing connection must reach the caller unchanged and leave no line in the log.
TEST(SstpPacketReaderTest, ClosingErrorsAreNotLoggedAsFailures) {
  class ClosingSource : public SstpByteSource {
   public:
    Error ReadFull(std::span<uint8_t>) override { return kErrConnClosing; }
  } source;
  Recorded rec;
  TunnelLog log = RecordingLog(&rec);
  SstpPacketReader reader(&log);
  Result<SstpPacket> packet = reader.Next(source);
  ASSERT_FALSE(packet.ok());
  EXPECT_TRUE(packet.error().Is(kErrConnClosing));
  EXPECT_TRUE(rec.lines.empty());
}

// The callback must depend on the error's cause: the second case has the text of an unreachable
// host but no such cause, and the third has a different network cause.
TEST(SstpPacketReaderTest, OnlyAnUnreachableHostByItsCodeStartsRouteRecovery) {
  struct Case {
    const char* name;
    Error err;
    bool recovery;
  };
  const Case cases[] = {
      // The causes that the platform's codes stand for (SocketErrorCause: EHOSTUNREACH,
      // WSAEHOSTUNREACH, ...), so the cases hold on both platforms.
      {"host unreachable", NetworkErrorWith("read tcp 10.0.0.1:443: No route to host", Error(), kErrHostUnreachable),
       true},
      {"the text alone", NetworkError("read tcp 10.0.0.1:443: no route to host"), false},
      {"network unreachable",
       NetworkErrorWith("read tcp 10.0.0.1:443: Network is unreachable", Error(), kErrNetUnreachable), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails on the first read, which is the header read and so the only one that can run the
    // callback.
    class FailingSource : public SstpByteSource {
     public:
      explicit FailingSource(Error err) : err_(std::move(err)) {}
      Error ReadFull(std::span<uint8_t>) override { return err_; }

     private:
      Error err_;
    } source(c.err);
    Recorded rec;
    TunnelLog log = RecordingLog(&rec);
    int recoveries = 0;
    SstpPacketReader reader(&log, [&] { ++recoveries; });
    EXPECT_FALSE(reader.Next(source).ok());
    // Comparing the exact number also catches a callback that runs twice for one failure.
    EXPECT_EQ(recoveries, c.recovery ? 1 : 0);
  }
}

}  // namespace
}  // namespace velora
