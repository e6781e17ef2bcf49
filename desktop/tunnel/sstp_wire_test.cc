/*
 * Checks the packet builders and the attribute parser against literal bytes, and the HTTP call
 * that opens the connection against literal text. The reply tests put text into an in-memory
 * stream, read it through a BufferedReader into a parsed head, and pass that head to the identity
 * check. Parsing and identity are separate results, so a reply can parse well and still be
 * refused.
 */
#include "desktop/tunnel/sstp_wire.h"

#include <gtest/gtest.h>

#include "internal/netio/buffered_reader.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_http.h"

namespace velora {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SstpWireTest, CallConnectRequestCarriesOneEncapsulatedProtocolAttribute) {
  // Length 0x000e is 14: the 8-byte header plus one 6-byte attribute. The attribute's own length,
  // 0x0006, counts its 4-byte head and the 2-byte value 1.
  EXPECT_EQ(SstpCallConnectRequest(),
            (Bytes{0x10, 0x01, 0x00, 0x0e, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x01}));
}

TEST(SstpWireTest, EchoRequestIsEightBytesWithoutPayload) {
  auto echo = SstpEchoRequest();
  EXPECT_EQ(Bytes(echo.begin(), echo.end()), (Bytes{0x10, 0x01, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00}));
}

TEST(SstpWireTest, FindsCryptoBindingRequestAmongAttributes) {
  // This attribute's length of 6 includes its own head, so the search has to step exactly 6 bytes
  // to land on the next id.
  Bytes attrs{0x00, 0x02, 0x00, 0x06, 0xAA, 0xBB};  // Status Info first
  // Length 0x28 is 40: 4 bytes of head, 3 reserved bytes, the bitmask 0x02 and the 32 nonce bytes
  // added below.
  Bytes request{0x00, 0x04, 0x00, 0x28, 0x00, 0x00, 0x00, 0x02};
  for (int i = 0; i < 32; ++i) request.push_back(static_cast<uint8_t>(i));
  attrs.insert(attrs.end(), request.begin(), request.end());
  auto found = FindCryptoBindingRequest(attrs);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->hash_protocol_bitmask, 0x02);
  EXPECT_EQ(found->nonce[0], 0);
  EXPECT_EQ(found->nonce[31], 31);

  EXPECT_FALSE(FindCryptoBindingRequest(Bytes{}).has_value());
  EXPECT_FALSE(FindCryptoBindingRequest(Bytes{0x00, 0x04, 0x00, 0x02}).has_value());        // length < 4
  EXPECT_FALSE(FindCryptoBindingRequest(Bytes{0x00, 0x04, 0x00, 0x28, 0x00}).has_value());  // runs off the end
}

// --- HTTP call -----------------------------------------------------------------------------

