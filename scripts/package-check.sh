#!/usr/bin/env bash
# Checks the Debian package on a fresh minimal Debian 12, as root:
#   scripts/package-check.sh [DEB]
# builds the package (scripts/package.sh) unless given one, makes a minbase
# bookworm root under build/package-check with debootstrap (kept as a tarball, so
# later runs start from a fresh copy in seconds), installs the package there with
# apt-get, which brings the libraries it depends on, and checks that:
# quillmap --help works; the quillmap user and its cache directory exist; the
# service, started as its unit starts it (user, group, working directory,
# environment, descriptor limit, command line) in a network namespace with only
# loopback, answers /health on the installed configuration, and a tile it cannot
# fetch with 503; quillmap-seed reads the installed configuration; and purging the
# package removes the cache. The first run needs the Debian mirror
# (QUILLMAP_DEBIAN_MIRROR, default http://deb.debian.org/debian) and a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh debootstrap

work=$PWD/build/package-check
root=$work/root
minbase=$work/bookworm-minbase.tar
mirror=${QUILLMAP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$work"

deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(scripts/package.sh | tail -n 1)
fi
deb=$(realpath "$deb")

step() { echo "== $*" >&2; }
fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}

# Unmounts whatever is mounted inside the root, then removes it without ever
# crossing into another file system.
remove_root() {
  [ -d "$root" ] || return 0
  findmnt -rno TARGET | grep -F "$root/" | sort -r | while read -r target; do
    umount -l "$target"
  done
  rm -rf --one-file-system "$root"
}

service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
  fi
  remove_root
}
trap cleanup EXIT

remove_root
if [ ! -f "$minbase" ]; then
  step "debootstrap --variant=minbase bookworm ($mirror)"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap, see $work/debootstrap.log"
  left=$(findmnt -rno TARGET | grep -F "$root/" || true)
  [ -z "$left" ] || fail "debootstrap left mounts: $left"
  tar -C "$root" -cf "$minbase.part" . && mv "$minbase.part" "$minbase"
  rm -rf --one-file-system "$root"
fi
step "fresh Debian 12 minbase root from $(basename "$minbase")"
mkdir -p "$root"
tar -C "$root" -xpf "$minbase"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9; do
  IFS=: read -r name major minor <<<"$node"
  [ -e "$root/dev/$name" ] || mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
in_root dpkg-query -W -f='${Package}\n' quillmap >/dev/null 2>&1 && fail "quillmap is already in the minbase root"

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" \
  >"$work/apt-install.log" 2>&1 || { cat "$work/apt-install.log" >&2; fail "apt-get install"; }
awk '/^The following NEW packages/ {on = 1; print; next} on && /^  / {print; next} {on = 0}' \
  "$work/apt-install.log"
echo "quillmap $(in_root dpkg-query -W -f='${Version} ${db:Status-Status}' quillmap)"

step "quillmap --help"
in_root quillmap --help || fail "quillmap --help"

step "service user and cache directory"
in_root getent passwd quillmap || fail "no quillmap user"
owner=$(in_root stat -c '%U:%G %a' /var/cache/quillmap) || fail "no /var/cache/quillmap"
echo "/var/cache/quillmap $owner"
[ "$owner" = "quillmap:quillmap 750" ] || fail "/var/cache/quillmap is $owner"
in_root dpkg-query -W -f='${Conffiles}\n' quillmap | grep -q '/etc/quillmap/config.toml' ||
  fail "/etc/quillmap/config.toml is not a conffile"

# There is no systemd in the root: start what the unit's [Service] section says by hand.
unit=$root/lib/systemd/system/quillmap.service
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(unit_value User)
group=$(unit_value Group)
workdir=$(unit_value WorkingDirectory)
nofile=$(unit_value LimitNOFILE)
# systemd raises the hard limit; here it can only be lowered.
hard_nofile=$(ulimit -Hn)
if [ "$hard_nofile" != unlimited ] && [ "$hard_nofile" -lt "$nofile" ]; then
  echo "LimitNOFILE=$nofile is above this machine's hard limit: using $hard_nofile"
  nofile=$hard_nofile
