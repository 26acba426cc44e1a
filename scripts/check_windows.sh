#!/bin/sh
# Compiles every Windows-only source of src/ with the mingw-w64 cross
# compiler, syntax only, so that code we cannot run here does not rot.
# Header-only libraries the sources use (nlohmann/json, Boost, OpenSSL's
# declarations) are taken from the Debian include folder through a folder of
# their own, so that no Linux system header leaks into the Windows build.
set -eu
cd "$(dirname "$0")/.."
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "check_windows: $CXX not found (scripts/deps.sh installs it)" >&2
  exit 1
fi

shared=$(mktemp -d)
trap 'rm -rf "$shared"' EXIT
mkdir -p "$shared/common" "$shared/arch"
for lib in nlohmann boost openssl; do
  [ -d "/usr/include/$lib" ] && ln -s "/usr/include/$lib" "$shared/common/$lib"
done
arch=$(gcc -print-multiarch 2>/dev/null || true)
[ -n "$arch" ] && [ -d "/usr/include/$arch/openssl" ] && ln -s "/usr/include/$arch/openssl" "$shared/arch/openssl"

status=0
count=0
for f in $(find src -name '*_win32.cpp' -o -name '*_windows.cpp' | sort); do
  count=$((count + 1))
  if ! "$CXX" -std=c++2b -fsyntax-only -Wall -Wextra -I src \
      -isystem "$shared/common" -isystem "$shared/arch" "$f"; then
    echo "check_windows: $f does not compile" >&2
    status=1
  fi
done
echo "check_windows: $count file(s) checked"
exit $status
