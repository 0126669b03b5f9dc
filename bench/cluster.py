#!/usr/bin/env python3
"""Three quillmap nodes behind nginx consistent hashing, on loopback: checks that
each tile is cached by exactly one node, that a dead node's tiles move to the
other nodes while theirs stay put, and that its tiles come back to it when it
returns; then measures cache hits through the balancer against one node direct.
Prints a report and exits 1 when a check fails.

The balancer runs the configuration written by deploy/cluster/render.sh; the
tile server is a static nginx whose access log says which node fetched which
tile. Run through bench/cluster.sh, which installs nginx and wrk and builds
quillmap."""
import argparse
import collections
import ctypes
import http.client
import os
import queue
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

from bench import (QUILLMAP_CONF, UPSTREAM_CONF, free_port, load_average, process_tree, run_wrk,
                   wait_listening)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RENDER = os.path.join(ROOT, "deploy/cluster/render.sh")
NODE_COUNT = 3
ZOOM = 7
FAIR_SHARE = (0.6, 1.4)  # bounds of each node's share, relative to an even split
SETTLED = 0.95  # share of the live nodes' tiles that must stay where they were
CLIENTS = 16

BALANCER_CONF = """
worker_processes auto;
user root;
error_log {work}/balancer-error.log warn;
pid {work}/balancer.pid;
events {{ worker_connections 4096; }}
http {{
  include {work}/quillmap-cluster.conf;
}}
"""

BALANCER_LINE = re.compile(r'"GET (\S+) [^"]*" (\d+) \S+ \S+ "([^"]*)"')
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Runs in each child before exec: if this driver is killed, the child gets SIGTERM."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Processes:
    """The servers this run starts; each is stopped by its PID, whatever happens."""

    def __init__(self, work):
        self.work = work
        self.running = {}

    def start(self, name, argv, env=None):
        with open(os.path.join(self.work, f"{name}.out"), "ab") as out:
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True,
                                    preexec_fn=die_with_parent)
        self.running[name] = proc
        return proc

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.running.pop(name)
        tree = process_tree(proc.pid)
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            for pid in tree:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            proc.wait()

    def stop_all(self):
        for name in reversed(list(self.running)):
            self.stop(name)


class LogTail:
    """The lines appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        data = data[:data.rfind(b"\n") + 1]
        self.offset += len(data)
        return data.decode().splitlines()


class Report:
    def __init__(self):
        self.failed = []

    def check(self, ok, text):
        print(f"   {'PASS' if ok else 'FAIL'}  {text}", flush=True)
        if not ok:
            self.failed.append(text)

    @staticmethod
    def info(text):
        print(f"         {text}", flush=True)


def fetch_all(port, paths, tiles_dir):
    """GETs every path once over CLIENTS keep-alive connections. Returns {path: status},
    with 0 for a failed connection and -1 for a 200 whose body is not the tile's."""
    todo = queue.SimpleQueue()
    for path in paths:
        todo.put(path)
    statuses = {}

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while True:
            try:
                path = todo.get_nowait()
            except queue.Empty:
                break
            try:
                conn.request("GET", path)
                response = conn.getresponse()
                body = response.read()
                status = response.status
                if status == 200 and body != tile_bytes(tiles_dir, path):
                    status = -1
            except (OSError, http.client.HTTPException):
                conn.close()
                status = 0
            statuses[path] = status
        conn.close()

    threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def tile_bytes(tiles_dir, path):
    with open(os.path.join(tiles_dir, *path.split("/")[3:]), "rb") as f:
        return f.read()


def all_ok(statuses):
    bad = collections.Counter(s for s in statuses.values() if s != 200)
    detail = "".join(f"; {n} x {'connection failed' if s == 0 else 'wrong bytes' if s == -1 else s}"
                     for s, n in sorted(bad.items()))
    return not bad, f"every answer 200 with the tile's bytes ({len(statuses)} requests{detail})"


def upstream_requests(fetched):
    return sum(len(names) for names in fetched.values())


def stored_tiles(node):
    """Tile paths with a row in the node's meta.db (read-only; the node may be running)."""
    db = sqlite3.connect(f"file:{node['cache']}/base/meta.db?mode=ro", uri=True, timeout=10)
    try:
        rows = db.execute("SELECT z, x, y FROM tiles").fetchall()
    finally:
        db.close()
    return {f"/tiles/base/{z}/{x}/{y}.png" for z, x, y in rows}


