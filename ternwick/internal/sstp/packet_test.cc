/*
 * Feeds hand-written packet bytes through a fake stream and a BufferedReader into Read and
 * ReadInPlace, and checks the frames or errors that come out. The builders are checked both
 * against literal bytes and by parsing their output again, so reader and builders must agree on
 * the layout. The acceptance predicates run on frames that Read has already accepted, which
 * separates their rules from those of the parser. Error kinds matter throughout: a clean end, a
 * cut packet and a broken rule must stay distinguishable.
 */
#include "ternwick/internal/sstp/packet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ternwick/internal/sstp/errors.h"
#include "ternwick/internal/sstp/fake_stream.h"

namespace velora::ternwick::sstp {
namespace {

using testing::FakeStream;

// Takes ints so that values such as 0xFF need no cast at the call, and appends byte by byte so
// that zero bytes do not end the string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The stream and reader die on return, yet the frame stays usable because Read gives it a share of
// its own buffer. ReadInPlace could not be used here: its views would dangle.
Result<Frame> ReadOne(const std::string& input, size_t chunk = 0) {
  FakeStream stream(input, chunk);
  BufferedReader reader(stream);
  return Read(reader);
}

TEST(SstpPacketTest, ReadsCallConnectRequestAndDataPackets) {
  FakeStream stream(Bytes({0x10, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x01}) +
                        Bytes({0x10, 0x00, 0x00, 0x07, 0xFF, 0x03, 0xC0}) + Bytes({0x10, 0x00, 0x00, 0x04}),
                    2);
  BufferedReader reader(stream);
  Result<Frame> request = Read(reader);
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_TRUE(request->Control);
  EXPECT_EQ(request->Type, kCallConnectRequest);
  ASSERT_EQ(request->Attributes.size(), 1u);
  EXPECT_EQ(request->Attributes[0].ID, kEncapsulatedProtocolID);
  // 14 bytes: 4 of header, 4 for message type and attribute count, and 6 for the attribute (4 of
  // header, 2 of value).
  EXPECT_EQ(request->Raw.size(), 14u);
  EXPECT_TRUE(IsAcceptableCallConnectRequest(*request));

  Result<Frame> data = Read(reader);
  ASSERT_TRUE(data.ok());
  EXPECT_FALSE(data->Control);
  EXPECT_EQ(std::vector<uint8_t>(data->Payload.begin(), data->Payload.end()), (std::vector<uint8_t>{0xFF, 0x03, 0xC0}));
  Frame copy = *data;  // views stay valid in copies
  // Overwriting `data` drops its share of the first buffer, so `copy` is now what keeps the bytes
  // behind its Payload alive.
  data = Read(reader);
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(data->Payload.empty());
  EXPECT_EQ(copy.Payload[2], 0xC0);

  // The input ends exactly on a packet boundary, so this is the clean end and not
  // kErrUnexpectedEnd.
  Result<Frame> end = Read(reader);
  EXPECT_TRUE(!end.ok() && end.error().Is(kErrEndOfStream));
}

TEST(SstpPacketTest, RefusedPackets) {
  // The bad lengths must be refused from the header alone: for 0x1000 (4096) no body follows, so
  // trying to read one would give kErrUnexpectedEnd instead. In the attribute cases the packet
  // length matches the bytes supplied, so the fault lies inside: "attribute beyond packet" claims
  // 5 bytes where 12 - 8 = 4 remain.
  const std::pair<std::string, std::string> cases[] = {
      {"length 3", Bytes({0x10, 0x00, 0x00, 0x03})},
      {"length 4096", Bytes({0x10, 0x00, 0x10, 0x00})},
      {"byte 1 is 2", Bytes({0x10, 0x02, 0x00, 0x04})},
      {"version 0x11", Bytes({0x11, 0x00, 0x00, 0x04})},
      {"control too short", Bytes({0x10, 0x01, 0x00, 0x06, 0x00, 0x08})},
      {"type 0", Bytes({0x10, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00})},
      {"type 10", Bytes({0x10, 0x01, 0x00, 0x08, 0x00, 0x0A, 0x00, 0x00})},
      {"more attributes than fit", Bytes({0x10, 0x01, 0x00, 0x0C, 0x00, 0x06, 0x00, 0x02, 0x00, 0x02, 0x00, 0x04})},
      {"reserved byte set", Bytes({0x10, 0x01, 0x00, 0x0C, 0x00, 0x06, 0x00, 0x01, 0x01, 0x02, 0x00, 0x04})},
      {"attribute length 3", Bytes({0x10, 0x01, 0x00, 0x0C, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03})},
      {"attribute beyond packet", Bytes({0x10, 0x01, 0x00, 0x0C, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x05})},
      {"bytes after attributes", Bytes({0x10, 0x01, 0x00, 0x0D, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00})},
      {"bytes without attributes", Bytes({0x10, 0x01, 0x00, 0x09, 0x00, 0x08, 0x00, 0x00, 0x00})},
  };
  for (const auto& [name, input] : cases) {
    Result<Frame> r = ReadOne(input);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().Is(kErrSstpFrameInvalid)) << name << ": " << r.error().message();
  }
  // The header promises 8 bytes and 5 arrive; the next input stops after 2 of the 4 header bytes.
  // Both are cuts, not invalid packets.
  Result<Frame> cut = ReadOne(Bytes({0x10, 0x00, 0x00, 0x08, 0xFF}));
  EXPECT_TRUE(!cut.ok() && cut.error().Is(kErrUnexpectedEnd));
  cut = ReadOne(Bytes({0x10, 0x00}));
  EXPECT_TRUE(!cut.ok() && cut.error().Is(kErrUnexpectedEnd));
}

TEST(SstpPacketTest, BuildsControlAndDataPackets) {
  Result<std::vector<uint8_t>> echo = Control(kEchoResponse, {});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(*echo, (std::vector<uint8_t>{0x10, 0x01, 0x00, 0x08, 0x00, 0x09, 0x00, 0x00}));
  EXPECT_TRUE(Control(0, {}).error().Is(kErrSstpFrameInvalid));
  EXPECT_TRUE(Control(10, {}).error().Is(kErrSstpFrameInvalid));
  // The largest value that fits: 8 bytes of control header and 4 of attribute header leave 4083 of
  // 4095.
  std::vector<uint8_t> big(4095 - 12, 0xAA);
  Attribute at{kStatusInfo, big};
  EXPECT_TRUE(Control(kCallAbort, std::span(&at, 1)).ok());
  big.push_back(0);
  // The span must be taken again: push_back may have moved the storage, and the old view would
  // also miss the added byte that makes the packet 4096 long.
  at.Value = big;
  EXPECT_TRUE(Control(kCallAbort, std::span(&at, 1)).error().Is(kErrSstpFrameInvalid));

  // A data packet has only the 4-byte header, so 4091 + 4 reaches the limit exactly.
  EXPECT_TRUE(Data(std::vector<uint8_t>(4091)).ok());
  EXPECT_TRUE(Data(std::vector<uint8_t>(4092)).error().Is(kErrSstpFrameInvalid));

  std::array<uint8_t, 32> nonce{};
  // Distinct values 1 to 32, so a shifted or reordered nonce cannot compare equal.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i + 1);
  Result<std::vector<uint8_t>> ack = CallConnectAck(nonce);
  ASSERT_TRUE(ack.ok());
  ASSERT_EQ(ack->size(), 48u);
  // Lengths nest: 0x30 is 48 for the packet, and 0x28 is 40 for the attribute, made of its 4-byte
  // header, 4 bytes before the nonce and the 32-byte nonce.
  EXPECT_EQ(std::vector<uint8_t>(ack->begin(), ack->begin() + 16),
            (std::vector<uint8_t>{0x10, 0x01, 0x00, 0x30, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x28, 0, 0, 0, 0x02}));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), ack->begin() + 16));

  // Round trip through Read.
  Result<Frame> parsed = ReadOne(std::string(ack->begin(), ack->end()));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Type, kCallConnectAck);
  ASSERT_EQ(parsed->Attributes.size(), 1u);
  EXPECT_EQ(parsed->Attributes[0].Value.size(), 36u);
  EXPECT_FALSE(IsAcceptableCallConnectRequest(*parsed));
}

