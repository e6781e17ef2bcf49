// Deterministic adapter identity.
//
// Routes and DNS settings are bound to an adapter's identity, written as a GUID text.
// Where the operating system gives adapters no GUID (Linux), the identity is computed
// from the interface index and name, so that a recovering process computes the same
// text for the same adapter and a different text once the index belongs to another
// name. The result is always a valid, normalised GUID text (lower case, no braces) and
// never the all-zero GUID.
//
// Pure and thread-safe; portable (standard library only).
#pragma once

#include <string>
#include <string_view>

namespace velora {

// The GUID text of the adapter with interface `index` and name `name`.
std::string AdapterIdentityGUID(int index, std::string_view name);

}  // namespace velora
