// The programs' build information, generated at every build.
#pragma once

namespace velora::build {

inline constexpr const char* kVersion = "1.2.31";  // the programs' version

const char* BuildTime();  // UTC, RFC 3339
const char* GitCommit();  // the short commit, or "unknown"

}  // namespace velora::build
