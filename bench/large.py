#!/usr/bin/env python3
"""Large-layer benchmark on loopback: the hit load of bench.py on a layer whose
meta.db holds 5 million rows, with and without an eviction pass every 2 s, and on a
layer of 10,000 rows, side by side in one run. Prints a Markdown table.

The big layer is 10,000 hot tiles (files and rows, accessed now) plus filler rows
without files, all accessed earlier, so eviction takes filler first. With passes the
limit is 1 GiB under the recorded total: every pass sums and deletes 500 tiles.
Each run starts with an empty write-ahead log; the table gives its size at the end.

Run through bench/large.sh, which installs wrk and builds quillmap."""
import argparse
import json
import math
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench import (NO_SEED, free_port, make_tile_set, run_wrk, variant_binaries,  # noqa: E402
                   wait_listening)

HOT_TILES = 10_000
ZOOM = 7
FILLER_SIZE = 12_000
GIB = 1 << 30

CONF = """
bind_addr = "127.0.0.1:{port}"
cache_dir = "{cache}"
max_cache_size_gb = {limit_gb!r}
tile_ttl_days = 3650
user_agent = "quillmap-bench"
eviction_interval_secs = {interval}
{extra}
[layers.base]
upstream_url = "http://127.0.0.1:9/{{z}}/{{x}}/{{y}}.png"
""" + NO_SEED


