#!/usr/bin/env bash
# Builds quillmap (Release, without tests) and its Debian package:
# build/package/quillmap_VERSION_ARCH.deb, whose path is printed last.
# Installs missing Debian packages first (dpkg-dev and file, with which CPack
# works out the package's library dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh dpkg-dev file

build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j 2 --target quillmap quillmap-seed
rm -f "$build"/quillmap_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/quillmap_*.deb
