/*
 * Checks the results and exact error texts of the DNS message primitives on hand-built bytes. Name
 * parsing runs from a table with one test per row, while the header, question, answer and patching
 * functions have tests of their own. Messages are literal byte lists or come from MessageBuilder,
 * which writes the counts and bytes it is told without comparing them, so a test can declare more
 * records than it appends or stop in the middle of a field. The tests share no state.
 */
#include "internal/dnspolicy/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dnspolicy/dns_messages_test_util.h"

namespace velora::dnspolicy {
namespace {

using testing::MessageBuilder;

// The counts are read as they stand and not compared with the body: this message declares records
// but consists of the 12 header bytes alone.
TEST(DnsHeader, ReadsBigEndianFieldsAndRefusesShortMessages) {
  auto msg = MessageBuilder().Header(0xBEEF, 0x8180, 1, 2, 3, 4).Build();
  auto h = parseDnsHeader(msg);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ID, 0xBEEF);
  EXPECT_EQ(h->Flags, 0x8180);
  EXPECT_EQ(h->QDCount, 1);
  EXPECT_EQ(h->ANCount, 2);
  EXPECT_EQ(h->NSCount, 3);
  EXPECT_EQ(h->ARCount, 4);

  // 11 bytes is one below kDnsHeaderSize, and the error text must carry the actual length.
  msg.pop_back();
  auto short_ = parseDnsHeader(msg);
  ASSERT_FALSE(short_.ok());
  EXPECT_EQ(short_.error().message(), "dns packet too short: 11");
}

// One row of the name table. An empty error selects the success checks, so name and next are not
// looked at in rows that expect a failure.
struct NameCase {
  const char* label;
  std::vector<uint8_t> msg;
  size_t offset;
  std::string name;  // empty when an error is expected
  size_t next;
  std::string error;
};

class DnsNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DnsNameTest, Parses) {
  const NameCase& c = GetParam();
  auto r = parseDnsName(c.msg, c.offset);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->next, c.next);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

std::vector<NameCase> NameCases() {
  // "example.com" at offset 0 (13 bytes), then "www" + pointer to it at 13.
  auto compressed = MessageBuilder().Name("example.com").Name("www", false).Pointer(0).Build();
  // In the compressed case "www" fills bytes 13 to 16 and the pointer bytes 17 and 18, so next is
  // 19, just after the pointer and not after the target's zero at 12. Length bytes 0x40 and 0xBF
  // have top bits 01 and 10, which are neither a label (00) nor a pointer (11). A dot inside a
  // label is kept unescaped, as raw_bytes_kept shows.
  return {
      {"root", {0}, 0, ".", 1, ""},
      {"letters_as_sent", MessageBuilder().Name("ExAmple.COM").Build(), 0, "ExAmple.COM.", 13, ""},
      {"pointer_ends_name", compressed, 13, "www.example.com.", 19, ""},
      {"pointer_to_itself", {0xC0, 0x00}, 0, "", 0, "name has circular reference"},
      {"pointer_loop_of_two", {0x01, 'a', 0xC0, 0x04, 0xC0, 0x00}, 0, "", 0, "name has circular reference"},
      {"pointer_second_byte_missing", {0x01, 'a', 0xC0}, 0, "", 0, "pointer extends beyond packet"},
      {"label_length_64", {0x40}, 0, "", 0, "invalid DNS label"},
      {"label_length_191", {0xBF}, 0, "", 0, "invalid DNS label"},
      {"label_past_end", {0x05, 'a', 'b'}, 0, "", 0, "label extends beyond packet"},
      {"no_terminator", {0x01, 'a'}, 0, "", 0, "name extends beyond packet"},
      {"offset_past_end", {0x00}, 1, "", 0, "name extends beyond packet"},
      {"pointer_past_end", {0xC0, 0x10}, 0, "", 0, "name extends beyond packet"},
      {"raw_bytes_kept", {0x03, 'a', '.', 0xFF, 0x00}, 0, "a.\xFF.", 5, ""},
  };
}

// The row's label becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DnsNameTest, ::testing::ValuesIn(NameCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DnsName, HasNoOverallLengthOrLabelLimit) {
  // 300 labels of 63 bytes: far beyond the 255-byte limit of RFC 1035.
  MessageBuilder b;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    b.U8(63);
    for (int j = 0; j < 63; ++j) b.U8('x');
    expected += std::string(63, 'x') + ".";
  }
  // Each label takes 64 bytes with its length, so the whole name is 300 * 64 + 1 = 19201 bytes.
  b.U8(0);
  auto msg = b.Build();
  auto r = parseDnsName(msg, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, expected);
  EXPECT_EQ(r->next, msg.size());
}

TEST(DnsName, ChainOfPointersVisitsEachOffsetOnce) {
  // Each pointer jumps back two bytes to the previous one; the first is a plain label.
  MessageBuilder b;
  b.Name("a");  // offset 0..2
  // Pointer 0 sits at offset 3 and targets 0, pointer 1 sits at 5 and targets 3, pointer 2 sits at
  // 7 and targets 5. Parsing from the last one follows all 1000, far fewer offsets than the
  // message's 2003 bytes, so the loop check must not fire.
  for (int i = 0; i < 1000; ++i) b.Pointer(static_cast<uint16_t>(i == 0 ? 0 : 3 + (i - 1) * 2));
  auto msg = b.Build();
  auto r = parseDnsName(msg, msg.size() - 2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "a.");
  EXPECT_EQ(r->next, msg.size());
}

