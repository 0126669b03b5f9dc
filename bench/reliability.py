#!/usr/bin/env python3
"""Resource figures of the real quillmap binary under upstream faults and under
ten thousand client connections. For each fault the upstream misbehaves on every
request while a few hundred clients ask at once for cached (stale) and uncached
tiles; the script samples the service's resident memory and open descriptors,
times /health meanwhile, and checks every stale tile came back whole.

Run through bench/reliability.sh, which builds quillmap (Release)."""
import argparse
import os
import resource
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import http.client

from bench import free_port, wait_listening, write_one_layer_config

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHED = 100  # tiles 10/x/1 for x < CACHED are cached, then made stale
FRESH = 20  # tiles 11/x/1 for x < FRESH are cached after that and stay fresh
MODE = "ok"


def tile_bytes(x):
    return bytes((x * 31 + i * 7) & 0xFF for i in range(2000 + x * 13))


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def serve_upstream_connection(conn):
    """One upstream connection, misbehaving as MODE says."""
    try:
        while True:
            line = read_head(conn)
            if line is None:
                return
            mode = MODE
            target = line.split(" ")[1]
            if mode == "ok":
                x = int(target.split("/")[2])
                body = tile_bytes(x)
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body) + body)
            elif mode in ("429", "503"):
                conn.sendall(b"HTTP/1.1 %s Busy\r\ncontent-length: 0\r\n\r\n" % mode.encode())
            elif mode == "black hole":
                while conn.recv(4096):
                    pass
                return
            elif mode == "reset mid-body":
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 50000\r\n\r\n" + b"x" * 1000)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            elif mode == "slow drip":
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n")
                while True:
                    time.sleep(0.1)
                    conn.send(b"x")
    except OSError:
        pass
    finally:
        conn.close()


class Upstream:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=serve_upstream_connection, args=(conn,), daemon=True).start()

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()


def usage(pid):
    """(resident kB, open descriptors) of the process."""
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def get(port, path, timeout=200):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def run_fault(name, port, pid, clients):
    global MODE
    MODE = name
    base = usage(pid)
    results = {"stale ok": 0, "uncached failed": 0, "wrong": 0}
    lock = threading.Lock()

    def client(i):
        cached = i % 3 == 0
        x = i % CACHED if cached else 100_000 + i
        z = 10 if cached else 18
        try:
            status, body = get(port, f"/tiles/base/{z}/{x}/1.png")
        except OSError:
            status, body = 0, b""
        key = ("stale ok" if status == 200 and body == tile_bytes(x) else "wrong") if cached \
            else ("uncached failed" if status != 200 else "wrong")
        with lock:
            results[key] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    peak_rss, peak_fds, health_ms = base[0], base[1], []
    while any(t.is_alive() for t in threads):
        rss, fds = usage(pid)
        peak_rss, peak_fds = max(peak_rss, rss), max(peak_fds, fds)
        h0 = time.monotonic()
        status, _ = get(port, "/health", timeout=10)
        health_ms.append((time.monotonic() - h0) * 1000 if status == 200 else float("inf"))
        time.sleep(0.2)
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    time.sleep(2)
    after = usage(pid)
    return {
        "fault": name, "seconds": elapsed, "base": base, "peak": (peak_rss, peak_fds),
        "after": after, "health_max_ms": max(health_ms or [0]),
        "health_samples": len(health_ms), **results,
    }


def run_abandoned(port, pid, clients, give_up):
    """The upstream black-holes every request; each client asks for an uncached
    tile and gives up after give_up seconds. Meanwhile /health and fresh cached
    tiles are timed; afterwards, how long the service takes to be back at its
    baseline of descriptors once the clients have left."""
    global MODE
    MODE = "black hole"
    base = usage(pid)[1]

    def client(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=give_up) as s:
                s.sendall(b"GET /tiles/base/18/%d/3.png HTTP/1.1\r\nHost: x\r\n\r\n" % (200_000 + i))
                s.recv(4096)
        except OSError:
            pass

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    peak, health_ms, hit_ms, failed = base, [], [], 0
    sample = 0
    while any(t.is_alive() for t in threads):
        peak = max(peak, usage(pid)[1])
        for path, times in (("/health", health_ms), (f"/tiles/base/11/{sample % FRESH}/1.png", hit_ms)):
            t0 = time.monotonic()
            try:
                status, _ = get(port, path, timeout=10)
            except OSError:
                status = 0
            failed += status != 200
            times.append((time.monotonic() - t0) * 1000)
        sample += 1
        time.sleep(0.1)
    for t in threads:
        t.join()
    left = time.monotonic()
    while usage(pid)[1] > base and time.monotonic() - left < 60:
        time.sleep(0.02)
    back = time.monotonic() - left
    fds = usage(pid)[1]
    print(f"abandoned requests (black hole, {clients} clients giving up after {give_up} s): "
          f"descriptors {base} -> peak {peak} -> {fds}, "
          f"{'back at baseline' if fds <= base else 'NOT back at baseline'} {back:.2f} s after the "
          f"clients left; during the load /health max {max(health_ms or [0]):.1f} ms, cached hit "
          f"max {max(hit_ms or [0]):.1f} ms over {len(hit_ms)} samples, {failed} not answered 200",
          flush=True)


