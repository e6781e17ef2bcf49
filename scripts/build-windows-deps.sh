#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows programs with mingw-w64 from
# Debian's source packages of the versions installed for the Linux build, into a prefix
# outside the clone keyed by those versions, the compiler's and this script's text.
# A prefix that already exists is reused; a missing one is built once (under a lock, so
# two runs on one machine do not build it twice). Prints the prefix as its last line.
#   VELORA_MINGW_CACHE  folder of the prefixes (default /var/cache/velora-mingw)
#   VELORA_MINGW_JOBS   parallel jobs of the build (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
script="$PWD/scripts/build-windows-deps.sh"
toolchain="$PWD/cmake/mingw-w64-toolchain.cmake"
triple=x86_64-w64-mingw32
cache=${VELORA_MINGW_CACHE:-/var/cache/velora-mingw}
jobs=${VELORA_MINGW_JOBS:-$(nproc)}

# Source package and version behind each installed development package; GoogleTest is
# built from the tree libgtest-dev installs in /usr/src/googletest.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }
openssl_src=$(source_of libssl-dev)
yaml_src=$(source_of libyaml-cpp-dev)
re2_src=$(source_of libre2-dev)
curl_src=$(source_of libcurl4-openssl-dev)
json_src=$(source_of nlohmann-json3-dev)
cli11_src=$(source_of libcli11-dev)
gtest_src=$(source_of libgtest-dev)
compiler=$("$triple-g++-posix" --version | head -1)
key=$(printf '%s\n' "$openssl_src" "$yaml_src" "$re2_src" "$curl_src" "$json_src" "$cli11_src" \
        "$gtest_src" "$compiler" | cat - "$script" "$toolchain" | sha256sum | cut -c1-16)
prefix="$cache/$key"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "windows deps: reusing $prefix" >&2
  echo "$prefix"
  exit 0
fi

start=$(date +%s)
echo "windows deps: building $prefix with $jobs jobs" >&2
# Installed straight into the final folder (the libraries' CMake files keep absolute
# paths); only a finished build gets the .complete mark.
work=$(mktemp -d "$cache/build-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$prefix"
rm -rf "$stage"
mkdir -p "$stage"

# fetch <source=version>: unpacks the source package into the work folder and prints
# its folder. When the archive no longer serves the installed version (a security update
# replaced it), the newest source of that package that downloads is taken, with a warning;
# $work/sources lists what was used.
fetch() {
  local name=${1%%=*} want=${1#*=} v dir
  local candidates
  candidates=$( { echo "$want"; apt-cache showsrc --only-source "$name" 2>/dev/null |
                  awk '/^Version:/ {print $2}' | sort -Vr; } | awk '!seen[$0]++')
  mkdir -p "$work/src-$name"
  for v in $candidates; do
    if (cd "$work/src-$name" && apt-get source -q --only-source "$name=$v" >"$work/fetch-$name.log" 2>&1); then
      [ "$v" = "$want" ] || echo "windows deps: source $name $want is not served; using $v" >&2
      echo "$name=$v" >>"$work/sources"
      dir=$(find "$work/src-$name" -mindepth 1 -maxdepth 1 -type d | head -1)
      echo "$dir"
      return 0
    fi
    rm -rf "${work:?}/src-$name"/*
  done
  echo "windows deps: cannot fetch source package $name (is the deb-src entry there?)" >&2
  cat "$work/fetch-$name.log" >&2
  return 1
}

cmake_cross() { # cmake_cross <source dir> <build dir> [cmake options...]
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" -DVELORA_MINGW_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.log" 2>&1 &&
    cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 &&
    cmake --install "$bld" >>"$bld.log" 2>&1 || { tail -40 "$bld.log" >&2; return 1; }
}

# OpenSSL: static, with the legacy provider built into libcrypto (no loadable modules),
# so MD4 and DES work without a DLL beside the program.
build_openssl() {
  local src
  src=$(fetch "$openssl_src")
  (cd "$src" &&
    ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$stage" --libdir=lib \
      no-shared no-module no-tests no-dso no-engine no-async no-capieng \
      >"$work/openssl.log" 2>&1 &&
    make -j "$jobs" build_libs >>"$work/openssl.log" 2>&1 &&
    make install_dev >>"$work/openssl.log" 2>&1) || { tail -40 "$work/openssl.log" >&2; return 1; }
}

# curl's own mingw makefile (no configure checks, which are slow when every check is a
# cross compile), static, with OpenSSL and IPv6; found by CMake's FindCURL.
build_curl() {
  local src
  src=$(fetch "$curl_src")
  mkdir -p "$src/lib/$triple" "$stage/include/curl" "$stage/lib"
  (CC=gcc AR=ar make -C "$src/lib" -f Makefile.mk -j "$jobs" CROSSPREFIX="$triple-" CFG=-ssl-ipv6 \
    OPENSSL_PATH="$stage" CFLAGS=-O2 libcurl.a >"$work/curl.log" 2>&1) || { tail -40 "$work/curl.log" >&2; return 1; }
  cp "$src"/include/curl/*.h "$stage/include/curl/"
  cp "$src/lib/libcurl.a" "$stage/lib/"
}

build_yaml() {
  local src
  src=$(fetch "$yaml_src")
  cmake_cross "$src" "$work/yaml-build" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

build_re2() {
  local src
  src=$(fetch "$re2_src")
  # The Debian source leaves out the generated tables; make them as its build does
  # (from unicode-data).
  (cd "$src" && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc \
    >"$work/re2-tables.log" 2>&1) || { tail -20 "$work/re2-tables.log" >&2; return 1; }
  cmake_cross "$src" "$work/re2-build" -DRE2_BUILD_TESTING=OFF
}

build_json() {
  local src
  src=$(fetch "$json_src")
  cmake_cross "$src" "$work/json-build" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_cli11() {
  local src
  src=$(fetch "$cli11_src")
  cmake_cross "$src" "$work/cli11-build" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF \
    -DCLI11_BUILD_DOCS=OFF -DCLI11_INSTALL=ON
}

build_gtest() {
  cmake_cross /usr/src/googletest "$work/gtest-build" -Dgtest_disable_pthreads=OFF
}

# timed <step>: runs one library's build and says how long it took.
timed() {
  local begin=$SECONDS
  "$1" || return 1
  echo "windows deps: ${1#build_} took $((SECONDS - begin)) s" >&2
}

# OpenSSL first (curl needs it); the rest are independent and small.
timed build_openssl &
pids=($!)
for step in build_yaml build_re2 build_json build_cli11 build_gtest; do
  timed "$step" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ $status -eq 0 ] && timed build_curl || status=1
if [ $status -ne 0 ]; then
  echo "windows deps: build FAILED" >&2
  rm -rf "$stage"
  exit 1
fi

{ sort "$work/sources"; echo "googletest from /usr/src/googletest ($gtest_src)"; echo "$compiler"; } \
  >"$stage/VERSIONS"
touch "$prefix/.complete"
echo "windows deps: built in $(($(date +%s) - start)) s" >&2
echo "$prefix"
