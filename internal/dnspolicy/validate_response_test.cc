/*
 * Checks ValidateResponse against a table of query and response pairs, one gtest instance per row,
 * then against two specially shaped messages. The rows hold functions instead of bytes, so a
 * message is built inside the test body when its row runs. Many refusals take the accepted message
 * and spoil one part of it. The last two tests leave the table: one walks 2000 records behind a
 * very long name, the other holds DnsNameSkipper to the results of parseDnsName over one shared
 * message.
 */
#include "internal/dnspolicy/validate_response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/dnspolicy/dns_messages_test_util.h"

namespace velora::dnspolicy {
namespace {

using testing::MessageBuilder;

// Flags 0x0100 set recursion desired alone, so QR is clear and the opcode is 0.
std::vector<uint8_t> GoodQuery() { return MessageBuilder().Header(0x1234, 0x0100, 1, 0).Question("example.com").Build(); }

// Flags 0x8180 are QR, recursion desired and recursion available, with opcode 0 as in GoodQuery.
// The message ends with the four data bytes of its record; the row that edits RDLENGTH counts back
// from the end and relies on this.
MessageBuilder GoodResponseBuilder(std::string_view name = "example.com", uint16_t flags = 0x8180) {
  return MessageBuilder().Header(0x1234, flags, 1, 1).Question(name).Record(1, 60, {1, 2, 3, 4});
}

// An `expected` of Error() means success; `label` becomes part of the test's name.
struct Case {
  const char* label;
  std::function<std::vector<uint8_t>()> query;
  std::function<std::vector<uint8_t>()> response;
  Error expected;
};

class ValidateResponseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateResponseTest, Checks) {
  const Case& c = GetParam();
  const Error err = ValidateResponse(c.query(), c.response());
  if (c.expected.ok()) {
    EXPECT_TRUE(err.ok()) << err.message();
  } else {
    EXPECT_TRUE(err == c.expected) << "got " << (err.ok() ? "success" : err.message());
  }
}

// Flags 0x0180 are 0x8180 without the top bit, QR; 0x8980 adds 0x0800, which makes the opcode 1
// against the query's 0. Eleven bytes are one short of the DNS header: such a query gives the
// response error, while a whole header with an unreadable question gives kErrInvalidDnsQuery.
std::vector<Case> Cases() {
  auto good = [] { return GoodResponseBuilder().Build(); };
  auto withByte = [] {
    auto r = GoodResponseBuilder().Build();
    r.push_back(0);
    return r;
  };
  return {
      {"accepts_answer", GoodQuery, good, Error()},
      {"accepts_other_letter_case", GoodQuery, [] { return GoodResponseBuilder("EXAMPLE.Com").Build(); }, Error()},
      {"accepts_compressed_question_pointer_free_records",
       GoodQuery,
       [] {
         // One record in each of the three sections, so the walk must cover them all. The data
         // bytes 0xC0, 12 are a name pointer to offset 12, where the question name starts right
         // after the header.
         return MessageBuilder()
             .Header(0x1234, 0x8180, 1, 1, 1, 1)
             .Question("example.com")
             .Record(5, 60, {0})
             .Record(2, 60, {0xC0, 12})
             .Record(41, 0, {})
             .Build();
       },
       Error()},
      {"refuses_trailing_byte", GoodQuery, withByte, kErrInvalidDnsResponse},
      {"refuses_short_response", GoodQuery, [] { return std::vector<uint8_t>(11); }, kErrInvalidDnsResponse},
      {"refuses_oversized_response", GoodQuery,
       [] {
         auto r = GoodResponseBuilder().Build();
         // 65536 is one more than a 16-bit message length can state.
         r.resize(65536);
         return r;
       },
       kErrInvalidDnsResponse},
      {"refuses_short_query", [] { return std::vector<uint8_t>(11); }, good, kErrInvalidDnsResponse},
      {"refuses_other_id", GoodQuery,
       [] {
         auto r = GoodResponseBuilder().Build();
         // Flips the lowest bit of the identifier: 0x1234 becomes 0x1235.
         r[1] ^= 1;
         return r;
       },
       kErrInvalidDnsResponse},
      {"refuses_missing_qr", GoodQuery, [] { return GoodResponseBuilder("example.com", 0x0180).Build(); },
       kErrInvalidDnsResponse},
      {"refuses_other_opcode", GoodQuery, [] { return GoodResponseBuilder("example.com", 0x8980).Build(); },
       kErrInvalidDnsResponse},
      {"refuses_bad_query_question", [] { return MessageBuilder().Header(0x1234, 0x0100, 1, 0).U8(0x40).Build(); },
       good, kErrInvalidDnsQuery},
      {"refuses_other_name", GoodQuery, [] { return GoodResponseBuilder("example.org").Build(); },
       kErrInvalidDnsResponse},
      {"refuses_other_type", GoodQuery,
       [] { return MessageBuilder().Header(0x1234, 0x8180, 1, 0).Question("example.com", 28).Build(); },
       kErrInvalidDnsResponse},
      {"refuses_other_class", GoodQuery,
       [] { return MessageBuilder().Header(0x1234, 0x8180, 1, 0).Question("example.com", 1, 3).Build(); },
       kErrInvalidDnsResponse},
      {"refuses_two_questions", GoodQuery,
       [] { return MessageBuilder().Header(0x1234, 0x8180, 2, 0).Question("example.com").Question("example.com").Build(); },
       kErrInvalidDnsResponse},
      {"refuses_more_records_than_room", GoodQuery,
       [] { return MessageBuilder().Header(0x1234, 0x8180, 1, 0xFFFF, 0xFFFF, 0xFFFF).Question("example.com").Build(); },
       kErrInvalidDnsResponse},
      {"refuses_rdata_past_end", GoodQuery,
       [] {
         auto r = GoodResponseBuilder().Build();
         // The four data bytes end the message, so the length's low byte is fifth from the end; 5
         // claims one byte more than is there.
         r[r.size() - 5] = 5;  // RDLENGTH low byte
         return r;
       },
       kErrInvalidDnsResponse},
      {"refuses_looping_owner", GoodQuery,
       [] {
         MessageBuilder b;
         b.Header(0x1234, 0x8180, 1, 1).Question("example.com");
         // Taken before the pointer is written, so the pointer targets its own first byte. The
         // fields after it form a complete empty record, which leaves the owner name as the fault.
         const uint16_t at = static_cast<uint16_t>(b.size());
         return b.Pointer(at).U16(1).U16(1).U32(0).U16(0).Build();
       },
       kErrInvalidDnsResponse},
  };
}

// gtest requires unique names of letters, digits and underscores here, so labels must keep to
// that.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateResponseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velora::dnspolicy

namespace velora::dnspolicy {
namespace {

// A response whose records all point at one long question name: every record is read
// and the walk ends at the message's end, as with short names.
TEST(ValidateResponseHostile, ManyRecordsPointingAtOneLongName) {
  // 400 labels of 60 letters make about 24400 bytes. With 2000 records of 16 bytes (a two-byte
  // pointer, ten fixed bytes, four of data) the response stays below 65536.
  std::string longName;
  for (int i = 0; i < 400; ++i) longName += std::string(60, 'a' + i % 26) + ".";
  const std::vector<uint8_t> query = testing::Query(7, longName);
  testing::MessageBuilder b;
  const uint16_t records = 2000;
  b.Header(7, 0x8180, 1, records).Question(longName);
  for (int i = 0; i < records; ++i) b.Record(1, 60, {192, 0, 2, static_cast<uint8_t>(i)});
  const std::vector<uint8_t> response = b.Build();
  EXPECT_TRUE(ValidateResponse(query, response).ok());
  auto ips = extractAnswerIPs(response);
  ASSERT_TRUE(ips.ok());
  // The last address byte wraps after 256 records, so addresses repeat; the count shows that
  // duplicates are kept.
  EXPECT_EQ(ips->ips.size(), records);
  // Leaves the last record three of its four data bytes.
  std::vector<uint8_t> cut(response.begin(), response.end() - 1);
  EXPECT_EQ(ValidateResponse(query, cut), kErrInvalidDnsResponse);
}

// Names read by one skipper: later names that reach an earlier one stop there, loops and
// the other faults still fail as parseDnsName fails.
TEST(DnsNameSkipper, AgreesWithParseDnsName) {
  testing::MessageBuilder b;
  b.Header(1, 0, 1, 0).Name("www.example").U16(1).U16(1);  // name at 12
  const size_t tail = b.size();
  b.Name("a", false).Pointer(12);                           // a.www.example at tail
  const size_t loop = b.size();
  b.Pointer(static_cast<uint16_t>(loop));                   // points at itself
  b.U8(0x40);                                               // invalid label
  const std::vector<uint8_t> msg = b.Build();
  // One skipper serves the whole loop, so what it learned from earlier offsets is in play for
  // later ones.
  DnsNameSkipper skipper(msg);
  // Offset 12 comes before and after the name that points to it, and tail + 2 is the bare pointer.
  // Offset 13 lands inside a label, where the letter 'w' (0x77) is read as a length byte with the
  // invalid top bits 01.
  for (size_t offset : {size_t{12}, tail, size_t{12}, tail + 2, loop, loop + 2, msg.size(), size_t{13}}) {
    auto want = parseDnsName(msg, offset);
    auto got = skipper.Skip(offset);
    // Must be an ASSERT: the lines below read a value or an error from both results.
    ASSERT_EQ(want.ok(), got.ok()) << offset;
    if (want.ok()) {
      EXPECT_EQ(want->next, *got) << offset;
    } else {
      EXPECT_EQ(want.error().message(), got.error().message()) << offset;
    }
  }
}

}  // namespace
}  // namespace velora::dnspolicy