def open_connections(port, count):
    """count keep-alive connections, each with one /health request answered:
    (sockets, how many answered 200)."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    return socks, sum(1 for s in socks if s.recv(256).startswith(b"HTTP/1.1 200 OK"))


def hold_connections(port, pid, count):
    base = usage(pid)
    socks, answered = open_connections(port, count)
    held = usage(pid)
    for s in socks:
        s.close()
    deadline = time.monotonic() + 10
    while usage(pid)[1] > base[1] and time.monotonic() < deadline:
        time.sleep(0.1)
    return {"connections": count, "answered": answered, "base": base, "held": held,
            "after": usage(pid)}


class RssSampler:
    """Samples the process's resident memory every 20 ms while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, usage(pid)[0], True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            self.peak = max(self.peak, usage(self.pid)[0])
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def memory_figures(name, pid, burst, settle):
    """Resident memory before the burst, at its peak and `settle` seconds after it."""
    before = usage(pid)[0]
    sampler = RssSampler(pid)
    detail = burst()
    peak = sampler.stop()
    time.sleep(settle)
    after = usage(pid)[0]
    print(f"{name}: resident memory {before / 1024:.1f} MiB before -> peak {peak / 1024:.1f} -> "
          f"{after / 1024:.1f} MiB {settle} s after ({(after - before) / 1024:+.1f}); {detail}",
          flush=True)


def connection_burst(port, pid, count, settle):
    """count keep-alive connections at once, one /health request each, then all closed."""
    def burst():
        socks, answered = open_connections(port, count)
        for s in socks:
            s.close()
        return f"{answered}/{count} answered"
    memory_figures(f"burst of {count} connections", pid, burst, settle)


