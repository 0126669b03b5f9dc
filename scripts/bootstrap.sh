#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing quillmap need.
# Idempotent: when everything is present it only runs dpkg-query and returns.
# Extra package names given as arguments are installed as well.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make ca-certificates
  libboost1.81-dev libcurl4-openssl-dev libtomlplusplus-dev libcli11-dev
  libfmt-dev libsqlite3-dev libxxhash-dev libjemalloc-dev libsystemd-dev googletest libgtest-dev libgmock-dev
  sqlite3 curl python3
  libjs-leaflet
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
