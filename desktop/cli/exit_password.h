// The network-exit sign-in's two password readers: the console without echo, and one
// line from a protected standard-input pipe. Both refuse with "invalid_options"; neither
// keeps a copy of what it read beyond the returned text.
#pragma once

#include <cstdio>
#include <string>

#include "internal/runtime/result.h"

namespace velora::cli {

// One line typed at the console with echo off (restored on every way out). An input
// that is no console, a read that ends before a line end, 2,048 bytes without one, an
// empty line or more than 1,024 bytes is refused.
Result<std::string> readNetworkExitPassword(std::FILE* input);

// The whole of `input` as one password: at most 1,024 bytes, one optional line end
// (LF or CRLF), no other CR, LF or NUL. Every byte read is overwritten before return.
Result<std::string> readExitPasswordStdin(std::FILE* input);

}  // namespace velora::cli
