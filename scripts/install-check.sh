#!/usr/bin/env bash
# Checks what a build installs and packages, without installing anything:
#   scripts/install-check.sh BUILD_DIR
# installs BUILD_DIR into a scratch DESTDIR with the prefix /usr and compares the
# files with the Debian layout, runs the installed binaries on the installed
# configuration, checks the installed systemd unit with systemd-analyze verify,
# and builds the .deb with CPack to check its contents, conffiles and Depends,
# its version against the programs' --version and the changelog, and the manual
# pages. Installs missing Debian packages first (systemd for systemd-analyze,
# dpkg-dev and file for the package's library dependencies, help2man for the
# manual pages, man-db to read them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh systemd dpkg-dev file help2man man-db

build=${1:?usage: scripts/install-check.sh BUILD_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "install-check: $*" >&2
  exit 1
}

dest=$scratch/root
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
expected="/etc/quillmap/config.toml
/lib/systemd/system/quillmap.service
/lib/systemd/system/quillmap.socket
/usr/bin/quillmap
/usr/bin/quillmap-seed
/usr/share/doc/quillmap/README.md
/usr/share/doc/quillmap/changelog.gz
/usr/share/doc/quillmap/copyright
/usr/share/doc/quillmap/docs/architecture.md
/usr/share/doc/quillmap/docs/configuration.md
/usr/share/doc/quillmap/docs/http-api.md
/usr/share/doc/quillmap/docs/operating.md
/usr/share/doc/quillmap/docs/performance.md
/usr/share/doc/quillmap/docs/reliability.md
/usr/share/doc/quillmap/docs/scale-out.md
/usr/share/doc/quillmap/docs/status-page.png
/usr/share/doc/quillmap/examples/config.example.toml
/usr/share/lintian/overrides/quillmap
/usr/share/man/man1/quillmap-seed.1.gz
/usr/share/man/man8/quillmap.8.gz"
installed=$(cd "$dest" && find . -type f | sed 's/^\.//' | sort)
[ "$installed" = "$expected" ] ||
  fail "installed files differ from the Debian layout:$(diff <(echo "$expected") <(echo "$installed") | sed 's/^/\n  /')"
echo "install tree: $(echo "$installed" | tr '\n' ' ')"

grep -qx 'cache_dir = "/var/cache/quillmap"' "$dest/etc/quillmap/config.toml" ||
  fail "the installed configuration does not keep its cache in /var/cache/quillmap"
"$dest/usr/bin/quillmap" --help | grep -q -- '--config' || fail "quillmap --help"
"$dest/usr/bin/quillmap-seed" --dry-run -c "$dest/etc/quillmap/config.toml" >/dev/null ||
  fail "the installed configuration does not load"

# verify wants the unit's programs to exist: check a copy that starts them from
# the scratch tree, under the unit's own name.
mkdir "$scratch/unit"
sed "s|/usr/bin/|$dest/usr/bin/|g" "$dest/lib/systemd/system/quillmap.service" \
  >"$scratch/unit/quillmap.service"
cp "$dest/lib/systemd/system/quillmap.socket" "$scratch/unit/"
# MANPATH: verify looks up the units' Documentation=man:quillmap(8) in the scratch tree.
if ! report=$(MANPATH=$dest/usr/share/man systemd-analyze verify "$scratch/unit/quillmap.service" "$scratch/unit/quillmap.socket" 2>&1) ||
  [ -n "$report" ]; then
  fail "systemd-analyze verify quillmap.service quillmap.socket:"$'\n'"$report"
fi
echo "systemd-analyze verify quillmap.service quillmap.socket: ok"
grep -qx 'Type=notify' "$scratch/unit/quillmap.service" || fail "the unit is not Type=notify"
# The sweep lowers its thread's priority with these two calls; the unit denies
# @resources, which holds them, and must allow them again after that.
unit=$dest/lib/systemd/system/quillmap.service
resources=$(systemd-analyze syscall-filter @resources)
for call in ioprio_set sched_setscheduler; do
  grep -qw "$call" <<<"$resources" || fail "@resources no longer holds $call"
  tail -n +"$(grep -n '^SystemCallFilter=~.*@resources' "$unit" | cut -d: -f1)" "$unit" |
    grep -E '^SystemCallFilter=[^~]' | grep -qw "$call" ||
    fail "the unit refuses $call, with which the sweep lowers its own priority"
done
grep -q '^After=.*time-sync.target' "$unit" || fail "the unit does not start after time-sync.target"
mode=$(stat -c %a "$dest/etc/quillmap/config.toml")
[ "$mode" = 640 ] || fail "/etc/quillmap/config.toml is installed $mode, not 640"

cpack_log=$(cpack --config "$build/CPackConfig.cmake" -B "$scratch/deb" 2>&1) || fail "cpack:"$'\n'"$cpack_log"
deb=$(ls "$scratch"/deb/quillmap_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's/^\.//' | sort)
[ "$contents" = "$expected" ] || fail "$(basename "$deb") holds:"$'\n'"$contents"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/quillmap/config.toml ] ||
  fail "/etc/quillmap/config.toml is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libjs-leaflet libc6 libcurl4 libsqlite3-0 libtomlplusplus3 libfmt9 libjemalloc2 libstdc++6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
    fail "Depends lacks $lib: $depends"
done
echo "$(basename "$deb") Depends: $depends"

version=$(dpkg-deb -f "$deb" Version)
for program in quillmap quillmap-seed; do
  said=$("$dest/usr/bin/$program" --version) || fail "$program --version"
  [ "$said" = "$program $version" ] || fail "$program --version says '$said', the package is $version"
done
logged=$(zcat "$dest/usr/share/doc/quillmap/changelog.gz" | dpkg-parsechangelog -l- -SVersion)
[ "$logged" = "$version" ] || fail "changelog.gz is at $logged, the package at $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$dest/usr/share/doc/quillmap/copyright" || fail "the copyright file is not machine-readable"
# Each page renders, names its program and lists the options the program has.
for page in man8/quillmap.8 man1/quillmap-seed.1; do
  program=$(basename "${page%.*}")
  text=$(MANWIDTH=200 man -l "$dest/usr/share/man/$page.gz" 2>&1) || fail "man $page: $text"
  grep -q "^ *$program - " <<<"$text" || fail "$page has no NAME line for $program"
  for option in $("$dest/usr/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "$page lacks $option"
  done
done
echo "$version: quillmap --version, quillmap-seed --version, changelog.gz; man pages quillmap(8), quillmap-seed(1): ok"
