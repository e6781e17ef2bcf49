// Fuzzes the decoding of control service replies: registrations, account lists and
// session commands, with the validators that follow them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ternwick/controlapi/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::ternwick::controlapi;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto registration = DecodeRegistration(body);
  if (registration.ok()) (void)registration->Validate("device-1");
  auto accounts = DecodeAccounts(body);
  auto command = DecodeCommand(body);
  if (command.ok() && accounts.ok() && !accounts->empty() && registration.ok()) {
    (void)ValidateCommand(*command, *registration, accounts->front(), std::chrono::system_clock::now());
  }
  if (accounts.ok()) Wipe(*accounts);
  return 0;
}
