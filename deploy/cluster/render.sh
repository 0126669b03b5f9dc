#!/usr/bin/env bash
# Writes the nginx configuration of a quillmap cluster to standard output.
#   deploy/cluster/render.sh LISTEN ACCESS_LOG NODE...
# LISTEN is what nginx's `listen` takes (80, 10.0.0.10:80), ACCESS_LOG a file
# path, each NODE a node's address as host:port (its bind_addr), e.g.
#   render.sh 80 /var/log/nginx/quillmap.log 10.0.0.11:8080 10.0.0.12:8080 10.0.0.13:8080
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 LISTEN ACCESS_LOG NODE..." >&2
  exit 2
fi
listen=$1
access_log=$2
shift 2
exec awk -v listen="$listen" -v access_log="$access_log" -v nodes="$*" '
  /@NODE@/ {
    n = split(nodes, node, " ")
    for (i = 1; i <= n; i++) { line = $0; gsub(/@NODE@/, node[i], line); print line }
    next
  }
  { gsub(/@LISTEN@/, listen); gsub(/@ACCESS_LOG@/, access_log); print }
' "$(dirname "$0")/quillmap-cluster.conf.in"