fi
read -r -a exec_start <<<"$(unit_value ExecStart)"
read -r -a environment <<<"$(sed -n 's/^Environment=//p' "$unit" | tr '\n' ' ')"
bind_addr=$(sed -n 's/^bind_addr = "\(.*\)"$/\1/p' "$root/etc/quillmap/config.toml")
echo "ExecStart=${exec_start[*]} User=$user Group=$group WorkingDirectory=$workdir" \
  "Environment=${environment[*]} LimitNOFILE=$nofile; bind_addr=$bind_addr"

# Runs in a network namespace of its own: loopback only, so start-up is shown not
# to need the network, and the port cannot clash with anything on this machine.
serve_and_check() {
  ip link set lo up
  chroot "$root" prlimit --nofile="$nofile:$nofile" -- \
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- \
    env -i -C "$workdir" PATH=/usr/bin:/bin "${environment[@]}" "${exec_start[@]}" \
    >"$work/service.log" 2>&1 &
  local pid=$!
  local status=0
  for _ in $(seq 100); do
    grep -q "Listening on" "$work/service.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  local uid runs_as
  uid=$(ps -o uid= -p "$pid" | tr -d ' ') || true
  runs_as=$(chroot "$root" getent passwd "$uid" | cut -d: -f1) || true
  echo "service process $pid runs as $runs_as: $(ps -o args= -p "$pid")"
  grep 'Max open files' "/proc/$pid/limits" || true
  [ "$runs_as" = "$user" ] || status=1
  local health tile
  health=$(curl -s -o /dev/null -w '%{http_code}' "http://$bind_addr/health") || true
  tile=$(curl -s -o /dev/null -w '%{http_code}' "http://$bind_addr/tiles/osm/0/0/0.png") || true
  echo "GET /health: $health"
  echo "GET /tiles/osm/0/0/0.png without any upstream reachable: $tile"
  [ "$health" = 200 ] && [ "$tile" = 503 ] || status=1
  kill "$pid" 2>/dev/null || status=1
  wait "$pid" 2>/dev/null || true
  echo "service log:"
  sed 's/^/  /' "$work/service.log"
  return "$status"
}
export -f serve_and_check
export root work user group workdir nofile bind_addr
step "start the installed service as its unit does, ask /health"
# Arrays do not cross into the namespace's shell: they go as words, counted.
unshare --net bash -c '
  n=$1; shift; environment=("${@:1:$n}"); shift "$n"; exec_start=("$@")
  serve_and_check' _ "${#environment[@]}" "${environment[@]}" "${exec_start[@]}" ||
  fail "the installed service did not answer as expected"
db_owner=$(in_root stat -c %U /var/cache/quillmap/osm/meta.db) || fail "no meta.db under /var/cache/quillmap"
echo "/var/cache/quillmap/osm/meta.db owned by $db_owner"
[ "$db_owner" = "$user" ] || fail "meta.db belongs to $db_owner"

step "quillmap-seed --dry-run on the installed configuration"
in_root quillmap-seed -c /etc/quillmap/config.toml --dry-run | tail -n 1 || fail "quillmap-seed"

step "apt-get purge quillmap"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quillmap >"$work/apt-purge.log" 2>&1 ||
  { cat "$work/apt-purge.log" >&2; fail "apt-get purge"; }
[ ! -e "$root/var/cache/quillmap" ] || fail "/var/cache/quillmap is still there after purge"
[ ! -e "$root/etc/quillmap/config.toml" ] || fail "/etc/quillmap/config.toml is still there after purge"
echo "purged: binaries, configuration and cache gone"

echo "package-check: all checks passed for $(basename "$deb")"
