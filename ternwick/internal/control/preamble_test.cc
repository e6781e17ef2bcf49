/*
 * Checks the preamble's exact bytes, its refusals and its write errors against an in-memory
 * stream, together with the identifier rule and the redacted text of a Command. The tests start
 * from SampleCommand and change one value at a time, so a refusal can be traced to that value.
 */
#include "ternwick/internal/control/preamble.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ternwick/internal/sstp/fake_stream.h"

namespace velora::ternwick::control {
namespace {

using sstp::testing::FakeStream;

// The five values sent use each permitted punctuation mark at least once. Username is set although
// the preamble doesn't carry it, so the exact comparison in WritesTheFrame would expose it if it
// were written.
Command SampleCommand() {
  Command c;
  c.SessionID = "sess-1";
  c.LeaseID = "lease:2";
  c.GatewayID = "gw_3";
  c.DeviceID = "dev.4";
  c.OneTimeToken = "tok-5";
  c.Username = "alice";
  return c;
}

TEST(ValidIDTest, Cases) {
  EXPECT_TRUE(ValidID("aZ09_:-."));
  EXPECT_TRUE(ValidID(std::string(128, 'a')));
  EXPECT_FALSE(ValidID(std::string(129, 'a')));
  EXPECT_FALSE(ValidID(""));
  // The fifth entry is one accented letter in UTF-8: two bytes, both outside ASCII.
  for (std::string bad : {"a/b", "a b", "a\"b", "a\\b", "\xc3\xa9", "a\nb", "a@b"}) EXPECT_FALSE(ValidID(bad)) << bad;
}

TEST(PreambleTest, WritesTheFrame) {
  FakeStream stream;
  stream.set_write_chunk(1);  // one byte per call still delivers everything
  ASSERT_TRUE(WriteKTRW(stream, SampleCommand()).ok());
  const std::string json =
      R"({"session_id":"sess-1","lease_id":"lease:2","gateway_id":"gw_3","device_id":"dev.4","one_time_token":"tok-5"})";
  // The JSON here is 109 bytes, so the length bytes are 0x00 0x6D and the frame is 117 bytes.
  std::string expected = std::string("KTRW\x01\x30", 6) + static_cast<char>(json.size() >> 8) +
                         static_cast<char>(json.size() & 0xFF) + json;
  EXPECT_EQ(stream.written(), expected);
  EXPECT_EQ(stream.written().size(), json.size() + 8);
}

TEST(PreambleTest, RefusesBadValuesBeforeWriting) {
  for (std::string token : {std::string("a/b"), std::string(), std::string(129, 'x')}) {
    Command c = SampleCommand();
    c.OneTimeToken = token;
    FakeStream stream;
    EXPECT_TRUE(WriteKTRW(stream, c).Is(kErrControlProtocolInvalid));
    EXPECT_EQ(stream.written(), "");
  }
  Command c = SampleCommand();
  c.DeviceID = "dev 4";
  FakeStream stream;
  EXPECT_TRUE(WriteKTRW(stream, c).Is(kErrControlProtocolInvalid));
}

TEST(PreambleTest, WriterFailures) {
  class ZeroWriter : public sstp::ByteWriter {
   public:
    // Reports success with no bytes taken, which must end in an error instead of an endless retry.
    Result<size_t> Write(std::span<const uint8_t>) override { return size_t{0}; }
  } zero;
  EXPECT_TRUE(WriteKTRW(zero, SampleCommand()).Is(sstp::kErrShortWrite));
  FakeStream failing;
  Error broken = Error::New("connection reset");
  failing.set_write_error(broken);
  EXPECT_TRUE(WriteKTRW(failing, SampleCommand()).Is(broken));
}

TEST(CommandTest, PrintsRedacted) {
  std::ostringstream os;
  os << SampleCommand();
  EXPECT_EQ(os.str(), "[exit command]");
  EXPECT_EQ(SampleCommand().String(), "[exit command]");
}

}  // namespace
}  // namespace velora::ternwick::control
