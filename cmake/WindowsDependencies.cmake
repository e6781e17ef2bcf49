# Third-party libraries of the Windows build, all static, from the prefix that
# scripts/build-windows-deps.sh cross-builds (VELORA_MINGW_PREFIX, given to the toolchain).
# The programs are linked statically, runtime included, so they need no DLL beside them.
if(NOT VELORA_MINGW_PREFIX)
  message(FATAL_ERROR "VELORA_MINGW_PREFIX is not set: configure with "
                      "-DVELORA_MINGW_PREFIX=$(bash scripts/build-windows-deps.sh)")
endif()
list(PREPEND CMAKE_PREFIX_PATH ${VELORA_MINGW_PREFIX})
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 CURL_STATICLIB)
add_link_options(-static -static-libgcc -static-libstdc++)
# Win32 libraries the *_win.cc files and OpenSSL use; linked into everything so that a
# library's order on the command line never matters.
link_libraries(ws2_32 iphlpapi advapi32 crypt32 bcrypt userenv shell32 ole32)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${VELORA_MINGW_PREFIX})
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED CONFIG)
find_package(re2 REQUIRED CONFIG)

# libcurl is a plain static library: its TLS and system libraries (LDAP is built in by
# curl's mingw makefile) come after it.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 wldap32 bcrypt)

# The Linux build reaches these through pkg-config; here they are plain aliases. libmnl
# and libloc serve *_linux.cc files only, so on Windows they stand for nothing.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
add_library(PkgConfig::MNL INTERFACE IMPORTED)
add_library(PkgConfig::LIBLOC INTERFACE IMPORTED)
