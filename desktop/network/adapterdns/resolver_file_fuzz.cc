// Feeds arbitrary resolver files to the server reader; a file that reads back must
// survive a rewrite with its own servers and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/network/adapterdns/resolver_file_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto servers = velora::ResolverFileServers(text);
  if (!servers.ok()) return 0;
  auto again = velora::ResolverFileServers(velora::RewriteResolverFileServers(text, *servers));
  if (!again.ok() || *again != *servers) std::abort();
  return 0;
}
