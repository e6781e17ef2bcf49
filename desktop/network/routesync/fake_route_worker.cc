// The fake route worker of the runner tests (see fake_route_worker.h). Lines end with a
// line feed; on Windows the C runtime's text mode turns it into CR LF like the real
// worker's.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/routesync/route_sync_worker_frames.h"
#include "internal/jsontext/json_dump.h"

namespace {

void Print(const std::string& line) {
  // The flush is needed because standard output to a pipe is buffered, and a reader waiting for
  // this line would otherwise not see it.
  std::cout << line << '\n' << std::flush;
}

void Respond(uint64_t id, bool ok, const std::string& output, const std::string& error) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = ok;
  // Base64 keeps text with line feeds or quotes on a single protocol line.
  j["output"] = velora::routeSyncBase64Encode(output);
  j["error"] = error.empty() ? "" : velora::routeSyncBase64Encode(error);
  Print(velora::jsontext::Dump(j));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "ready";
  std::string ready(velora::kRouteSyncWorkerReady);
  if (mode == "bad-ready") ready[7] = '1';
  Print(ready);
  const std::string prelude = velora::kGatewayPowerShellPrelude;
  std::string line;
  uint64_t expected = 1;
  while (std::getline(std::cin, line)) {
    // With exceptions off, malformed JSON yields a value that is not an object, so it ends in exit
    // code 3 like a wrong id. A missing id reads as 0, which cannot match because ids start at 1.
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || request.value("id", uint64_t{0}) != expected) return 3;
    std::optional<std::string> utf16 = velora::routeSyncBase64Decode(request.value("script", ""));
    if (!utf16) return 4;
    std::string script;  // the tests send ASCII only
    // The script arrives as UTF-16 with the low byte first, so the even offsets hold the ASCII
    // characters.
    for (size_t i = 0; i < utf16->size(); i += 2) script += (*utf16)[i];
    if (script.rfind(prelude, 0) == 0) script.erase(0, prelude.size());
    // Without a space the whole script is the verb and the rest is empty.
    const std::string verb = script.substr(0, script.find(' '));
    const std::string rest = script.size() > verb.size() ? script.substr(verb.size() + 1) : "";
    if (verb == "echo") {
      Respond(expected, true, rest, "");
    } else if (verb == "fail") {
      Respond(expected, false, "", rest);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
      Respond(expected, true, "", "");
    } else if (verb == "repeat") {
      // For the first request this answers with id 0.
      Respond(expected - 1, true, rest, "");
    } else if (verb == "stderr") {
      std::fputc('!', stderr);
      std::fflush(stderr);
      Respond(expected, true, "", "");
    } else {
      return 5;
    }
    ++expected;
  }
  // The input has ended and expected is one past the last answered id, so this line belongs to no
  // request.
  if (mode == "chatter") Respond(expected, true, "", "");
  if (mode == "linger") std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
