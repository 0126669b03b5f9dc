#!/usr/bin/env bash
# Builds quillmap (Release) and starts it on the given configuration file,
# config.example.toml by default. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAP_TESTS=OFF >/dev/null
cmake --build build/release -j 2
exec build/release/quillmap --config "${1:-config.example.toml}"
