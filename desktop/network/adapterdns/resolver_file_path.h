// Which resolver file belongs to the network namespace this process runs in: inside a
// named namespace NAME (one that `ip netns` lists) its own /etc/netns/NAME/resolv.conf,
// else /etc/resolv.conf. A named namespace without its own file is refused, so the
// host's file is never changed from inside one.
#pragma once

#include <string>

#include "internal/runtime/result.h"

namespace velora {

struct ResolverFileRoots {
  std::string self_namespace = "/proc/self/ns/net";
  std::string named_namespaces = "/run/netns";
  std::string etc = "/etc";
};

Result<std::string> CurrentResolverFilePath(const ResolverFileRoots& roots = {});

}  // namespace velora