class MemoryStream : public ByteStream {
 public:
  // The small default chunk splits a reply over many reads, so lines and CRLF pairs can straddle
  // read boundaries and the reader has to join them.
  explicit MemoryStream(std::string data, size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    // The end is reported as an error, not as a count of 0; an empty text therefore fails at its
    // first read.
    if (pos_ >= data_.size()) return kErrEOF;
    const size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(SstpHttpTest, RequestTextIsExact) {
  EXPECT_EQ(BuildSstpCallRequest("vpn.example:443", "abc", false),
            "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
            "Host: vpn.example:443\r\n"
            "Content-Length: 0\r\n"
            "Connection: keep-alive\r\n"
            "SSTPCORRELATIONID: {abc}\r\n"
            "X-VPN-Client-Info: Corvel/1.0.0\r\n"
            "\r\n");
  // The searched text runs through the closing empty line, which proves that the IPv6 header comes
  // last and still inside the head.
  EXPECT_NE(BuildSstpCallRequest("h:1", "abc", true).find("X-VPN-Client-Info: Corvel/1.0.0\r\nX-Velorix-IPv6: 1\r\n\r\n"),
            std::string::npos);
  // An IPv6 address needs brackets, or its own colons could not be told from the one before the
  // port.
  EXPECT_EQ(SstpServerAddress("fd00::1", 443), "[fd00::1]:443");
  EXPECT_EQ(SstpServerAddress("10.0.0.1", 443), "10.0.0.1:443");
}

TEST(SstpHttpTest, CorrelationIdHasFiveHexGroups) {
  const std::string id = GenerateCorrelationId();
  // Groups of 8, 4, 4, 4 and 12 digits make 32, plus 4 dashes: 36.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  // isxdigit also accepts A to F, so lower case needs its own check.
  for (char c : id) EXPECT_TRUE(c == '-' || (std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)));
}

TEST(SstpHttpTest, ReplyHeadParsesAndKeepsBytesBehindIt) {
  std::string text =
      "HTTP/1.1 200 OK\r\nx-vpn-server-info: TarnServer/2.0\r\nX-Velorix-IPv6:  1 \r\nX-VPN-Server-Info: other\r\n\r\n";
  // The explicit length 4 keeps the zero bytes; without it the string would end after 0x10.
  text += std::string("\x10\x00\x00\x04", 4);
  auto stream = std::make_shared<MemoryStream>(text);
  BufferedReader reader(stream);
  Result<HttpReplyHead> reply = ReadHttpReplyHead(reader);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->status_text, "200 OK");
  EXPECT_EQ(reply->Header("X-VPN-Server-Info"), "TarnServer/2.0");  // the first value counts
  EXPECT_EQ(reply->Header("x-velorix-ipv6"), "1");
  EXPECT_TRUE(CheckServerIdentity(*reply).ok());
  std::array<uint8_t, 4> rest{};
  // Reads on through the same reader, because bytes behind the head may already have left the
  // stream and sit in its buffer.
  ASSERT_TRUE(reader.ReadFull(rest).ok());
  EXPECT_EQ(rest, (std::array<uint8_t, 4>{0x10, 0x00, 0x00, 0x04}));
}

TEST(SstpHttpTest, ReplyCases) {
  struct Case {
    std::string text;
    bool parses;
    int status;
    Error identity;  // expected identity result when it parses
  };
  // The 403 row parses because the status is left for the caller to judge. An empty server-info
  // value counts as missing, while a lower-case name is present but unauthorized, so the
  // comparison minds case. A status line without a reason phrase is accepted.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\n\r\n", true, 403, kErrMissingServerInfo},
      {"HTTP/1.0 200 OK\r\nX-VPN-Server-Info: tarnserver\r\n\r\n", true, 200, kErrUnauthorizedServer},
      {"HTTP/1.1 200 OK\r\nX-VPN-Server-Info:\r\n\r\n", true, 200, kErrMissingServerInfo},
      {"HTTP/1.1 200\r\nX-VPN-Server-Info: TarnServer\r\n\r\n", true, 200, Error()},
      {"HTTP/2.0 200 OK\r\n\r\n", false, 0, Error()},
      {"HTTP/1.1 20x OK\r\n\r\n", false, 0, Error()},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, 0, Error()},
      {"HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n", false, 0, Error()},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", false, 0, Error()},  // ends before the empty line
      {"", false, 0, Error()},
  };
  for (const Case& c : cases) {
    BufferedReader reader(std::make_shared<MemoryStream>(c.text));
    Result<HttpReplyHead> reply = ReadHttpReplyHead(reader);
    ASSERT_EQ(reply.ok(), c.parses) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(reply->status, c.status) << c.text;
    EXPECT_EQ(CheckServerIdentity(*reply), c.identity) << c.text;
  }
}

TEST(SstpHttpTest, OverlongReplyLineFails) {
  // The head is otherwise well formed, with its line ends and empty line, so the 70000-byte value
  // is what makes it fail. The larger chunk keeps the number of reads low.
  BufferedReader reader(std::make_shared<MemoryStream>("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 4096));
  EXPECT_FALSE(ReadHttpReplyHead(reader).ok());
}

}  // namespace
}  // namespace velora
