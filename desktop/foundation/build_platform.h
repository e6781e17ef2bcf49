// The operating system this program was built for, as the platform names of the
// configuration and the page spell it.
#pragma once

namespace velora {

#ifdef _WIN32
inline constexpr const char* kBuildPlatform = "windows";
#else
inline constexpr const char* kBuildPlatform = "linux";
#endif

}  // namespace velora
