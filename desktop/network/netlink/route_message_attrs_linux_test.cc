/*
 * Builds route messages in memory with libmnl and checks what the attribute reader takes from
 * them, so no socket or privileges are needed. Each message gets a netlink header, a route header
 * and then the attributes a case appends. The IPv4 cases run through one table of expected fields,
 * and a separate test covers the 16-byte form.
 */
#include "desktop/network/netlink/route_message_attrs.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velora {
namespace {

// One RTM_NEWROUTE message with header table `table` and what `fill` adds.
class RouteMessage {
 public:
  RouteMessage(uint8_t table, const std::function<void(nlmsghdr*)>& fill) : buffer_(MNL_SOCKET_BUFFER_SIZE) {
    nlh_ = mnl_nlmsg_put_header(buffer_.data());
    nlh_->nlmsg_type = RTM_NEWROUTE;
    // The route header must go in before any attribute, because libmnl appends at the current end
    // of the message and the reader starts right after this header.
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(rtmsg)));
    rtm->rtm_table = table;
    fill(nlh_);
  }
  // The pointer leads into buffer_, so it is valid only while this object lives.
  const nlmsghdr* get() const { return nlh_; }

 private:
  std::vector<char> buffer_;
  nlmsghdr* nlh_;
};

using V4 = std::array<uint8_t, 4>;

TEST(RouteMessageAttrsTest, ReadsIPv4Routes) {
  const V4 dst{10, 1, 2, 0}, gw{10, 0, 0, 1};
  // The remaining twelve bytes are zero; only the length of 16 matters to the IPv4 reader.
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  const uint16_t short_u32 = 7;
  struct Case {
    const char* name;
    // The header field is one byte wide, so table 1000 cannot fit there and has to come from
    // RTA_TABLE.
    uint8_t header_table;
    std::function<void(nlmsghdr*)> fill;
    uint32_t table;
    V4 dst, gateway;
    uint32_t oif, priority;
    bool multipath, nexthop_object, other_address_size;
  };
  const Case cases[] = {
      {"plain route", RT_TABLE_MAIN,
       [&](nlmsghdr* n) {
         mnl_attr_put(n, RTA_DST, 4, dst.data());
         mnl_attr_put(n, RTA_GATEWAY, 4, gw.data());
         mnl_attr_put_u32(n, RTA_OIF, 3);
         mnl_attr_put_u32(n, RTA_PRIORITY, 50);
       },
       RT_TABLE_MAIN, dst, gw, 3, 50, false, false, false},
      {"table attribute overrides the header", RT_TABLE_COMPAT,
       [&](nlmsghdr* n) { mnl_attr_put_u32(n, RTA_TABLE, 1000); }, 1000, {}, {}, 0, 0, false, false, false},
      {"numbers of the wrong size are skipped", RT_TABLE_MAIN,
       [&](nlmsghdr* n) {
         // Two bytes where four are expected: the table stays at the header's value, and the
         // interface and priority stay 0.
         mnl_attr_put(n, RTA_TABLE, 2, &short_u32);
         mnl_attr_put(n, RTA_OIF, 2, &short_u32);
         mnl_attr_put(n, RTA_PRIORITY, 2, &short_u32);
       },
       RT_TABLE_MAIN, {}, {}, 0, 0, false, false, false},
      {"an IPv6 gateway is flagged, not read", RT_TABLE_MAIN,
       [&](nlmsghdr* n) {
         mnl_attr_put(n, RTA_DST, 4, dst.data());
         // The destination before it is still read; the bad gateway leaves zeros and sets the flag
         // without ending the walk.
         mnl_attr_put(n, RTA_GATEWAY, 16, v6);
       },
       RT_TABLE_MAIN, dst, {}, 0, 0, false, false, true},
      {"next hops elsewhere", RT_TABLE_MAIN,
       [&](nlmsghdr* n) {
         // An empty payload is enough, since the reader only keeps a pointer to this attribute and
         // does not look inside.
         mnl_attr_put(n, RTA_MULTIPATH, 0, &short_u32);
         mnl_attr_put_u32(n, RTA_NH_ID, 9);
       },
       RT_TABLE_MAIN, {}, {}, 0, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is a named variable because the multipath pointer in the result points into its
    // buffer.
    const RouteMessage message(c.header_table, c.fill);
    const auto attrs = ReadRouteMessageAttrs<4>(message.get());
    EXPECT_EQ(attrs.table, c.table);
    EXPECT_EQ(attrs.dst, c.dst);
    EXPECT_EQ(attrs.gateway, c.gateway);
    EXPECT_EQ(attrs.oif, c.oif);
    EXPECT_EQ(attrs.priority, c.priority);
    EXPECT_EQ(attrs.multipath != nullptr, c.multipath);
    EXPECT_EQ(attrs.nexthop_object, c.nexthop_object);
    EXPECT_EQ(attrs.other_address_size, c.other_address_size);
  }
}

TEST(RouteMessageAttrsTest, ReadsIPv6AddressesAndFlagsIPv4Ones) {
  const std::array<uint8_t, 16> dst{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const V4 v4{192, 0, 2, 1};
  const RouteMessage message(RT_TABLE_MAIN, [&](nlmsghdr* n) {
    mnl_attr_put(n, RTA_DST, 16, dst.data());
    mnl_attr_put(n, RTA_GATEWAY, 4, v4.data());
  });
  const auto attrs = ReadRouteMessageAttrs<16>(message.get());
  EXPECT_EQ(attrs.dst, dst);
  // Nothing is copied from a 4-byte gateway, not even into the first four bytes.
  EXPECT_EQ(attrs.gateway, (std::array<uint8_t, 16>{}));
  EXPECT_TRUE(attrs.other_address_size);
}

}  // namespace
}  // namespace velora