def start(binary, home, port, cache, limit_gb, interval, extra=""):
    """Starts quillmap; returns the process and its seconds to "Listening on"."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "quillmap.toml"), "w") as f:
        f.write(CONF.format(port=port, cache=cache, limit_gb=limit_gb, interval=interval,
                            extra=extra))
    log_path = os.path.join(home, "quillmap.log")
    log = open(log_path, "w")
    env = dict(os.environ, NO_COLOR="1", QUILLMAP_LOG="quillmap=info")
    began = time.monotonic()
    proc = subprocess.Popen([binary, "-c", "quillmap.toml"], cwd=home, env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    while "Listening on" not in open(log_path).read():
        if proc.poll() is not None:
            sys.exit(f"quillmap ended at start-up:\n{open(log_path).read()}")
        time.sleep(0.002)
    startup = time.monotonic() - began
    wait_listening(port)
    return proc, startup


def stop(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def make_layer(binary, work, name, filler_rows, tiles, filler_tile=None):
    """A cache dir whose layer "base" holds the hot tiles and filler_rows more rows:
    at zoom 20, or at zoom 19 inside the zoom-7 tile filler_tile = (x, y)."""
    cache = os.path.join(work, name)
    port = free_port()
    proc, _ = start(binary, os.path.join(work, f"{name}-init"), port, cache, 1000, 3600)
    stop(proc)  # meta.db now exists with the service's own schema
    layer = os.path.join(cache, "base")
    shutil.copytree(os.path.join(tiles, str(ZOOM)), os.path.join(layer, str(ZOOM)),
                    copy_function=os.link)
    now = int(time.time())
    db = sqlite3.connect(os.path.join(layer, "meta.db"))
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA cache_size=-262144")
    rows = []
    for x in os.listdir(os.path.join(tiles, str(ZOOM))):
        for y in os.listdir(os.path.join(tiles, str(ZOOM), x)):
            size = os.path.getsize(os.path.join(tiles, str(ZOOM), x, y))
            rows.append((ZOOM, int(x), int(y[:-4]), now, now, size))
    db.executemany("INSERT INTO tiles VALUES (?, ?, ?, ?, ?, ?)", rows)
    # Filler: accessed a day or more ago, in 1,000 distinct seconds; columns of 4,096 rows.
    z, x0, y0 = (20, 0, 0) if filler_tile is None else (19, filler_tile[0] << 12, filler_tile[1] << 12)
    db.execute("""
        WITH RECURSIVE n(i) AS (SELECT 0 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
        INSERT INTO tiles SELECT ?4, ?5 + (i >> 12), ?6 + (i & 4095), ?2, ?2 - 86400 - i % 1000, ?3
        FROM n""", (filler_rows, now, FILLER_SIZE, z, x0, y0))
    db.commit()
    total = db.execute("SELECT SUM(file_size) FROM tiles").fetchone()[0]
    count = db.execute("SELECT COUNT(*) FROM tiles").fetchone()[0]
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return cache, total, count


def truncate_wal(cache):
    """Copies the log into the database and empties it; quillmap must be stopped."""
    db = sqlite3.connect(os.path.join(cache, "base", "meta.db"))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def wal_mb(cache):
    wal = os.path.join(cache, "base", "meta.db-wal")
    return os.path.getsize(wal) / 1e6 if os.path.exists(wal) else 0


def tile_box(z, x, y, inset):
    """The tile's bounds in degrees as "w,s,e,n", each side moved inwards by inset tiles' worth."""
    n = 1 << z
    lon = lambda col: col / n * 360 - 180
    lat = lambda row: math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * row / n))))
    return (f"{lon(x + inset):.9f},{lat(y + 1 - inset):.9f},"
            f"{lon(x + 1 - inset):.9f},{lat(y + inset):.9f}")


def expire(admin_port, query):
    """POSTs an expire to the admin listener; returns its answer and seconds taken."""
    began = time.monotonic()
    request = urllib.request.Request(f"http://127.0.0.1:{admin_port}/layers/base/expire?{query}",
                                     data=b"", method="POST",
                                     headers={"X-Quillmap-Admin": "1"})
    with urllib.request.urlopen(request, timeout=3600) as answer:
        body = json.load(answer)
    return body, time.monotonic() - began


def measure_expire(args, work, tiles, tiles_file):
    """The --expire measurement; prints its table."""
    hot = {(int(x), int(y[:-4])) for x in os.listdir(os.path.join(tiles, str(ZOOM)))
           for y in os.listdir(os.path.join(tiles, str(ZOOM), x))}
    free = next((x, y) for x in range(1 << ZOOM) for y in range(1 << ZOOM) if (x, y) not in hot)
    began = time.monotonic()
    cache, _, rows = make_layer(args.quillmap, work, "expire", args.rows - HOT_TILES, tiles, free)
    print(f"layer built in {time.monotonic() - began:.0f} s: {rows} rows", file=sys.stderr)
    # The whole zoom-7 tile, a hair inside its edges: zooms 0-6 hold no rows, zoom 7 only
    # this tile (not hot), zoom 19 the filler.
    query = f"bbox={tile_box(ZOOM, free[0], free[1], 1e-6)}&min_zoom=0&max_zoom=19"
    port, admin_port = free_port(), free_port()
    proc, _ = start(args.quillmap, os.path.join(work, "run-expire"), port, cache, 1000, 3600,
                    f'admin_bind_addr = "127.0.0.1:{admin_port}"')
    try:
        run_wrk(port, os.path.join(HERE, "hits.lua"), 32, 5, tiles_file)
        baseline = run_wrk(port, os.path.join(HERE, "hits.lua"), 32, args.seconds, tiles_file)
        alone, alone_secs = expire(admin_port, query)
        # Under load: wrk runs for as long as the expire took alone; the expire starts with it.
        outcome = {}
        worker = threading.Thread(target=lambda: outcome.update(zip(("body", "secs"),
                                                                     expire(admin_port, query))))
        worker.start()
        during = run_wrk(port, os.path.join(HERE, "hits.lua"), 32, max(3, math.ceil(alone_secs)),
                         tiles_file)
        worker.join()
    finally:
        stop(proc)
    print(f"\n{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
          f"layer of {rows} rows; expire of bbox={query.split('&')[0][5:]} at zooms 0-19 "
          f"(selected {alone['selected']} tiles, expired {alone['expired']}); hits on {HOT_TILES} "
          f"hot tiles, 32 conns, wrk -t1 on the same cores\n")
    print("| measurement | expire, s | hits req/s | p50 ms | p99 ms |")
    print("|---|---|---|---|---|")
    print(f"| hits alone | - | {baseline[0]:.0f} | {baseline[1]:.2f} | {baseline[2]:.2f} |")
    print(f"| expire alone | {alone_secs:.1f} | - | - | - |")
    print(f"| expire under hits | {outcome['secs']:.1f} | {during[0]:.0f} | {during[1]:.2f} "
          f"| {during[2]:.2f} |")
    print(f"\nrows expired per second: alone {alone['expired'] / alone_secs:.0f}, under hits "
          f"{outcome['body']['expired'] / outcome['secs']:.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rows", type=int, default=5_000_000)
    parser.add_argument("--quillmap", default=os.path.join(ROOT, "build/release/quillmap"))
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=BINARY",
                        help="another quillmap build measured side by side (repeatable)")
    parser.add_argument("--expire", action="store_true",
                        help="time an expire of a box at zooms 0-19 holding the filler rows")
    args = parser.parse_args()

    work = os.path.join(ROOT, "build/bench-large")
    tiles, tiles_file, _ = make_tile_set(work, HOT_TILES, ZOOM)
    if args.expire:
        measure_expire(args, work, tiles, tiles_file)
        return
    binaries = variant_binaries(args.quillmap, args.variant)

    began = time.monotonic()
    big, big_total, big_rows = make_layer(args.quillmap, work, "big", args.rows - HOT_TILES, tiles)
    small, _, small_rows = make_layer(args.quillmap, work, "small", 0, tiles)
    print(f"layers built in {time.monotonic() - began:.0f} s: {big_rows} and {small_rows} rows",
          file=sys.stderr)
    # Every pass finds the total over the limit: passes delete about 500 tiles each,
    # far fewer in the whole run than the 1 GiB of filler between total and limit.
    evict_gb = (big_total - GIB) / GIB
    setups = (("big, passes every 2 s", big, evict_gb, 2),
              ("big, no passes", big, 1000, 3600),
              ("small, no passes", small, 1000, 3600))

    results = {}
    for _ in range(args.rounds):
        for setup in setups:
            for name, binary in binaries.items():
                port = free_port()
                truncate_wal(setup[1])
                proc, startup = start(binary, os.path.join(work, f"run-{name}"), port, setup[1],
                                      setup[2], setup[3])
                try:
                    # The warm-up outlasts the first pass, which counts the rows once.
                    run_wrk(port, os.path.join(HERE, "hits.lua"), 32, 5, tiles_file)
                    rps, p50, p99 = run_wrk(port, os.path.join(HERE, "hits.lua"), 32, args.seconds,
                                            tiles_file)
                finally:
                    stop(proc)
                results.setdefault((name, setup[0]), []).append(
                    (rps, p50, p99, startup, wal_mb(setup[1])))
    print(f"\n{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
          f"big layer {big_rows} rows, small layer {small_rows} rows; hits on {HOT_TILES} hot tiles, "
          f"32 conns, medians of {args.rounds} rounds of {args.seconds} s, wrk -t1 on the same cores\n")
    print("| build | layer | req/s | p50 ms | p99 ms | start-up to listening, s | largest WAL, MB |")
    print("|---|---|---|---|---|---|---|")
    for name in binaries:
        for setup in setups:
            runs = results[(name, setup[0])]
            med = [statistics.median(r[i] for r in runs) for i in range(4)]
            wal = max(r[4] for r in runs)
            print(f"| {name} | {setup[0]} | {med[0]:.0f} | {med[1]:.2f} | {med[2]:.2f} | {med[3]:.3f} "
                  f"| {wal:.1f} |")
    for name in binaries:
        med = {s[0]: [statistics.median(r[i] for r in results[(name, s[0])]) for i in range(3)]
               for s in setups}
        with_passes, without, small_layer = (med[s[0]] for s in setups)
        print(f"\n{name}: p99 with passes / without = {with_passes[2] / without[2]:.2f} (goal <= 1.2); "
              f"req/s big with passes / small = {with_passes[0] / small_layer[0]:.2f} (goal >= 0.9)")


if __name__ == "__main__":
    main()
