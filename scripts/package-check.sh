#!/usr/bin/env bash
# Checks the Debian package on fresh Debian 12 systems, as root:
#   scripts/package-check.sh [--no-boot] [DEB]
# builds the package (scripts/package.sh) unless given one and makes a minbase
# bookworm root under build/package-check with debootstrap (kept as a tarball, so
# that later runs start from a fresh copy in seconds). Then:
#
# 1. On the minbase root: apt-get installs the package, which brings the libraries
#    it depends on; lintian finds nothing that is not overridden
#    (scripts/lintian-check.sh); quillmap --help works and both programs'
#    --version give the package's version; with man-db installed, `man quillmap`
#    and `man quillmap-seed` find their pages; the quillmap user, its cache directory
#    and the conffile exist; the service, started by hand as its unit starts it
#    (user, group, working directory, environment, descriptor limit, command line)
#    in a network namespace with only loopback, answers /health on the installed
#    configuration and 503 for a tile it cannot fetch; quillmap-seed reads the
#    installed configuration; purging the package removes the cache.
# 2. Unless --no-boot: on the minbase root with systemd added, apt-get installs the
#    package; systemd-nspawn boots the root without network; the unit, enabled by
#    the package, runs the service with its sandboxing; /health answers; with the
#    configuration pointed at a local upstream a tile is fetched and cached;
#    after SIGKILL systemd restarts it; a client asking during `systemctl restart`
#    is counted without and with quillmap.socket (with it, no request may fail),
#    `systemctl start` is timed against the first answer, and `systemctl stop`
#    leaves no meta.db-wal; purging stops it and reinstalling starts it.
#
# The first run needs the Debian mirror (QUILLMAP_DEBIAN_MIRROR, default
# http://deb.debian.org/debian) and a few minutes; later ones about two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

boot=1
deb=
for arg in "$@"; do
  case "$arg" in
    --no-boot) boot=0 ;;
    *) deb=$arg ;;
  esac
done
extra=(debootstrap)
[ "$boot" = 0 ] || extra+=(systemd-container)
scripts/bootstrap.sh "${extra[@]}"

work=$PWD/build/package-check
root=$work/root
minbase=$work/bookworm-minbase.tar
with_systemd=$work/bookworm-minbase-systemd.tar
mirror=${QUILLMAP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$work"

if [ -z "$deb" ]; then
  deb=$(scripts/package.sh | tail -n 1)
fi
deb=$(realpath "$deb")
deb_name=$(basename "$deb")
scripts/lintian-check.sh "$deb"

step() { echo "== $*" >&2; }
fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}

# Unmounts whatever is mounted inside the root, then removes it without ever
# crossing into another file system.
remove_root() {
  [ -d "$root" ] || return 0
  findmnt -rno TARGET | { grep -F "$root/" || true; } | sort -r | while read -r target; do
    umount -l "$target"
  done
  rm -rf --one-file-system "$root"
}

nspawn_pid=
upstream_pid=
cleanup() {
  [ -z "$upstream_pid" ] || kill "$upstream_pid" 2>/dev/null || true
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  remove_root
}
trap cleanup EXIT

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
apt_in_root() {
  local log=$1
  shift
  in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$log" 2>&1 ||
    { cat "$log" >&2; fail "apt-get $*"; }
}

# Replaces the root with a copy of the tarball, ready for chroot and apt-get.
fresh_root() {
  remove_root
  mkdir -p "$root"
  tar -C "$root" -xpf "$1"
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9; do
    IFS=: read -r name major minor <<<"$node"
    [ -e "$root/dev/$name" ] || mknod -m 666 "$root/dev/$name" c "$major" "$minor"
  done
  mount -t proc proc "$root/proc"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  in_root apt-get update -qq
}

# Saves the root as a tarball once it is set up, for the next runs.
save_root() {
  umount "$root/proc"
  tar -C "$root" -cf "$1.part" . && mv "$1.part" "$1"
}

install_package() {
  cp "$deb" "$root/root/"
  apt_in_root "$work/apt-install.log" install "/root/$deb_name"
  awk '/^The following NEW packages/ {on = 1; print; next} on && /^  / {print; next} {on = 0}' \
    "$work/apt-install.log"
  echo "quillmap $(in_root dpkg-query -W -f='${Version} ${db:Status-Status}' quillmap)"
}

remove_root
if [ ! -f "$minbase" ]; then
  step "debootstrap --variant=minbase bookworm ($mirror)"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap, see $work/debootstrap.log"
  left=$(findmnt -rno TARGET | grep -F "$root/" || true)
  [ -z "$left" ] || fail "debootstrap left mounts: $left"
  tar -C "$root" -cf "$minbase.part" . && mv "$minbase.part" "$minbase"
fi

step "fresh Debian 12 minbase root: apt-get install ./$deb_name"
fresh_root "$minbase"
in_root dpkg-query -W quillmap >/dev/null 2>&1 && fail "quillmap is already in the minbase root"
install_package

step "quillmap --help"
in_root quillmap --help || fail "quillmap --help"