class Cluster:
    def __init__(self, args, work, processes):
        self.args = args
        self.work = work
        self.processes = processes
        self.tiles = os.path.join(work, "tiles")
        self.upstream_port = free_port()
        self.balancer_port = free_port()
        self.nodes = []
        for i in range(1, NODE_COUNT + 1):
            node = {"name": f"node{i}", "port": free_port(), "dir": os.path.join(work, f"node{i}")}
            node["addr"] = f"127.0.0.1:{node['port']}"
            node["cache"] = os.path.join(node["dir"], "quillmap-cache")
            self.nodes.append(node)
        self.by_addr = {n["addr"]: n["name"] for n in self.nodes}
        self.by_agent = {f"quillmap-{n['name']}": n["name"] for n in self.nodes}
        self.upstream_log = LogTail(os.path.join(work, "upstream-access.log"))
        self.balancer_log = LogTail(os.path.join(work, "balancer-access.log"))

    def start(self):
        conf = os.path.join(self.work, "upstream.conf")
        with open(conf, "w") as f:
            f.write(UPSTREAM_CONF.format(work=self.work, port=self.upstream_port, tiles=self.tiles,
                                         access_log=f"{self.upstream_log.path} requests"))
        self.processes.start("upstream", ["nginx", "-p", self.work, "-c", conf, "-g", "daemon off;"])
        for node in self.nodes:
            os.makedirs(node["dir"])
            with open(os.path.join(node["dir"], "config.toml"), "w") as f:
                f.write(QUILLMAP_CONF.format(port=node["port"], work=node["dir"],
                                             upstream_port=self.upstream_port,
                                             user_agent=f"quillmap-{node['name']}"))
            self.start_node(node)
        rendered = subprocess.run([RENDER, f"127.0.0.1:{self.balancer_port}", self.balancer_log.path]
                                  + [n["addr"] for n in self.nodes],
                                  check=True, capture_output=True, text=True).stdout
        with open(os.path.join(self.work, "quillmap-cluster.conf"), "w") as f:
            f.write(rendered)
        conf = os.path.join(self.work, "balancer.conf")
        with open(conf, "w") as f:
            f.write(BALANCER_CONF.format(work=self.work))
        test = subprocess.run(["nginx", "-t", "-p", self.work, "-c", conf], capture_output=True, text=True)
        if test.returncode != 0:
            sys.exit(f"nginx rejects the rendered configuration:\n{test.stderr}")
        self.processes.start("balancer", ["nginx", "-p", self.work, "-c", conf, "-g", "daemon off;"])
        for port in [self.upstream_port, self.balancer_port] + [n["port"] for n in self.nodes]:
            wait_listening(port)

    def start_node(self, node):
        env = dict(os.environ, NO_COLOR="1", QUILLMAP_LOG="quillmap=warn")
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(var, None)
        proc = self.processes.start(node["name"], [self.args.quillmap, "-c",
                                                   os.path.join(node["dir"], "config.toml")], env=env)
        node["pid"] = proc.pid

    def pass_through_balancer(self, paths):
        """Requests every path once through the balancer. Returns the statuses, the
        nodes each request was sent to and the nodes that fetched each tile from the
        upstream (both {path: [name, ...]}, from the two access logs), and the time taken."""
        start = time.monotonic()
        statuses = fetch_all(self.balancer_port, paths, self.tiles)
        elapsed = time.monotonic() - start
        tried = {}
        deadline = time.monotonic() + 10
        while len(tried) < len(paths) and time.monotonic() < deadline:
            for line in self.balancer_log.read():
                m = BALANCER_LINE.search(line)
                if m:
                    tried[m.group(1)] = [self.by_addr.get(a, a) for a in m.group(3).split(", ")]
            time.sleep(0.05)
        time.sleep(0.1)
        fetched = collections.defaultdict(list)
        for line in self.upstream_log.read():
            agent, uri = line.split(" ", 1)
            fetched[f"/tiles/base{uri}"].append(self.by_agent.get(agent, agent))
        return statuses, tried, fetched, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiles", type=int, default=3000, help="distinct tiles requested")
    parser.add_argument("--check-only", action="store_true", help="skip the wrk measurement")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10, help="length of one wrk run")
    parser.add_argument("--connections", type=int, default=32, help="wrk connections")
    parser.add_argument("--quillmap", default=os.path.join(ROOT, "build/release/quillmap"))
    parser.add_argument("--time-limit", type=int, help="seconds before the run gives up")
    args = parser.parse_args()
    args.quillmap = os.path.abspath(args.quillmap)
    if args.time_limit is None:
        args.time_limit = 180 + (0 if args.check_only else args.rounds * 3 * (args.seconds + 5))

    def out_of_time(signum, frame):
        raise TimeoutError(f"the run took longer than {args.time_limit} s")

    def terminated(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGHUP, terminated)
    signal.alarm(args.time_limit)

    work = os.path.join(ROOT, "build/cluster")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    processes = Processes(work)
    report = Report()
    try:
        run(args, work, processes, report)
    except TimeoutError as e:
        report.check(False, str(e))
    except KeyboardInterrupt:
        report.check(False, "interrupted")
    finally:
        signal.alarm(0)
        processes.stop_all()
    if report.failed:
        print(f"\n{len(report.failed)} check(s) failed; logs and caches are in {work}")
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)
    print("\nall checks passed")


