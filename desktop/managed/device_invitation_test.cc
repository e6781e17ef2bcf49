/*
 * Checks the three outcomes of decoding (valid, not an invitation, damaged) and the limits between
 * them. The tests start from one valid JSON object and change, remove or add a field before
 * decoding its text again. Because the starting object is accepted as it stands, a rejection can
 * be traced to the change made.
 */
#include "desktop/managed/device_invitation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velora {
namespace {

// Every inner list is a pair that starts with a string, which makes nlohmann build an object and
// not an array. Each call returns a new object, so changes do not carry over.
nlohmann::ordered_json ValidInvitation() {
  return {{"kind", "velorix-device-invitation"},
          {"version", 1},
          {"token", "tok-123"},
          {"control_url", "https://control.example.com/base"},
          {"account_id", "acct"},
          {"server", "vpn.example.com"},
          {"port", 443},
          {"name", "laptop"}};
}

TEST(DeviceInvitation, ValidWithAndWithoutByteOrderMark) {
  const std::string text = ValidInvitation().dump();
  for (const std::string& content : {text, "\xEF\xBB\xBF" + text}) {
    auto decoded = decodeDeviceInvitation(content);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ((*decoded)->token, "tok-123");
    EXPECT_EQ((*decoded)->controlURL, "https://control.example.com/base");
    EXPECT_EQ((*decoded)->port, 443);
    EXPECT_EQ((*decoded)->name, std::optional<std::string>("laptop"));
  }
  auto without_name = ValidInvitation();
  without_name.erase("name");
  auto decoded = decodeDeviceInvitation(without_name.dump());
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded->has_value());
  EXPECT_FALSE((*decoded)->name.has_value());
}

TEST(DeviceInvitation, OtherContentIsNoInvitation) {
  // The last case has a foreign kind and a control_url but no token, one key short of being judged
  // damaged.
  for (const std::string content : {"", "not json", "[1,2]", R"({"version":1,"profiles":[]})",
                                    R"({"token":"x"})", R"({"kind":"other","control_url":"https://a.b"})"}) {
    auto decoded = decodeDeviceInvitation(content);
    ASSERT_TRUE(decoded.ok()) << content;
    EXPECT_FALSE(decoded->has_value()) << content;
  }
}

TEST(DeviceInvitation, DamagedInvitationsAreRejected) {
  using Change = std::pair<const char*, nlohmann::ordered_json>;
  // Values keep their JSON type: port "443" as a string tests the type check, while 0 and 65536
  // lie just outside the range. Likewise 129 bytes is one more than an account may have.
  const std::vector<Change> changes = {
      {"kind", "other"},  // token and control_url under another kind
      {"version", 2},
      {"server", "localhost"},
      {"server", "vpn.LocalHost"},
      {"server", "127.0.0.1"},
      {"server", "::"},
      {"server", "bad_label.example"},
      {"server", "-a.example"},
      {"port", 0},
      {"port", 65536},
      {"port", "443"},
      {"account_id", ""},
      {"account_id", " acct"},
      {"account_id", std::string(129, 'a')},
      {"name", "tab\tname"},
      {"name", "x "},
      {"token", "tok\n"},
      {"token", "two words"},
      {"token", std::string(4097, 't')},
      {"control_url", "http://control.example.com"},
      {"control_url", "https://control.example.com/?"},
      {"control_url", "https://control.example.com/#frag"},
      {"control_url", "https://control.example.com\\x"},
      {"control_url", "https://user@control.example.com"},
      {"control_url", "https://control.example.com:"},
      {"control_url", "https://control.example.com:0"},
      {"control_url", "https://localhost/"},
      {"control_url", "https://control.example.com/a b"},
  };
  for (const auto& [key, value] : changes) {
    auto inv = ValidInvitation();
    inv[key] = value;
    auto decoded = decodeDeviceInvitation(inv.dump());
    ASSERT_FALSE(decoded.ok()) << key << "=" << value.dump();
    EXPECT_EQ(decoded.error().message(), "invalid device invitation");
  }
  auto big = ValidInvitation();
  // The decoder ignores unknown keys, so only size matters here: the padding alone is 16384 bytes
  // and the other fields push the text over the limit.
  big["padding"] = std::string(16384, 'p');
  EXPECT_FALSE(decodeDeviceInvitation(big.dump()).ok());
}

TEST(DeviceInvitation, AcceptedHostsAndURLs) {
  // A final dot and a private address are both accepted; only loopback and unspecified addresses
  // are barred.
  for (const char* server : {"2001:db8::1", "vpn.example.com.", "10.0.0.1", "a-b.c"}) {
    auto inv = ValidInvitation();
    inv["server"] = server;
    auto decoded = decodeDeviceInvitation(inv.dump());
    ASSERT_TRUE(decoded.ok() && decoded->has_value()) << server;
  }
  for (const char* url : {"https://control.example.com:8443/api", "https://[2001:db8::2]:443", "HTTPS://c.example"}) {
    auto inv = ValidInvitation();
    inv["control_url"] = url;
    auto decoded = decodeDeviceInvitation(inv.dump());
    ASSERT_TRUE(decoded.ok() && decoded->has_value()) << url;
  }
  auto token = ValidInvitation();
  // The longest token that fits; 4097 is refused above. The whole text stays well below 16384
  // bytes, so the size limit plays no part.
  token["token"] = std::string(4096, 't');
  EXPECT_TRUE(decodeDeviceInvitation(token.dump()).ok());
  EXPECT_FALSE(invitationHostValid(std::string(254, 'a')));
  // The name has 68 bytes in all, far below the host limit, so the 64-letter label alone causes
  // the refusal.
  EXPECT_FALSE(invitationHostValid(std::string(64, 'a') + ".com"));
}

}  // namespace
}  // namespace velora