step "--version and the manual pages"
version=$(in_root dpkg-query -W -f='${Version}' quillmap)
for program in quillmap quillmap-seed; do
  said=$(in_root "$program" --version) || fail "$program --version"
  echo "$program --version: $said"
  [ "$said" = "$program $version" ] || fail "$program --version is not the package's $version"
done
apt_in_root "$work/apt-man-db.log" install --no-install-recommends man-db
for program in quillmap quillmap-seed; do
  page=$(in_root man -w "$program") || fail "man -w $program finds no page"
  echo "man -w $program: $page"
  in_root env MANWIDTH=80 man -P cat "$program" | grep -q -- '--config' ||
    fail "man $program does not show --config"
done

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
step "start the installed service by hand as its unit does, ask /health"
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
apt_in_root "$work/apt-purge.log" purge quillmap
[ ! -e "$root/var/cache/quillmap" ] || fail "/var/cache/quillmap is still there after purge"
[ ! -e "$root/etc/quillmap/config.toml" ] || fail "/etc/quillmap/config.toml is still there after purge"
echo "purged: binaries, configuration and cache gone"

if [ "$boot" = 0 ]; then
  echo "package-check: all checks passed for $deb_name (without booting systemd)"
  exit 0
fi

if [ ! -f "$with_systemd" ]; then
  step "minbase root with systemd, saved as $(basename "$with_systemd")"
  fresh_root "$minbase"
  apt_in_root "$work/apt-systemd.log" install systemd
  save_root "$with_systemd"
fi
step "fresh Debian 12 minbase root with systemd: apt-get install ./$deb_name"
fresh_root "$with_systemd"
install_package
umount "$root/proc"

step "boot it with systemd-nspawn, without network"
systemd-nspawn -D "$root" --register=no --keep-unit --private-network --console=passive -b \
  >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
init=
for _ in $(seq 100); do
  init=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$init" ] && break
  sleep 0.1
