/*
 * Pins down the text of the route journal, the refusals of its strict reader and the checks around
 * its file. Record gives one valid journal, and the tests change a field or a piece of its encoded
 * text to break a chosen rule. The encoding and refusal tests work on strings alone with made-up
 * paths, while the size and writer tests put real files in a temporary folder. Expected error
 * messages are compared whole, so rewording one fails here.
 */
#include "desktop/network/routesync/route_sync_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// Must stay the lowercase hex of the 16 bytes in Record: the reader works out the metric again
// from the owner and refuses a journal where the two disagree.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";

routeSyncState Record(const std::string& path) {
  routeSyncState s;
  s.Owner = kOwner;
  s.DeviceID = "device-1";
  s.Platform = "linux";
  // The reader compares this with the path it is given, so a record built for one path is refused
  // at another.
  s.StateFile = path;
  s.BootID = "boot-guid:v1:abc";
  s.TUN = "ppp0";
  s.IfIndex = 7;
  s.VPNIP = "10.200.0.2";
  std::array<uint8_t, 16> bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  s.Metric = routeSyncMetric("linux", bytes);
  s.Routes = {{"10.9.0.0/24", "created"}, {"10.10.0.0/16", "pending"}};
  return s;
}

// All-zero and all-one owners give the ends of each range: 32,768 + 16,383 = 49,151 on windows,
// and 2^30 up to 2^31 - 1 on the other two.
TEST(RouteSyncState, MetricRanges) {
  std::array<uint8_t, 16> lo{};
  std::array<uint8_t, 16> hi;
  hi.fill(0xff);
  EXPECT_EQ(routeSyncMetric("windows", lo), 32768u);
  EXPECT_EQ(routeSyncMetric("windows", hi), 49151u);
  EXPECT_EQ(routeSyncMetric("linux", lo), 1u << 30);
  EXPECT_EQ(routeSyncMetric("darwin", hi), (1u << 31) - 1);
}

