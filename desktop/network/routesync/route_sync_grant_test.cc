/*
 * Checks the grant decoder by breaking a valid grant and comparing the resulting message. Grant()
 * builds the valid document, and Decode() and DecodeText() reduce a result to "ok" or its error
 * text, so a case is a plain string comparison. The table covers single rules, and the other two
 * tests cover bodies that do not parse as an object and the limits on the number of routes.
 */
#include "desktop/network/routesync/route_sync_grant.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "desktop/network/physical/ip_text.h"

namespace velora {
namespace {

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// The baseline must stay valid, since cases rely on their own edit being the only reason for a
// rejection. The LAN route carries account a2 on purpose: it differs from the grant's a1 and is
// still accepted. In the nested braces, lists of key and value pairs become JSON objects, while
// the list of two routes becomes an array.
nlohmann::json Grant() {
  return {{"success", true},
          {"error", ""},
          {"data",
           {{"account_id", "a1"},
            {"device_id", kDevice},
            {"assigned_ip", "10.200.0.2"},
            {"config_version", std::string(64, 'a')},
            {"poll_interval_seconds", 5},
            {"valid_for_seconds", 15},
            {"routes",
             {{{"id", "vpn:a1"}, {"kind", "vpn"}, {"account_id", "a1"}, {"cidr", "10.9.0.0/24"}, {"revision", 1}},
              {{"id", "lan:x"}, {"kind", "lan"}, {"account_id", "a2"}, {"cidr", "10.10.0.0/16"}, {"revision", 3}}}}}}};
}

std::string Decode(const nlohmann::json& doc) {
  // These addresses lie outside both baseline prefixes, so they matter only to a case that moves a
  // route over them.
  const std::vector<netaddr::IPAddr> guarded = {*ParseIP("192.0.2.10"), *ParseIP("198.51.100.7")};
  Result<routeSyncGrant> g = decodeRouteSyncGrant(doc.dump(), {"a1", kDevice, "10.200.0.2"}, guarded);
  return g.ok() ? "ok" : g.error().message();
}

// Takes raw text because dump() throws on a string that is not valid UTF-8, so such a body cannot
// be built from a JSON value. No addresses are protected here.
std::string DecodeText(const std::string& body) {
  Result<routeSyncGrant> g = decodeRouteSyncGrant(body, {"a1", kDevice, "10.200.0.2"}, {});
  return g.ok() ? "ok" : g.error().message();
}

TEST(RouteSyncGrant, Table) {
  const std::string lease = "route sync grant does not match the current device or lease contract";
  const std::string identity = "route sync contains an invalid or duplicate route identity";
  using Edit = std::function<void(nlohmann::json&)>;
  auto route = [](size_t i, const char* key, nlohmann::json value) -> Edit {
    // Captures by value, as the edit runs after the helper has returned; a reference to value
    // would dangle.
    return [=](nlohmann::json& d) { d["data"]["routes"][i][key] = value; };
  };
  auto data = [](const char* key, nlohmann::json value) -> Edit {
    return [=](nlohmann::json& d) { d["data"][key] = value; };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"valid", [](nlohmann::json&) {}, "ok"},
      {"success false", [](nlohmann::json& d) { d["success"] = false; }, "invalid route sync response envelope"},
      {"error text", [](nlohmann::json& d) { d["error"] = "x"; }, "invalid route sync response envelope"},
      {"wrong type", data("valid_for_seconds", "15"), "invalid route sync response envelope"},
      {"poll 4", data("poll_interval_seconds", 4), lease},
      {"poll 6", data("poll_interval_seconds", 6), lease},
      {"valid 0", data("valid_for_seconds", 0), lease},
      {"valid 1", data("valid_for_seconds", 1), "ok"},
      {"valid 16", data("valid_for_seconds", 16), lease},
      {"routes null", data("routes", nullptr), lease},
      {"routes empty", data("routes", nlohmann::json::array()), "ok"},
      {"routes missing", [](nlohmann::json& d) { d["data"].erase("routes"); }, lease},
      {"leading zeros", data("assigned_ip", "010.200.0.2"), lease},
      {"mapped", data("assigned_ip", "::ffff:10.200.0.2"), lease},
      {"upper version", data("config_version", std::string(64, 'A')), lease},
      {"short version", data("config_version", std::string(62, 'a')), lease},
      {"other device", data("device_id", "x"), lease},
      {"duplicate id", route(1, "id", "vpn:a1"), identity},
      {"control character", route(1, "id", "lan:\x01"), identity},
      {"C1 control", route(1, "id", "lan:\xc2\x85"), identity},
      {"replacement character allowed", route(1, "id", "lan:\xef\xbf\xbd"), "ok"},
      {"revision 0", route(0, "revision", 0), identity},
      {"kind", route(0, "kind", "wan"), identity},
      {"host bits", route(0, "cidr", "10.9.0.1/24"), "route sync contains an invalid IP prefix"},
      {"vpn6 id", [](nlohmann::json& d) { d["data"]["routes"][0]["cidr"] = "2001:db8::/32"; }, "invalid VPN route identity"},
      {"vpn6 ok",
       [](nlohmann::json& d) {
         // Prefix and ID change together, because the ID must start with "vpn6:" once the prefix
         // is IPv6.
         d["data"]["routes"][0]["cidr"] = "2001:db8::/32";
         d["data"]["routes"][0]["id"] = "vpn6:a1";
       },
       "ok"},
      {"lan id", route(1, "id", "x:1"), "invalid LAN route identity"},
      {"protected", route(1, "cidr", "198.51.100.0/24"), "route sync would capture a protected VPN or control endpoint"},
      {"overlap", route(1, "cidr", "10.9.0.0/16"), "route sync contains duplicate or overlapping prefixes"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case so that no edit carries over into the next one.
    nlohmann::json doc = Grant();
    c.edit(doc);
    EXPECT_EQ(Decode(doc), c.want) << c.name;
  }
}

TEST(RouteSyncGrant, MalformedBodies) {
  std::string raw = Grant().dump();
  // Puts the lone byte 0xFF into the finished text, where the rest of the document stays valid
  // JSON.
  raw.replace(raw.find("lan:x"), 5, "lan:\xff");
  // The JSON reader refuses bytes that are not UTF-8: such a grant withdraws the routes.
  for (const std::string& body : {raw, std::string("{"), std::string("[]"), std::string("null"), std::string("")}) {
    EXPECT_EQ(DecodeText(body), "invalid route sync response envelope") << body;
  }
}

TEST(RouteSyncGrant, RouteCountLimits) {
  nlohmann::json doc = Grant();
  nlohmann::json routes = nlohmann::json::array();
  for (int i = 0; i < 513; ++i) {
    const std::string cidr = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    routes.push_back({{"id", "lan:" + std::to_string(i)}, {"kind", "lan"}, {"account_id", "a"}, {"cidr", cidr}, {"revision", 1}});
  }
  doc["data"]["routes"] = routes;
  EXPECT_EQ(Decode(doc), "route sync grant does not match the current device or lease contract");
  // The same array is cut down step by step. 513 routes break the grant's own limit, 257 pass that
  // limit but fail the check of the whole prefix set, and 256 are accepted. No two blocks overlap,
  // so the count alone causes the second failure.
  routes.erase(routes.begin() + 257, routes.end());
  doc["data"]["routes"] = routes;
  EXPECT_EQ(Decode(doc), "route sync contains duplicate or overlapping prefixes");  // 257 IPv4
  routes.erase(routes.begin() + 256, routes.end());
  doc["data"]["routes"] = routes;
  EXPECT_EQ(Decode(doc), "ok");
}

}  // namespace
}  // namespace velora