TEST(DnsQuestion, ReadsFirstQuestion) {
  auto msg = MessageBuilder().Header(1, 0x0100, 1, 0).Question("Example.com", 28, 1).Build();
  auto q = parseDnsQuestion(msg);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->question.Name, "Example.com.");
  EXPECT_EQ(q->question.QType, 28);
  EXPECT_EQ(q->question.QClass, 1);
  EXPECT_EQ(q->next, msg.size());
}

TEST(DnsQuestion, Errors) {
  EXPECT_EQ(parseDnsQuestion(std::vector<uint8_t>(11)).error().message(), "packet too short");
  auto noName = MessageBuilder().Header(1, 0, 1, 0).Build();
  EXPECT_EQ(parseDnsQuestion(noName).error().message(), "name extends beyond packet");
  // The name takes 3 bytes and is whole, but only 3 of the 4 bytes of QTYPE and QCLASS follow it.
  auto cut = MessageBuilder().Header(1, 0, 1, 0).Name("a").U16(1).U8(0).Build();
  EXPECT_EQ(parseDnsQuestion(cut).error().message(), "question section too short");
}

// The type 5 record yields no address, yet its TTL of 50 still lowers the minimum below the A
// record's 120.
TEST(ExtractAnswerIPs, CnameAndAddressGiveMinimumTTL) {
  auto msg = MessageBuilder()
                 .Header(1, 0x8180, 1, 2)
                 .Question("example.com")
                 .Record(5, 50, {1, 'x', 0})
                 .Record(1, 120, {93, 184, 216, 34})
                 .Build();
  auto r = extractAnswerIPs(msg);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->ips.size(), 1u);
  EXPECT_EQ(r->ips[0], (std::vector<uint8_t>{93, 184, 216, 34}));
  EXPECT_EQ(r->minTTL, 50u);
}

// Response code 3 is not an error here: the result is an empty list with the default TTL.
TEST(ExtractAnswerIPs, NoAnswersGiveDefaultTTL) {
  auto msg = MessageBuilder().Header(1, 0x8183, 1, 0).Question("example.com").Build();
  auto r = extractAnswerIPs(msg);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ips.empty());
  EXPECT_EQ(r->minTTL, 300u);
}

// A record whose length does not fit its type loses its address but not its TTL, so the minimum is
// 60 and not 70.
TEST(ExtractAnswerIPs, AddressOnlyWithMatchingLength) {
  std::initializer_list<uint8_t> sixteen = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto msg = MessageBuilder()
                 .Header(1, 0x8180, 1, 2)
                 .Question("example.com")
                 .Record(1, 60, sixteen)   // A with 16 bytes: no address
                 .Record(28, 70, sixteen)  // AAAA with 16 bytes
                 .Build();
  auto r = extractAnswerIPs(msg);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->ips.size(), 1u);
  EXPECT_EQ(r->ips[0].size(), 16u);
  EXPECT_EQ(r->minTTL, 60u);
}

// Each record is 16 bytes: a 2-byte pointer, 10 fixed bytes and 4 address bytes. Cutting 8 leaves
// 6 of the second record's fixed bytes, so its TTL is not used and 100 stands. Cutting 2 leaves
// the fixed bytes whole, so its TTL of 10 counts although its address is dropped.
TEST(ExtractAnswerIPs, CutInSecondRecordKeepsFirst) {
  auto full = MessageBuilder()
                  .Header(1, 0x8180, 1, 2)
                  .Question("example.com")
                  .Record(1, 100, {1, 2, 3, 4})
                  .Record(1, 10, {5, 6, 7, 8})
                  .Build();
  // Cut inside the fixed bytes, and inside the RDATA (whose TTL still counts).
  for (size_t cut : {full.size() - 8, full.size() - 2}) {
    std::vector<uint8_t> msg(full.begin(), full.begin() + static_cast<long>(cut));
    auto r = extractAnswerIPs(msg);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ips.size(), 1u);
    EXPECT_EQ(r->ips[0], (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(r->minTTL, cut == full.size() - 2 ? 10u : 100u);
  }
}

TEST(ExtractAnswerIPs, Errors) {
  EXPECT_EQ(extractAnswerIPs(std::vector<uint8_t>(11)).error().message(), "response too short");
  // Unlike a damaged record, a damaged question fails the whole call, with the name parser's own
  // error.
  auto badQuestion = MessageBuilder().Header(1, 0x8180, 1, 1).U8(0x40).Build();
  EXPECT_EQ(extractAnswerIPs(badQuestion).error().message(), "invalid DNS label");
}

TEST(DnsHeaderBits, RCodeAndTransactionID) {
  EXPECT_EQ(getRCode(std::vector<uint8_t>{0, 0, 0x81}), -1);
  EXPECT_EQ(getRCode(std::vector<uint8_t>{0, 0, 0x81, 0x83}), 3);
  std::vector<uint8_t> msg{0, 0, 7};
  setTransactionID(msg, 0xABCD);
  EXPECT_EQ(msg, (std::vector<uint8_t>{0xAB, 0xCD, 7}));
  // With room for only one of the two ID bytes nothing is written, not even the first half.
  std::vector<uint8_t> one{9};
  setTransactionID(one, 0xABCD);
  EXPECT_EQ(one, (std::vector<uint8_t>{9}));
}

}  // namespace
}  // namespace velora::dnspolicy
