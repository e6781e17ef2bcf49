// Any bytes as the state file or as a credential bundle: a state that decodes encodes
// to a text that decodes to the same state.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ternwick/state/exit_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::ternwick::state;
  if (size > kMaxStateFileBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto state = decodeExitState(text);
  if (state.ok()) {
    auto again = decodeExitState(encodeExitState(*state));
    if (!again.ok() || !(*again == *state)) std::abort();
  }
  (void)decodeBundle(text);
  return 0;
}