done
[ -n "$init" ] || fail "systemd-nspawn did not start systemd, see $work/nspawn.log"
in_box() { nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
in_box_net() { nsenter -t "$init" -n "$@"; }
# The manager takes a moment to listen: ask again until it has an answer.
state=
for _ in $(seq 120); do
  state=$(timeout 120 nsenter -t "$init" -a systemctl is-system-running --wait 2>/dev/null) || true
  [ -n "$state" ] && break
  sleep 1
done
echo "system: $state"
[ "$state" = running ] || [ "$state" = degraded ] || fail "boot did not finish, see $work/nspawn.log"

# Asks until the service answers, for at most 20 s; prints the last status.
health_in_box() {
  local code=000
  for _ in $(seq 40); do
    code=$(in_box_net curl -s -o /dev/null -w '%{http_code}' "http://$bind_addr/health") || true
    [ "$code" = 200 ] && break
    sleep 0.5
  done
  echo "$code"
}

echo "quillmap.service: $(in_box systemctl is-enabled quillmap) $(in_box systemctl is-active quillmap)"
main_pid=$(in_box systemctl show -p MainPID --value quillmap)
in_box grep -E '^(Uid|NoNewPrivs|Seccomp|CapEff|CapBnd):' "/proc/$main_pid/status" | tr -s '\t' ' '
in_box stat -c '%n %U:%G %a' /var/cache/quillmap
health=$(health_in_box)
echo "GET /health: $health"
[ "$health" = 200 ] || fail "the service started by systemd does not answer /health"

step "a tile from a local upstream, through the unit's sandbox"
mkdir -p "$work/upstream/0/0"
printf '\x89PNG\r\n\x1a\npackage-check tile' >"$work/upstream/0/0/0.png"
nsenter -t "$init" -n python3 -m http.server 9000 --bind 127.0.0.1 --directory "$work/upstream" \
  >"$work/upstream.log" 2>&1 &
upstream_pid=$!
sed -i 's|^upstream_url = "https://tile.openstreetmap.org/|upstream_url = "http://127.0.0.1:9000/|' \
  "$root/etc/quillmap/config.toml"
in_box systemctl restart quillmap
[ "$(health_in_box)" = 200 ] || fail "no answer after systemctl restart quillmap"
for attempt in fetched cached; do
  code=$(in_box_net curl -s -o "$work/tile.png" -w '%{http_code}' \
    "http://$bind_addr/tiles/osm/0/0/0.png") || true
  echo "GET /tiles/osm/0/0/0.png ($attempt): $code"
  [ "$code" = 200 ] && cmp -s "$work/tile.png" "$work/upstream/0/0/0.png" || fail "tile not served"
done
in_box stat -c '%n %U:%G %a' /var/cache/quillmap/osm/0/0/0.png
echo "upstream requests: $(grep -c 'GET /0/0/0.png' "$work/upstream.log")"

step "SIGKILL: Restart=on-failure brings it back"
in_box systemctl kill -s KILL quillmap
restarts=0
for _ in $(seq 40); do
  restarts=$(in_box systemctl show -p NRestarts --value quillmap)
  [ "$restarts" -ge 1 ] && [ "$(in_box systemctl is-active quillmap)" = active ] && break
  sleep 0.5
done
echo "NRestarts=$restarts, $(in_box systemctl is-active quillmap)"
[ "$restarts" -ge 1 ] || fail "systemd did not restart the service"
[ "$(health_in_box)" = 200 ] || fail "no answer after the restart"

step "restart under load, without and with quillmap.socket"
# Asks for the cached tile every 10 ms for 8 s while the service restarts after
# 2 s; prints the requests, those that failed and the longest wait.
load_during_restart() {
  in_box_net python3 - "$bind_addr" >"$work/load.txt" 2>&1 <<'PY' &
import http.client, sys, time
host, port = sys.argv[1].rsplit(":", 1)
end = time.monotonic() + 8
sent = failed = 0
longest = 0.0
while time.monotonic() < end:
    start = time.monotonic()
    sent += 1
    try:
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        c.request("GET", "/tiles/osm/0/0/0.png")
        if c.getresponse().status != 200:
            failed += 1
        c.close()
    except OSError:
        failed += 1
    longest = max(longest, time.monotonic() - start)
    time.sleep(0.01)
print(f"requests {sent}, failed {failed}, longest wait {longest * 1000:.0f} ms")
PY
  local load=$!
  sleep 2
  in_box systemctl restart quillmap
  wait "$load"
  cat "$work/load.txt"
}
# When `systemctl start` returns, against when /health first answers; the
# poller is asking (and refused) before the start begins.
start_timing() {
  in_box systemctl stop quillmap
  rm -f "$work/first.txt"
  in_box_net python3 - "$bind_addr" >"$work/first.txt" 2>&1 <<'PY' &
import http.client, sys, time
host, port = sys.argv[1].rsplit(":", 1)
print("polling", flush=True)
for _ in range(3000):
    try:
        c = http.client.HTTPConnection(host, int(port), timeout=1)
        c.request("GET", "/health")
        c.getresponse()
        print(f"{time.time():.3f}")
        break
    except OSError:
        time.sleep(0.005)
PY
  local poller=$!
  local began returned
  for _ in $(seq 200); do
    grep -q polling "$work/first.txt" 2>/dev/null && break
    sleep 0.05
  done
  began=$(date +%s.%N)
  in_box systemctl start quillmap
  returned=$(date +%s.%N)
  wait "$poller"
  python3 -c "import sys; b, r, f = map(float, sys.argv[1:]); print(f'systemctl start returned after {(r - b) * 1000:.0f} ms, /health first answered after {(f - b) * 1000:.0f} ms')" \
    "$began" "$returned" "$(tail -n 1 "$work/first.txt")"
}
echo "without the socket unit: $(load_during_restart)"
echo "$(start_timing)"
mkdir -p "$root/etc/systemd/system/quillmap.socket.d"
printf '[Socket]\nListenStream=\nListenStream=%s\n' "$bind_addr" \
  >"$root/etc/systemd/system/quillmap.socket.d/address.conf"
in_box systemctl daemon-reload
in_box systemctl stop quillmap
in_box systemctl enable --now quillmap.socket >/dev/null 2>&1 || fail "quillmap.socket does not start"
in_box systemctl start quillmap
[ "$(health_in_box)" = 200 ] || fail "no answer with quillmap.socket"
with_socket=$(load_during_restart)
echo "with the socket unit: $with_socket"
case "$with_socket" in *"failed 0,"*) ;; *) fail "requests failed during a restart with quillmap.socket" ;; esac
in_box systemctl stop quillmap.socket quillmap
echo "after systemctl stop: $(ls "$root/var/cache/quillmap/osm" | grep meta.db | tr '\n' ' ')"
[ ! -e "$root/var/cache/quillmap/osm/meta.db-wal" ] || fail "systemctl stop left meta.db-wal"
in_box systemctl disable quillmap.socket >/dev/null 2>&1
rm -r "$root/etc/systemd/system/quillmap.socket.d"
in_box systemctl daemon-reload
in_box systemctl start quillmap
[ "$(health_in_box)" = 200 ] || fail "no answer after the socket unit was removed"

step "purge stops the service; installing again starts it"
in_box env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quillmap >"$work/apt-purge.log" 2>&1 ||
  fail "apt-get purge in the booted root"
echo "after purge: $(in_box systemctl is-active quillmap || true)"
in_box_net curl -s -o /dev/null "http://$bind_addr/health" && fail "still answering after purge"
in_box dpkg -i "/root/$deb_name" >"$work/dpkg-install.log" 2>&1 || fail "dpkg -i in the booted root"
echo "after dpkg -i: $(in_box systemctl is-active quillmap)"
[ "$(health_in_box)" = 200 ] || fail "no answer after installing again"
echo "journal:"
in_box journalctl -u quillmap --no-pager -o short-monotonic | tail -n 12 | sed 's/^/  /'

in_box systemctl poweroff || true
for _ in $(seq 60); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.5
done
echo "package-check: all checks passed for $deb_name"
