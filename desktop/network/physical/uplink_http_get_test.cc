// The uplink download's own lookup is the only one: an answer without an address ends
// the download before anything is sent, and curl is never left to resolve the name.
#include "desktop/network/physical/uplink_http_get.h"

#include <gtest/gtest.h>

#include "internal/netio/socket_ops.h"
#include "testsupport/https_service_double.h"

namespace velora {
namespace {

// Each case replaces the lookup with a fixed answer and checks three things together: the result,
// whether the server saw a request, and which bytes reached the body callback.
TEST(UplinkHttpGet, TheLookupsAnswerIsTheOnlyWayToTheHost) {
  tunneltest::TestPki pki;
  testsupport::HttpsServiceDouble service(pki);
  service.Handle("GET", "/feed.txt", [](const testsupport::HttpsRequest&) {
    testsupport::HttpsReply reply;
    reply.body = "10.0.0.0/8\n";
    return reply;
  });
  PhysicalDialer dialer(PhysicalDialerSettings{});
  struct Case {
    std::string label;
    std::vector<std::string> answer;
    bool reached;
  };
  // "localhost" is a name the system could resolve, so that case would succeed if anything after
  // the lookup resolved names again.
  const std::vector<Case> cases = {
      {"the loopback address", {"127.0.0.1"}, true},
      {"no address", {}, false},
      {"not an address", {"localhost"}, false},
  };
  for (const Case& c : cases) {
    std::string body;
    UplinkGetOptions options;
    options.caFile = pki.ca_file();
    options.resolveHost = [&](const std::string&) -> Result<std::vector<std::string>> { return c.answer; };
    // Opens plain sockets, so the test does not depend on the dialer's uplink selection.
    options.openSocket = [](int family, int type, const std::string&) { return NewSocket(family, type); };
    options.body = [&](std::string_view chunk) {
      body.append(chunk);
      return Error();
    };
    // The service outlives the cases and its counter keeps growing, so each case compares the
    // difference: 1 when reached, 0 otherwise.
    const size_t before = service.count("/feed.txt");
    const Error err = UplinkHttpGet(Context::Background(), dialer, "", "https://localhost:" +
                                    std::to_string(service.port()) + "/feed.txt", options);
    EXPECT_EQ(err.ok(), c.reached) << c.label << ": " << err.message();
    EXPECT_EQ(service.count("/feed.txt") - before, c.reached ? 1u : 0u) << c.label;
    EXPECT_EQ(body, c.reached ? "10.0.0.0/8\n" : "") << c.label;
  }
  service.Stop();
}

}  // namespace
}  // namespace velora
