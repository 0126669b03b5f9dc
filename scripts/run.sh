#!/usr/bin/env bash
# Builds quillmap (Release) and starts it on the given configuration file,
# config.example.toml by default. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh
scripts/bootstrap.sh
build_release -j 2
exec build/release/quillmap --config "${1:-config.example.toml}"
