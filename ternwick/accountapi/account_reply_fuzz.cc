// Any bytes as the account service's reply: the head parser and the reply table with
// the device record decoder must not fail on them.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ternwick/accountapi/account_api.h"
#include "ternwick/accountapi/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::ternwick::accountapi;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto head = parseReplyHead(text)) (void)bodyFraming(*head);
  nlohmann::json reply;
  if (!mapReply(200, std::string(text), false, reply)) {
    exitDeviceConfig config;
    if (decodeDeviceConfig(reply, config)) (void)config.controlURL(timeNow());
  }
  return 0;
}