TEST(SstpPacketTest, CallConnectRequestAcceptance) {
  // The attribute count is fixed at 1 and the length must fit one byte; a 6-byte tail gives 14.
  // value() needs a packet that Read accepts, so each refusal below comes from the predicate:
  // wrong protocol, wrong attribute ID, then a value of one byte.
  auto request = [](std::initializer_list<int> attrs_tail) {
    std::string tail = Bytes(attrs_tail);
    std::string s = Bytes({0x10, 0x01, 0x00, static_cast<int>(8 + tail.size()), 0x00, 0x01, 0x00, 0x01}) + tail;
    return ReadOne(s).value();
  };
  EXPECT_TRUE(IsAcceptableCallConnectRequest(request({0x00, 0x01, 0x00, 0x06, 0x00, 0x01})));
  EXPECT_FALSE(IsAcceptableCallConnectRequest(request({0x00, 0x01, 0x00, 0x06, 0x00, 0x02})));
  EXPECT_FALSE(IsAcceptableCallConnectRequest(request({0x00, 0x02, 0x00, 0x06, 0x00, 0x01})));
  EXPECT_FALSE(IsAcceptableCallConnectRequest(request({0x00, 0x01, 0x00, 0x05, 0x00})));
}

TEST(SstpPacketTest, WhatTheExitReadsFromTheClient) {
  // 100 bytes of value plus 12 of headers give the 112 that a Call-Connected must have. The case
  // that puts the same bytes under kStatusInfo therefore differs only in the attribute ID.
  std::vector<uint8_t> binding(100, 0);
  binding[3] = 0x02;
  std::vector<uint8_t> status(8, 0);
  const Attribute crypto{kCryptoBinding, binding}, info{kStatusInfo, status};
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<Attribute> attributes;
    bool readable;
  };
  const Case cases[] = {
      {"Call-Connected with binding", kCallConnected, {crypto}, true},
      {"Call-Connected without attribute", kCallConnected, {}, false},
      {"Call-Connected with two attributes", kCallConnected, {crypto, info}, false},
      {"Call-Connected with other attribute", kCallConnected, {Attribute{kStatusInfo, binding}}, false},
      {"Call-Abort", kCallAbort, {info}, true},
      {"Call-Disconnect with one", kCallDisconnect, {info}, true},
      {"Call-Disconnect with two", kCallDisconnect, {info, info}, false},
      {"Echo-Request", kEchoRequest, {}, true},
      {"Echo-Request with attribute", kEchoRequest, {info}, false},
      {"Echo-Response", kEchoResponse, {}, true},
      {"Call-Connect-Ack", kCallConnectAck, {}, false},
      {"Call-Connect-Nak", kCallConnectNak, {}, false},
      {"Call-Disconnect-Ack", kCallDisconnectAck, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Control(c.type, c.attributes).value();
    Result<Frame> frame = ReadOne(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(frame.ok()) << c.name;
    EXPECT_EQ(IsReadableFromClient(*frame), c.readable) << c.name;
  }
  // A well-formed data packet is refused too, since the predicate covers control packets only.
  Result<Frame> data = ReadOne(Bytes({0x10, 0x00, 0x00, 0x05, 0x21}));
  EXPECT_FALSE(IsReadableFromClient(*data));
}

TEST(SstpPacketTest, InPlaceReadsGiveThePacketsReadGivesAcrossBufferRefills) {
  // Data packets up to the largest, with control packets between them, so that packets
  // straddle the reader's buffer and its refills; whole reads and reads of a few bytes.
  std::string input;
  std::vector<std::vector<uint8_t>> sent;
  const std::vector<uint8_t> status(8, 0x5A);
  const Attribute info{kStatusInfo, status};
  for (size_t i = 0; i < 40; ++i) {
    std::vector<uint8_t> packet;
    // Puts a control packet at i = 3, 10, 17 and so on, six among the 40.
    if (i % 7 == 3) {
      packet = Control(kCallAbort, std::span(&info, 1)).value();
    } else {
      // The sizes jump about and stay at or below 4091, the largest payload: i = 0 gives an empty
      // one, i = 5 gives 4985 % 4092 = 893.
      std::vector<uint8_t> payload((i * 997) % 4092);
      // The start value changes with the packet, so bytes left over from an earlier one would show
      // up as a difference.
      for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<uint8_t>(i + j);
      packet = Data(payload).value();
    }
    input.append(packet.begin(), packet.end());
    sent.push_back(std::move(packet));
  }
  for (size_t chunk : {0u, 3u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    FakeStream owned_stream(input, chunk), in_place_stream(input, chunk);
    BufferedReader owned_reader(owned_stream), in_place_reader(in_place_stream);
    for (const std::vector<uint8_t>& packet : sent) {
      Result<Frame> owned = Read(owned_reader);
      // The views of this frame last only until the next read on its reader, so all comparisons
      // are done within the same pass.
      Result<Frame> in_place = ReadInPlace(in_place_reader);
      ASSERT_TRUE(owned.ok() && in_place.ok());
      EXPECT_FALSE(in_place->buffer);
      EXPECT_TRUE(std::equal(packet.begin(), packet.end(), in_place->Raw.begin(), in_place->Raw.end()));
      EXPECT_TRUE(std::equal(packet.begin(), packet.end(), owned->Raw.begin(), owned->Raw.end()));
      ASSERT_EQ(in_place->Control, owned->Control);
      EXPECT_EQ(in_place->Type, owned->Type);
      EXPECT_TRUE(std::ranges::equal(in_place->Payload, owned->Payload));
      // Must hold before the loop, which indexes both lists with one counter.
      ASSERT_EQ(in_place->Attributes.size(), owned->Attributes.size());
      for (size_t a = 0; a < owned->Attributes.size(); ++a) {
        EXPECT_TRUE(std::ranges::equal(in_place->Attributes[a].Value, owned->Attributes[a].Value));
        EXPECT_TRUE(std::ranges::equal(owned->Attributes[a].Value, info.Value));
      }
    }
    EXPECT_TRUE(ReadInPlace(in_place_reader).error().Is(kErrEndOfStream));
  }
  // Cut inside a header and inside a packet; an invalid header.
  for (const auto& [input_bytes, expected] : {std::pair{Bytes({0x10}), kErrUnexpectedEnd},
                                              std::pair{Bytes({0x10, 0x00, 0x00, 0x08, 0xFF}), kErrUnexpectedEnd},
                                              std::pair{Bytes({0x10, 0x00, 0x00, 0x03}), kErrSstpFrameInvalid}}) {
    // Bytes come singly, so even the 4-byte header has to be gathered over several reads.
    FakeStream stream(input_bytes, 1);
    BufferedReader reader(stream);
    Result<Frame> r = ReadInPlace(reader);
    EXPECT_TRUE(!r.ok() && r.error().Is(expected)) << input_bytes.size();
  }
}

}  // namespace
}  // namespace velora::ternwick::sstp
