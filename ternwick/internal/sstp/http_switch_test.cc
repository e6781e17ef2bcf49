/*
 * Runs SwitchWithIPv6 against FakeStream, which supplies a preset request and records the reply,
 * the deadlines and the closing. The tests cover the accepted exchange, the IPv6 agreement, one
 * broken rule per refused request, the size limits on both sides, and failures from writing or
 * cancellation. Most run on one thread; the cancellation of a blocked read needs a second one.
 */
#include "ternwick/internal/sstp/http_switch.h"

#include <gtest/gtest.h>

#include <thread>

#include "ternwick/internal/sstp/errors.h"
#include "ternwick/internal/sstp/fake_stream.h"

namespace velora::ternwick::sstp {
namespace {

using testing::FakeStream;

const std::string kLine = std::string(kDuplexRequestLine) + "\r\n";

std::string Request(const std::string& headers) { return kLine + headers + "\r\n"; }
// The length is the largest 64-bit value, so requests built on these headers also exercise the
// upper bound. They supply two header lines, which the counts below rely on.
const std::string kBasicHeaders = "Host: exit.example\r\nContent-Length: 18446744073709551615\r\n";

TEST(HttpSwitchTest, AcceptsAndRepliesAndKeepsFollowingBytes) {
  // Three-byte reads split lines and their CR LF pairs across calls. The mixed-case names, the
  // unknown header and the spaces around 42 must all be accepted, and the two bytes after the
  // blank line belong to the packet stream.
  FakeStream stream(Request("host: h\r\nSSTPCORRELATIONID: {x}\r\ncontent-length:   42 \r\n") + "\x10\x01", 3);
  Result<SwitchResult> r = SwitchWithIPv6(Context::Background(), stream, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The server offered IPv6, but the client sent no header asking for it.
  EXPECT_FALSE(r->ipv6);
  EXPECT_EQ(stream.written(),
            "HTTP/1.1 200 OK\r\nServer: Microsoft-HTTPAPI/2.0\r\nX-VPN-Server-Info: TarnServer-ternwick-v1\r\n"
            "Content-Length: 42\r\n\r\n");
  // These bytes must come through the returned reader, which may have buffered them during the
  // switch.
  std::array<uint8_t, 2> next{};
  ASSERT_TRUE(r->reader->ReadFull(next).ok());
  EXPECT_EQ(next[0], 0x10);
  EXPECT_EQ(next[1], 0x01);
  // A deadline while switching, cleared afterwards.
  auto deadlines = stream.deadlines();
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_TRUE(deadlines[0].has_value());
  EXPECT_FALSE(deadlines[1].has_value());
}

TEST(HttpSwitchTest, IPv6Agreement) {
  struct Case {
    bool offer;
    std::string value;
    bool agreed;
  };
  // Agreement needs both the offer and the exact value "1"; "10" shows that a matching prefix is
  // not enough.
  const Case cases[] = {{true, "1", true}, {true, "yes", false}, {true, "10", false}, {false, "1", false}};
  for (const Case& c : cases) {
    FakeStream stream(Request(kBasicHeaders + "X-VELORIX-IPV6: " + c.value + "\r\n"));
    Result<SwitchResult> r = SwitchWithIPv6(Context::Background(), stream, c.offer);
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(r->ipv6, c.agreed) << c.value;
    // The reply must carry the IPv6 header exactly when the result reports agreement.
    EXPECT_EQ(stream.written().find("X-Velorix-IPv6: 1\r\n") != std::string::npos, c.agreed) << c.value;
    EXPECT_NE(stream.written().find("Content-Length: 18446744073709551615\r\n"), std::string::npos);
  }
}

TEST(HttpSwitchTest, RefusedRequests) {
  std::string many;
  // With the two basic headers these make 129 lines, one above the limit.
  for (int i = 0; i < 127; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"lower-case request line",
       "sstp_duplex_post /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n" + kBasicHeaders + "\r\n"},
      {"other path", "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD76}/ HTTP/1.1\r\n" + kBasicHeaders + "\r\n"},
      {"other version", "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.0\r\n" + kBasicHeaders + "\r\n"},
      {"bare line feed", std::string(kDuplexRequestLine) + "\n" + kBasicHeaders + "\r\n"},
      {"header with bare line feed", Request("Host: h\nContent-Length: 1\r\n")},
      {"21-digit length", Request("Host: h\r\nContent-Length: 100000000000000000000\r\n")},
      {"length above 64 bits", Request("Host: h\r\nContent-Length: 18446744073709551616\r\n")},
      {"signed length", Request("Host: h\r\nContent-Length: +5\r\n")},
      {"empty length", Request("Host: h\r\nContent-Length:\r\n")},
      {"no length", Request("Host: h\r\n")},
      {"transfer-encoding", Request(kBasicHeaders + "Transfer-Encoding: chunked\r\n")},
      {"no host", Request("Content-Length: 5\r\n")},
      {"empty host", Request("Host: \r\nContent-Length: 5\r\n")},
      {"host twice", Request(kBasicHeaders + "HOST: other\r\n")},
      {"line without colon", Request(kBasicHeaders + "garbage\r\n")},
      {"empty name", Request(kBasicHeaders + ": v\r\n")},
      {"name with space", Request(kBasicHeaders + "X Y: v\r\n")},
      {"129 header lines", Request(kBasicHeaders + many)},
  };
  for (const auto& [name, input] : cases) {
    FakeStream stream(input);
    Result<SwitchResult> r = SwitchWithIPv6(Context::Background(), stream, true);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().Is(kErrHttpDuplexInvalid)) << name << ": " << r.error().message();
    // A refusal comes before the reply is built, so the client gets no bytes.
    EXPECT_EQ(stream.written(), "") << name;
  }
}

TEST(HttpSwitchTest, HeaderLimits) {
  // Two basic headers, this one and the 125 below make exactly 128 lines. An empty
  // Transfer-Encoding is accepted, unlike "chunked".
  std::string headers = kBasicHeaders + "Transfer-Encoding:\r\n";
  for (int i = 0; i < 125; ++i) headers += "X-H" + std::to_string(i) + ": v\r\n";
  FakeStream exactly_128(Request(headers));
  EXPECT_TRUE(SwitchWithIPv6(Context::Background(), exactly_128, false).ok());

  // The line exceeds the 8192-byte buffer before its line feed appears, so the reader's own error
  // comes through instead of kErrHttpDuplexInvalid.
  FakeStream long_line(Request(kBasicHeaders + "X-Long: " + std::string(8200, 'a') + "\r\n"));
  Result<SwitchResult> r = SwitchWithIPv6(Context::Background(), long_line, false);
  EXPECT_TRUE(!r.ok() && r.error().Is(kErrLineTooLong));

  std::string big;  // many lines within the line limit but above 32768 bytes together
  // Each line takes 4010 bytes. The request line and basic headers take 130, so eight lines reach
  // 32210 and the ninth, at 36220, crosses the limit.
  for (int i = 0; i < 10; ++i) big += "X-Big" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
  FakeStream too_big(Request(kBasicHeaders + big));
  r = SwitchWithIPv6(Context::Background(), too_big, false);
  EXPECT_TRUE(!r.ok() && r.error().Is(kErrHttpDuplexInvalid));

  FakeStream truncated(kLine + "Host: h\r\n");
  r = SwitchWithIPv6(Context::Background(), truncated, false);
  // The input stops right after a complete line, leaving nothing buffered, so this is
  // kErrEndOfStream and not kErrUnexpectedEnd.
  EXPECT_TRUE(!r.ok() && r.error().Is(kErrEndOfStream));
}

TEST(HttpSwitchTest, WriteFailureAndCancellation) {
  FakeStream failing(Request(kBasicHeaders));
  Error broken = Error::New("broken pipe");
  failing.set_write_error(broken);
  Result<SwitchResult> r = SwitchWithIPv6(Context::Background(), failing, false);
  // The context is still live, so the write error is returned unchanged.
  EXPECT_TRUE(!r.ok() && r.error().Is(broken));

  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  FakeStream untouched(Request(kBasicHeaders));
  r = SwitchWithIPv6(cancelled, untouched, false);
  EXPECT_TRUE(!r.ok() && r.error().Is(kErrCanceled));
  // No recorded deadline shows that the switch returned before touching the stream.
  EXPECT_TRUE(untouched.deadlines().empty());

  // A client that sends half a request and goes quiet: cancelling closes the stream.
  Ctx ctx = Context::WithCancel(Context::Background());
  FakeStream quiet(kLine, 0, /*block_at_end=*/true);
  // Cancelling too early would end the switch at its first context check, which does not close the
  // stream, and the closed() check below would fail.
  std::thread canceller([&] {
    // Cancel once the switch is under way (it sets the deadline first), or give up.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (quiet.deadlines().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ctx->Cancel();
  });
  r = SwitchWithIPv6(ctx, quiet, false);
  // The thread refers to local variables, so it must finish before they go out of scope.
  canceller.join();
  EXPECT_TRUE(!r.ok() && r.error().Is(kErrCanceled));
  EXPECT_TRUE(quiet.closed());

  Ctx short_deadline = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  FakeStream bounded(Request(kBasicHeaders));
  ASSERT_TRUE(SwitchWithIPv6(short_deadline, bounded, false).ok());
  // Five seconds is earlier than the 60-second limit, so the context's deadline must be the one
  // set.
  EXPECT_LE(*bounded.deadlines()[0], *short_deadline->Deadline());
}

}  // namespace
}  // namespace velora::ternwick::sstp
