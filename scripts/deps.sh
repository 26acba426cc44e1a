#!/bin/sh
# Installs every Debian package the build, the program and the tests need.
# Idempotent: installs nothing and skips the package index update when all
# packages are present already.
set -eu

PACKAGES="
avahi-daemon
avahi-utils
ca-certificates
clang-16
cmake
curl
dbus-daemon
g++
g++-mingw-w64-x86-64-posix
googletest
iproute2
libbenchmark-dev
libboost1.81-dev
libclang-rt-16-dev
libgmock-dev
libgtest-dev
libjpeg62-turbo-dev
libpng-dev
libssl-dev
libturbojpeg0-dev
libxcb-res0-dev
libxcb-xfixes0-dev
libxcb1-dev
nginx-light
ninja-build
nlohmann-json3-dev
nodejs
openssl
pkg-config
python3-pil
python3-zeroconf
xclip
xsel
xvfb
"

# Debian's nodejs comes without npm; some builds of it carry their own.
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# npm packages: the benchmarks' reference peer, Node's ws (bench/package.json).
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$root/bench/node_modules/ws" ]; then
  npm install --prefix "$root/bench" --no-audit --no-fund --loglevel=error
fi
