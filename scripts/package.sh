#!/usr/bin/env bash
# Builds quillmap (Release, without tests) and its Debian package:
# build/package/quillmap_VERSION_ARCH.deb, whose path is printed last.
# Installs missing Debian packages first (dpkg-dev and file, with which CPack
# works out the package's library dependencies, and help2man for the manual
# pages). The programs get the hardening flags Debian builds its own packages
# with (dpkg-buildflags, hardening=+all), without -g: the package is stripped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh dpkg-dev file help2man

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags=$(flags CPPFLAGS)" "$(flags CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /')

build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build" -j 2 --target quillmap quillmap-seed
rm -f "$build"/quillmap_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/quillmap_*.deb