def stale_burst(port, pid, count, settle, db_path, parallel=100):
    """count stale cached tiles requested at once by `parallel` clients: each is
    fetched again from the (healthy) upstream and stored."""
    global MODE
    MODE = "ok"
    xs = [50_000 + i for i in range(count)]
    for x in xs:
        assert get(port, f"/tiles/base/17/{x}/7.png") == (200, tile_bytes(x))
    db = sqlite3.connect(db_path, timeout=10)
    db.execute("UPDATE tiles SET fetched_at = fetched_at - 200000 WHERE z = 17")
    db.commit()
    db.close()
    time.sleep(settle)

    def burst():
        ok, lock, todo = [0], threading.Lock(), list(xs)

        def client():
            while True:
                with lock:
                    if not todo:
                        return
                    x = todo.pop()
                if get(port, f"/tiles/base/17/{x}/7.png") == (200, tile_bytes(x)):
                    with lock:
                        ok[0] += 1
        threads = [threading.Thread(target=client) for _ in range(parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return f"{ok[0]}/{count} refreshed"
    memory_figures(f"{count} stale requests ({parallel} at once)", pid, burst, settle)


def memory_bursts(port, pid, args, db_path):
    """Whether memory comes back after the two bursts."""
    connection_burst(port, pid, args.connections, args.settle)
    stale_burst(port, pid, args.stale, args.settle, db_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/quillmap"))
    parser.add_argument("--clients", type=int, default=300, help="concurrent requests per fault")
    parser.add_argument("--connections", type=int, default=10_000)
    parser.add_argument("--pool-wait", type=int, default=95,
                        help="seconds to wait at the end for idle upstream connections to expire")
    parser.add_argument("--stale", type=int, default=1000, help="stale requests of the memory burst")
    parser.add_argument("--settle", type=int, default=10,
                        help="seconds after a memory burst before resident memory is read")
    parser.add_argument("--memory-only", action="store_true",
                        help="run only the two memory bursts (connections, stale requests)")
    parser.add_argument("--only-abandoned", action="store_true",
                        help="run only the scenario of clients abandoning black-holed requests")
    parser.add_argument("--abandoning-clients", type=int, default=1000)
    parser.add_argument("--give-up", type=float, default=5, help="seconds the abandoning clients wait")
    parser.add_argument("--only-stalled-files", action="store_true",
                        help="run only the scenario of a tile file system that stops answering")
    parser.add_argument("--check", action="store_true",
                        help="with --only-stalled-files: exit 1 unless every request was "
                             "answered (the test command's check)")
    args = parser.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args.connections = min(args.connections, hard - 500)

    upstream = Upstream()
    if args.only_stalled_files:
        failures = run_stalled_files(args.binary, upstream)
        if args.check and failures:
            print("stalled file system: FAILED: " + "; ".join(failures), flush=True)
            sys.exit(1)
        return
    work = tempfile.mkdtemp(prefix="quillmap-reliability-")
    port = free_port()
    write_one_layer_config(os.path.join(work, "config.toml"), port, f"{work}/cache",
                           upstream.port, "quillmap-reliability")
    env = dict(os.environ, QUILLMAP_LOG="off")
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(var, None)
    service = subprocess.Popen([args.binary, "--config", os.path.join(work, "config.toml")],
                               env=env, stdout=subprocess.DEVNULL)
    try:
        wait_listening(port)
        for x in range(CACHED):
            assert get(port, f"/tiles/base/10/{x}/1.png") == (200, tile_bytes(x))
        db_path = os.path.join(work, "cache", "base", "meta.db")
        if not args.only_abandoned:
            time.sleep(args.settle)
            memory_bursts(port, service.pid, args, db_path)
        if args.memory_only:
            return
        db = sqlite3.connect(db_path, timeout=10)
        db.execute("UPDATE tiles SET fetched_at = fetched_at - 200000 WHERE z = 10")
        db.commit()
        db.close()
        for x in range(FRESH):
            assert get(port, f"/tiles/base/11/{x}/1.png") == (200, tile_bytes(x))
        if args.only_abandoned:
            run_abandoned(port, service.pid, args.abandoning_clients, args.give_up)
            return

        # Each load runs twice: memory the allocator keeps after the first round is
        # reused by the second, while a leak would grow again.
        for fault in ("429", "503", "reset mid-body", "black hole", "slow drip", "down"):
            if fault == "down":
                upstream.stop()
            for _ in range(2):
                print_row(run_fault(fault, port, service.pid, args.clients))
            if fault == "black hole":
                run_abandoned(port, service.pid, args.abandoning_clients, args.give_up)
        time.sleep(args.pool_wait)
        rss, fds = usage(service.pid)
        print(f"after {args.pool_wait} s idle: {rss / 1024:.1f} MiB resident, {fds} descriptors")
        for _ in range(2):
            held = hold_connections(port, service.pid, args.connections)
            print(f"{held['answered']}/{held['connections']} keep-alive connections answered and "
                  f"held: {held['base'][0] / 1024:.1f} -> {held['held'][0] / 1024:.1f} MiB, "
                  f"{held['base'][1]} -> {held['held'][1]} descriptors; after closing: "
                  f"{held['after'][0] / 1024:.1f} MiB, {held['after'][1]} descriptors")
        sys.stdout.flush()
        if service.poll() is not None:
            sys.exit("quillmap exited during the run")
    finally:
        service.terminate()
        service.wait()
    if not args.only_abandoned and not args.memory_only:
        upstream = Upstream()
        run_stalled_files(args.binary, upstream)


def run_stalled_files(binary, upstream, seconds=5, clients=4, waiting=2):
    """The cache directory on a file system that stops answering (a stuck network
    mount, bench/stall_fs.py on FUSE) for `seconds`: /health and hits of tiles
    read before (whose descriptors the service keeps), timed before, during and
    after the stall; and `waiting` requests for cached tiles not read since they
    were stored, sent as the stall begins, which must wait for it. Returns the
    failures of what the service promises (none answered while stalled, a
    waiting request failed), or None when FUSE cannot mount here."""
    global MODE
    MODE = "ok"
    work = tempfile.mkdtemp(prefix="quillmap-stall-")
    root, mount, switch = (os.path.join(work, d) for d in ("root", "mnt", "stalled"))
    os.mkdir(root)
    os.mkdir(mount)
    # SQLite cannot lock on this file system: meta.db stays on the local disk,
    # through a link it follows, and only the tile files live on the mount.
    os.makedirs(os.path.join(root, "cache", "base"))
    os.makedirs(os.path.join(work, "db"))
    os.symlink(os.path.join(work, "db", "meta.db"), os.path.join(root, "cache", "base", "meta.db"))
    fs = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bench", "stall_fs.py"),
                           root, mount, switch], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.ismount(mount):
            break
        time.sleep(0.05)
    else:
        fs.kill()
        print("stalled file system: skipped, FUSE cannot mount here")
        return None
    port = free_port()
    config = os.path.join(work, "config.toml")
    write_one_layer_config(config, port, f"{mount}/cache", upstream.port, "quillmap-reliability")
    service = subprocess.Popen([binary, "--config", config],
                               env=dict(os.environ, QUILLMAP_LOG="off"), stdout=subprocess.DEVNULL)
    try:
        wait_listening(port)
        for x in range(FRESH):
            assert get(port, f"/tiles/base/11/{x}/1.png") == (200, tile_bytes(x))
        # (phase the request began in, ms or None for no answer within 3 s)
        samples = {"health": [], "hit": []}
        phase = ["before"]
        stop = threading.Event()

        def sample(kind, path):
            while not stop.is_set():
                started_in = phase[0]
                start = time.monotonic()
                try:
                    ok = get(port, path, timeout=3)[0] == 200
                except OSError:
                    ok = False
                ms = (time.monotonic() - start) * 1000 if ok else None
                samples[kind].append((started_in, ms))
                time.sleep(0.05)

        threads = [threading.Thread(target=sample, args=("health", "/health"))]
        threads += [threading.Thread(target=sample, args=("hit", f"/tiles/base/11/{i}/1.png"))
                    for i in range(clients)]
        for t in threads:
            t.start()
        waited = []  # (x, answered correctly, seconds from the stall's start)

        def wait_through(x):
            start = time.monotonic()
            try:
                ok = get(port, f"/tiles/base/11/{x}/1.png", timeout=seconds + 10) == (
                    200, tile_bytes(x))
            except OSError:
                ok = False
            waited.append((x, ok, time.monotonic() - start))

        time.sleep(2)
        phase[0] = "during"
        open(switch, "w").close()
        waiters = [threading.Thread(target=wait_through, args=(FRESH - 1 - i,))
                   for i in range(waiting)]
        for t in waiters:
            t.start()
        time.sleep(seconds)
        os.unlink(switch)
        phase[0] = "after"
        time.sleep(3)
        stop.set()
        for t in threads + waiters:
            t.join()
        failures = []
        for kind in ("health", "hit"):
            parts = []
            for p in ("before", "during", "after"):
                got = [ms for ph, ms in samples[kind] if ph == p]
                answered = sorted(ms for ms in got if ms is not None)
                worst = f"max {answered[-1]:.1f} ms" if answered else "none answered"
                parts.append(f"{p}: {len(answered)}/{len(got)} answered, {worst}")
                if not got or len(answered) < len(got):
                    failures.append(f"{kind} {p}: {len(answered)} of {len(got)} answered")
            print(f"stalled file system ({seconds} s), {kind}: " + "; ".join(parts), flush=True)
        answered = [w for w in waited if w[1]]
        print(f"stalled file system ({seconds} s), tiles not read since stored, asked as it "
              f"stalled: {len(answered)}/{waiting} answered after waiting "
              + ", ".join(f"{w[2]:.1f} s" for w in sorted(waited)), flush=True)
        if len(answered) < waiting:
            failures.append(f"{waiting - len(answered)} of {waiting} waiting requests failed")
        return failures
    finally:
        if os.path.exists(switch):
            os.unlink(switch)
        service.terminate()
        service.wait()
        subprocess.run(["umount", mount], check=False)
        fs.wait()


def print_row(r):
    print(f"{r['fault']}: {r['seconds']:.0f} s; stale served {r['stale ok']}, uncached failed "
          f"{r['uncached failed']}, wrong {r['wrong']}; memory {r['base'][0] / 1024:.1f} -> peak "
          f"{r['peak'][0] / 1024:.1f} -> {r['after'][0] / 1024:.1f} MiB; descriptors "
          f"{r['base'][1]} -> peak {r['peak'][1]} -> {r['after'][1]}; /health max "
          f"{r['health_max_ms']:.1f} ms over {r['health_samples']} samples", flush=True)


if __name__ == "__main__":
    main()
