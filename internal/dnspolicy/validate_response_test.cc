#include "internal/dnspolicy/validate_response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/dnspolicy/dns_test_messages.h"

namespace velora::dnspolicy {
namespace {

using testing::MessageBuilder;

std::vector<uint8_t> GoodQuery() { return MessageBuilder().Header(0x1234, 0x0100, 1, 0).Question("example.com").Build(); }

MessageBuilder GoodResponseBuilder(std::string_view name = "example.com", uint16_t flags = 0x8180) {
  return MessageBuilder().Header(0x1234, flags, 1, 1).Question(name).Record(1, 60, {1, 2, 3, 4});
}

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
         r.resize(65536);
         return r;
       },
       kErrInvalidDnsResponse},
      {"refuses_short_query", [] { return std::vector<uint8_t>(11); }, good, kErrInvalidDnsResponse},
      {"refuses_other_id", GoodQuery,
       [] {
         auto r = GoodResponseBuilder().Build();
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
         r[r.size() - 5] = 5;  // RDLENGTH low byte
         return r;
       },
       kErrInvalidDnsResponse},
      {"refuses_looping_owner", GoodQuery,
       [] {
         MessageBuilder b;
         b.Header(0x1234, 0x8180, 1, 1).Question("example.com");
         const uint16_t at = static_cast<uint16_t>(b.size());
         return b.Pointer(at).U16(1).U16(1).U32(0).U16(0).Build();
       },
       kErrInvalidDnsResponse},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateResponseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velora::dnspolicy
