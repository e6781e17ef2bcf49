// Fuzzes the owned-route journal reader: stored bytes → decoded state → rules, and the
// encoder's output must decode to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/network/routes/route_journal_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = velora::DecodeRouteJournal(bytes);
  if (!state.ok()) return 0;
  if (velora::ValidateRouteJournal(*state).ok()) {
    auto again = velora::DecodeRouteJournal(velora::EncodeRouteJournal(*state));
    if (!again.ok() || again->Entries != state->Entries || again->BootID != state->BootID) std::abort();
  }
  return 0;
}
