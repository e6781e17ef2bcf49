/*
 * Pins the worker's wire format without starting a process: base64 text, the check that turns a
 * PowerShell command into its payload key, the decoding of one response line and the capped error
 * buffer. Expected messages are compared as whole strings, so rewording one in the frame code
 * fails here. The tests share no state and can run in any order.
 */
#include "desktop/network/routesync/route_sync_worker_frames.h"

#include <gtest/gtest.h>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/foundation/os/system_programs.h"

namespace velora {
namespace {

std::string Frame(const std::string& body) { return body; }

TEST(RouteSyncWorkerFrames, Base64IsStrict) {
  EXPECT_EQ(routeSyncBase64Encode("ab"), "YWI=");
  EXPECT_EQ(*routeSyncBase64Decode("YWI="), "ab");
  for (const char* bad : {"YWI", "YWJ=", "Y=I=", "YW I=", "YWI==="}) EXPECT_FALSE(routeSyncBase64Decode(bad)) << bad;
}

TEST(RouteSyncWorkerFrames, EncodedCommandCapability) {
  const std::string ps = windowsPowerShellPath();
  const gatewayCommand good = gatewayPowerShell("Get-NetRoute");
  ASSERT_TRUE(routeSyncWorkerEncodedCommand(good, ps).ok());
  // The key is the encoded script exactly as it stands in the fifth argument, so a caller can
  // compare commands by plain string equality.
  EXPECT_EQ(*routeSyncWorkerEncodedCommand(good, ps), good.Args[4]);
  // The same script always gives the same key; another script another key.
  EXPECT_EQ(*routeSyncWorkerEncodedCommand(gatewayPowerShell("Get-NetRoute"), ps), good.Args[4]);
  // One trailing blank is enough to make another key, as scripts are not trimmed or normalised.
  EXPECT_NE(*routeSyncWorkerEncodedCommand(gatewayPowerShell("Get-NetRoute "), ps), good.Args[4]);
  const std::string shape = "route worker accepts only internal encoded PowerShell commands";
  gatewayCommand bare = good;
  bare.Program = "powershell.exe";  // never by bare name
  gatewayCommand input = good;
  input.Input = "x";
  gatewayCommand six = good;
  six.Args.push_back("x");
  for (const gatewayCommand& c : {bare, input, six}) EXPECT_EQ(routeSyncWorkerEncodedCommand(c, ps).error().message(), shape);
  gatewayCommand odd = good;
  // Three bytes cannot be UTF-16 text, which takes two bytes per unit.
  odd.Args[4] = routeSyncBase64Encode("abc");
  gatewayCommand big = good;
  // 65538 is even, so only the 65536-byte limit can refuse it.
  big.Args[4] = routeSyncBase64Encode(std::string(65538, 'a'));
  gatewayCommand loose = good;
  loose.Args[4] = good.Args[4] + "\n";
  for (const gatewayCommand& c : {odd, big, loose}) {
    EXPECT_EQ(routeSyncWorkerEncodedCommand(c, ps).error().message(), "invalid route worker encoded command");
  }
}

TEST(RouteSyncWorkerFrames, DecodeFrameTable) {
  // The CR LF inside the output survives because it travels as base64, while the failure text
  // below loses its outer blanks when decoded.
  const std::string out = routeSyncBase64Encode("row 1\r\nrow 2");
  const std::string failure = routeSyncBase64Encode("  Access denied \n");
  struct Case {
    std::string line;
    uint64_t id;
    std::string want;  // "=" prefix: the decoded output
  } cases[] = {
      {R"({"id":3,"ok":true,"output":")" + out + R"(","error":""})", 3, "=row 1\r\nrow 2"},
      {R"( {"error":"","output":"","ok":true,"id":3} )", 3, "="},
      {R"({"id":3,"ok":false,"output":"","error":")" + failure + R"("})", 3, "Windows route command: Access denied"},
      {R"({"id":2,"ok":true,"output":"","error":""})", 3, "route worker response identity or status changed"},
      {R"({"id":3,"ok":true,"output":"","error":"","x":1})", 3, "invalid route worker response field type"},
      {R"({"id":3,"id":3,"ok":true,"output":"","error":""})", 3, "invalid or duplicate route worker response field"},
      {R"({"id":3,"ok":null,"output":"","error":""})", 3, "invalid route worker response value"},
      {R"({"id":3,"ok":true,"output":"","error":""} x)", 3, "route worker response identity or status changed"},
      {R"({"id":3,"ok":true,"output":""})", 3, "route worker response identity or status changed"},
      {R"([1])", 3, "invalid route worker response envelope"},
      {R"(x)", 3, "invalid route worker response envelope"},
      {R"({"id":"3","ok":true,"output":"","error":""})", 3, "invalid route worker response field type"},
      {R"({"id":3,"ok":true,"output":"","error":"eA=="})", 3, "route worker response identity or status changed"},
      {R"({"id":3,"ok":false,"output":"","error":""})", 3, "route worker response identity or status changed"},
      {R"({"id":3,"ok":true,"output":"eA","error":""})", 3, "invalid route worker command output"},
      {R"({"id":3,"ok":false,"output":"","error":"/w=="})", 3, "invalid route worker command error"},
      {"{\"id\":3,\"ok\":true,\"output\":\"\",\"error\":\"\xff\"}", 3, "invalid route worker response frame size or encoding"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = routeSyncWorkerDecodeFrame(Frame(c.line), c.id);
    // The "=" prefix keeps a success apart from an error message with the same text, and lets an
    // empty output be expected as "=".
    EXPECT_EQ(r.ok() ? "=" + *r : r.error().message(), c.want) << c.line;
  }
  EXPECT_EQ(kRouteSyncWorkerReady.size(), 41u);
  // The ready line is itself a valid response with id 0, which is why real requests must start at
  // 1.
  EXPECT_TRUE(routeSyncWorkerDecodeFrame(kRouteSyncWorkerReady, 0).ok());
}

TEST(RouteSyncWorkerFrames, BoundedStderrNeverRefuses) {
  routeSyncWorkerBoundedError e;
  EXPECT_TRUE(e.empty());
  // Write reports all 70000 bytes as taken though 65536 are kept, so the caller draining the
  // stream never sees a short write.
  EXPECT_EQ(e.Write(std::string(70000, 'x')), 70000u);
  EXPECT_EQ(e.data().size(), 65536u);
  EXPECT_TRUE(e.truncated());
  EXPECT_EQ(e.Write("y"), 1u);
  EXPECT_EQ(e.data().size(), 65536u);
}

}  // namespace
}  // namespace velora