TEST(RouteSyncState, EncodingIsStableAndRoundTrips) {
  routeSyncState s = Record("/state/routes/device-1.json");
  s.DeviceID = "a<b>&";
  const std::string text = encodeRouteSyncState(s);
  EXPECT_EQ(text.substr(0, 30), "{\n  \"version\": 1,\n  \"owner\": \"");
  EXPECT_NE(text.find("\"a\\u003cb\\u003e\\u0026\""), std::string::npos) << text;
  // The map sorts prefixes as text: after the shared "10." the "1" of 10.10 comes before the "9"
  // of 10.9, although 9 is the smaller number.
  EXPECT_LT(text.find("10.10.0.0/16"), text.find("10.9.0.0/24"));  // byte order
  EXPECT_EQ(text.back(), '}');
  Result<routeSyncState> back = decodeRouteSyncState(s.StateFile, text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  s.Routes.clear();
  EXPECT_NE(encodeRouteSyncState(s).find("\"routes\": {}"), std::string::npos);
}

TEST(RouteSyncState, ReaderRefusals) {
  const std::string path = "/state/routes/device-1.json";
  const std::string good = encodeRouteSyncState(Record(path));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  routeSyncState bumped = Record(path);
  bumped.Metric += 1;
  // Record sets no VPNIPv6, so this IPv6 route has no session address to go with it.
  routeSyncState v6 = Record(path);
  v6.Routes = {{"2001:db8::/32", "created"}};
  routeSyncState mapped = Record(path);
  mapped.VPNIPv6 = "::ffff:10.0.0.1";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"uppercase owner", replaced(kOwner, "0123456789ABCDEF0123456789ABCDEF"),
       "invalid route journal identity or ownership fingerprint"},
      {"metric + 1", encodeRouteSyncState(bumped), "invalid route journal identity or ownership fingerprint"},
      {"other path", good, "invalid route journal identity or ownership fingerprint"},
      {"unknown key", replaced("\"version\": 1", "\"version\": 1, \"extra\": 2"), "route journal: unknown field \"extra\""},
      {"trailing object", good + good, "trailing route journal data"},
      {"host bits", replaced("10.9.0.0/24", "10.0.0.1/24"), "invalid route journal entry"},
      {"bad status", replaced("\"created\"", "\"done\""), "invalid route journal entry"},
      {"IPv6 without address", encodeRouteSyncState(v6), "IPv6 route journal lacks a negotiated address"},
      {"mapped IPv6 address", encodeRouteSyncState(mapped), "invalid IPv6 route session address"},
      {"wrong type", replaced("\"if_index\": 7", "\"if_index\": \"7\""), "route journal: if_index must be an integer"},
  };
  for (const Case& c : cases) {
    // The text itself is valid here; only the path it is read from differs, which clashes with its
    // StateFile.
    const std::string read_path = c.name == "other path" ? "/state/routes/moved.json" : path;
    Result<routeSyncState> r = decodeRouteSyncState(read_path, c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  routeSyncState no_routes = Record(path);
  std::string t = encodeRouteSyncState(no_routes);
  // Cuts the text just before the routes key, so that the two tails leave the key out or set it to
  // null. Both are refused, while the empty object further down is accepted: a journal may own no
  // routes, but it has to say so.
  const std::string head = t.substr(0, t.find(",\n  \"routes\""));
  for (const std::string& tail : {std::string("\n}"), std::string(",\n  \"routes\": null\n}")}) {
    EXPECT_EQ(decodeRouteSyncState(path, head + tail).error().message(),
              "invalid route journal identity or ownership fingerprint");
  }
  no_routes.Routes.clear();
  EXPECT_TRUE(decodeRouteSyncState(path, encodeRouteSyncState(no_routes)).ok());
}

TEST(RouteSyncState, FileSizeBound) {
  testsupport::TempDir dir;
  const std::string path = testsupport::PathUtf8(dir.path() / "routes" / "d.json");
  routeSyncState s = Record(path);
  ASSERT_TRUE(writeRouteSyncState(path, s).ok());
  ASSERT_TRUE(readRouteSyncState(path).ok());
  std::string text = encodeRouteSyncState(s);
  // Spaces after the object are still valid JSON, so the padding reaches exactly 1,048,576 bytes
  // without changing the record. One more space is refused for its size, not as trailing data.
  const std::string exact = text + std::string(kRouteSyncJournalMaxBytes - text.size(), ' ');
  const std::string over = exact + " ";
  for (const auto& [body, ok] : {std::pair{exact, true}, std::pair{over, false}}) {
    {
      // Truncating reuses the file the writer made, so its private permissions stay and size is
      // the only thing that changes. The inner scope closes the stream, which flushes the bytes
      // before the read.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << body;
    }
    Result<routeSyncState> r = readRouteSyncState(path);
    EXPECT_EQ(r.ok(), ok) << body.size();
    if (!ok) {
      EXPECT_EQ(r.error().message(), "invalid route journal size");
    }
  }
}

TEST(RouteSyncState, WriterRefusesLinks) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "routes";
  const std::string path = testsupport::PathUtf8(folder / "d.json");
  ASSERT_TRUE(writeRouteSyncState(path, Record(path)).ok());
  std::filesystem::remove(path);
  // A directory takes the journal's place as the special file. The first write already made the
  // folder, so the refusal comes from what sits at the path.
  std::filesystem::create_directory(path);
  EXPECT_EQ(writeRouteSyncState(path, Record(path)).message(), "route journal cannot be a symlink or special file");
}

TEST(RouteSyncState, InterfaceNames) {
  for (const char* ok : {"ppp0", "tun-velora", "Ethernet (2)", "以太网 2", "a{x}"}) EXPECT_TRUE(routeSyncInterfaceName(ok)) << ok;
  // The last name holds U+2018, a curly quote that PowerShell also reads as a quote. Its literal
  // is split because the b would otherwise be taken into the hex escape.
  for (const char* bad : {"", "-x", "a/b", "a\nb", "a'b", "a\xe2\x80\x98" "b"}) EXPECT_FALSE(routeSyncInterfaceName(bad)) << bad;
  // One leading character plus 255 more is the longest name allowed.
  EXPECT_TRUE(routeSyncInterfaceName(std::string(256, 'a')));
  EXPECT_FALSE(routeSyncInterfaceName(std::string(257, 'a')));
}

}  // namespace
}  // namespace velora