def run(args, work, processes, report):
    started = time.monotonic()
    cluster = Cluster(args, work, processes)
    subprocess.run([sys.executable, os.path.join(HERE, "make_tiles.py"), cluster.tiles, str(args.tiles),
                    str(ZOOM)], check=True)
    paths = sorted(f"/tiles/base/{ZOOM}/{x}/{y}.png"
                   for x in os.listdir(os.path.join(cluster.tiles, str(ZOOM)))
                   for y in (name[:-4] for name in os.listdir(os.path.join(cluster.tiles, str(ZOOM), x))))
    cluster.start()
    nodes = cluster.nodes
    version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, load "
          f"{load_average()}; {version}; {len(paths)} tiles at zoom {ZOOM}")
    print("balancer 127.0.0.1:%d (deploy/cluster, hash $request_uri consistent), upstream 127.0.0.1:%d, %s"
          % (cluster.balancer_port, cluster.upstream_port,
             ", ".join(f"{n['name']} {n['addr']}" for n in nodes)))

    # 1. Cold pass: every tile is fetched and stored by one node.
    statuses, tried, fetched, elapsed = cluster.pass_through_balancer(paths)
    print(f"\n1. cold pass through the balancer: {len(paths)} tiles in {elapsed:.1f} s")
    report.check(*all_ok(statuses))
    stored = {n["name"]: stored_tiles(n) for n in nodes}
    holders = {p: [name for name, tiles in stored.items() if p in tiles] for p in paths}
    once = sum(1 for p in paths if len(holders[p]) == 1)
    report.check(once == len(paths), f"each tile has a row in exactly one node's meta.db: {once} of "
                 f"{len(paths)} (in none: {sum(1 for p in paths if not holders[p])}, in several: "
                 f"{sum(1 for p in paths if len(holders[p]) > 1)})")
    owner = {p: h[0] for p, h in holders.items() if len(h) == 1}
    even = len(paths) / len(nodes)
    split = collections.Counter(owner.values())
    report.check(all(FAIR_SHARE[0] * even <= split[n["name"]] <= FAIR_SHARE[1] * even for n in nodes),
                 "fair split (each node between %d%% and %d%% of an even share): %s"
                 % (FAIR_SHARE[0] * 100, FAIR_SHARE[1] * 100,
                    ", ".join(f"{n['name']} {split[n['name']]} ({100 * split[n['name']] / len(paths):.1f}%)"
                              for n in nodes)))
    right = sum(1 for p in owner if fetched.get(p) == [owner[p]] and tried.get(p) == [owner[p]])
    report.check(right == len(paths), f"each tile answered by the node that stores it, which fetched it "
                 f"from the upstream once: {right} of {len(paths)}; upstream requests: {upstream_requests(fetched)}")

    # 2. One node dies: its tiles move to the others, theirs stay.
    dead = nodes[1]
    live = [n["name"] for n in nodes if n is not dead]
    processes.stop(dead["name"], signal.SIGKILL)
    dead_tiles = [p for p in paths if owner.get(p) == dead["name"]]
    live_tiles = [p for p in paths if owner.get(p) in live]
    statuses, tried, fetched, elapsed = cluster.pass_through_balancer(paths)
    print(f"\n2. {dead['name']} (pid {dead['pid']}) killed with SIGKILL; the same {len(paths)} tiles again "
          f"in {elapsed:.1f} s")
    report.check(*all_ok(statuses))
    taken = collections.Counter()
    for p in dead_tiles:
        fetchers = fetched.get(p, [])
        if len(fetchers) == 1 and fetchers[0] in live and tried.get(p, [None])[-1] == fetchers[0]:
            taken[fetchers[0]] += 1
    restored = {name: stored_tiles(n) for n in nodes if (name := n["name"]) in live}
    kept = sum(1 for p in dead_tiles if any(p in restored[name] for name in live))
    report.check(sum(taken.values()) == len(dead_tiles) == kept,
                 f"{dead['name']}'s {len(dead_tiles)} tiles fetched once each and answered by the other "
                 f"nodes: {', '.join(f'{name} {taken[name]}' for name in live)}; stored: {kept}")
    settled = sum(1 for p in live_tiles if tried.get(p) == [owner[p]] and p not in fetched)
    share = settled / len(live_tiles) if live_tiles else 0
    report.check(share >= SETTLED, f"{' and '.join(live)}'s tiles answered where they were, without an "
                 f"upstream request: {settled} of {len(live_tiles)} ({100 * share:.1f}%, at least "
                 f"{100 * SETTLED:.0f}% required)")
    failed_over = sum(1 for t in tried.values() if len(t) > 1)
    report.info(f"{failed_over} request(s) tried {dead['name']} first and went on to the next node, before "
                f"the balancer took it off the ring; upstream requests: {upstream_requests(fetched)}")

    # 3. The node comes back on its cache: its tiles map back to it.
    cluster.start_node(dead)
    wait_listening(dead["port"])
    restarted = time.monotonic()
    probe = dead_tiles[0]
    while True:
        statuses, tried, _, _ = cluster.pass_through_balancer([probe])
        if tried.get(probe, [None])[-1] == dead["name"] or time.monotonic() - restarted > 30:
            break
        time.sleep(0.5)
    back_after = time.monotonic() - restarted
    statuses, tried, fetched, elapsed = cluster.pass_through_balancer(paths)
    print(f"\n3. {dead['name']} restarted (pid {dead['pid']}) on its cache; the balancer sent it "
          f"requests again after {back_after:.1f} s; the same {len(paths)} tiles again in {elapsed:.1f} s")
    report.check(*all_ok(statuses))
    home = sum(1 for p in owner if tried.get(p) == [owner[p]])
    back = sum(1 for p in dead_tiles if tried.get(p) == [dead["name"]])
    report.check(home == len(paths), f"each tile answered by the node that stored it in the cold pass: "
                 f"{home} of {len(paths)}; {dead['name']}'s tiles back on it: {back} of {len(dead_tiles)}")
    report.check(not fetched, f"no upstream request (every tile a cache hit): {upstream_requests(fetched)}")
    print(f"\nchecks took {time.monotonic() - started:.0f} s")
    if args.check_only:
        return

    # 4. Hits through the balancer against one node direct.
    print(f"\n4. cache hits, wrk -t1 -c{args.connections}, {args.rounds} rounds of {args.seconds} s, "
          f"targets alternating; medians")
    direct = nodes[0]
    lists = {}
    for name, chosen in (("direct", [p for p in paths if owner.get(p) == direct["name"]]), ("all", paths)):
        lists[name] = os.path.join(work, f"tiles-{name}.txt")
        with open(lists[name], "w") as f:
            f.write("\n".join(chosen) + "\n")
    targets = [
        (f"{direct['name']} direct, its {split[direct['name']]} tiles", direct["port"], lists["direct"]),
        (f"balancer, the same {split[direct['name']]} tiles", cluster.balancer_port, lists["direct"]),
        (f"balancer, all {len(paths)} tiles ({len(nodes)} nodes)", cluster.balancer_port, lists["all"]),
    ]
    runs = {label: [] for label, _, _ in targets}
    loads = []
    for _ in range(args.rounds):
        for label, port, tiles_file in targets:
            loads.append(load_average())
            runs[label].append(run_wrk(port, os.path.join(HERE, "hits.lua"), args.connections,
                                       args.seconds, tiles_file))
    print("\n   | target | req/s | p50 ms | p99 ms |")
    print("   |---|---|---|---|")
    med = {}
    for label, _, _ in targets:
        med[label] = tuple(statistics.median(r[i] for r in runs[label]) for i in range(3))
        print(f"   | {label} | {med[label][0]:.0f} | {med[label][1]:.2f} | {med[label][2]:.2f} |")
    d, b = med[targets[0][0]], med[targets[1][0]]
    print(f"\n   balancer overhead on the same tiles: {100 * (1 - b[0] / d[0]):.0f}% fewer req/s "
          f"({b[0] / d[0]:.2f} of direct), p50 +{b[1] - d[1]:.2f} ms, p99 +{b[2] - d[2]:.2f} ms")
    print(f"   load average before each run: {' '.join(loads)}")


if __name__ == "__main__":
    main()
