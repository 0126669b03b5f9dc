#!/usr/bin/env bash
# Runs lintian on the Debian package and fails on any error or warning that the
# package's own overrides (deploy/debian/lintian-overrides, each with its reason)
# do not cover:
#   scripts/lintian-check.sh [DEB]
# builds the package with scripts/package.sh unless given one. Installs lintian
# first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh lintian

deb=${1:-$(scripts/package.sh | tail -n 1)}
# --display-info shows the informational tags too; only errors and warnings fail.
status=0
report=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
# Run as root, lintian says it would rather not be; that is no finding.
report=$(grep -v 'running with root privileges is not recommended' <<<"$report" || true)
if [ "$status" != 0 ]; then
  echo "$report" >&2
  echo "lintian-check: lintian reports errors or warnings on $(basename "$deb") (status $status)" >&2
  exit 1
fi
echo "lintian $(basename "$deb"): ${report:-nothing beyond the overrides}"
