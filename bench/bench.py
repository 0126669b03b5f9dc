#!/usr/bin/env python3
"""Side-by-side benchmark on loopback: quillmap against nginx proxy_cache, both in
front of one nginx serving a generated tile set. Prints a Markdown table.

Run through bench/run.sh, which installs nginx and wrk and builds quillmap."""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TILE_COUNT = 10_000
ZOOM = 7

UPSTREAM_CONF = """
worker_processes 1;
user root;
error_log {work}/upstream-error.log warn;
pid {work}/upstream.pid;
events {{ worker_connections 4096; }}
http {{
  log_format requests '$http_user_agent $uri';
  access_log {access_log};
  sendfile on;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    root {tiles};
  }}
}}
"""

# nginx configured as an operator would configure a tile cache.
PEER_CONF = """
worker_processes auto;
worker_rlimit_nofile 65536;
user root;
error_log {work}/peer-error.log warn;
pid {work}/peer.pid;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  proxy_cache_path {work}/nginx-cache levels=1:2 keys_zone=tiles:64m max_size=10g inactive=30d use_temp_path=off;
  upstream tile_upstream {{
    server 127.0.0.1:{upstream_port};
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{port};
    location ~ ^/tiles/base/(\\d+)/(\\d+)/(\\d+)\\.png$ {{
      proxy_pass http://tile_upstream/$1/$2/$3.png;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache tiles;
      proxy_cache_valid 200 7d;
      proxy_cache_use_stale error timeout;
      add_header cache-control "public, max-age=86400";
    }}
  }}
}}
"""

# The configuration must hold a [seed] table; only the seeder reads it.
NO_SEED = """[seed]
min_zoom = 0
max_zoom = 0
min_lat = 0
max_lat = 0
min_lon = 0
max_lon = 0
parallelism = 1
delay_ms = 0
"""

QUILLMAP_CONF = """
bind_addr = "127.0.0.1:{port}"
cache_dir = "{work}/quillmap-cache"
max_cache_size_gb = 10
tile_ttl_days = 7
user_agent = "{user_agent}"
eviction_interval_secs = 3600
[layers.base]
upstream_url = "http://127.0.0.1:{upstream_port}/{{z}}/{{x}}/{{y}}.png"
""" + NO_SEED


def write_one_layer_config(path, port, cache_dir, upstream_port, user_agent, ttl_days=1,
                           max_gb=10, extra=""):
    """A configuration of one layer "base" in front of 127.0.0.1:upstream_port,
    with `extra` lines at the top level."""
    with open(path, "w") as f:
        f.write(f"""bind_addr = "127.0.0.1:{port}"
cache_dir = "{cache_dir}"
max_cache_size_gb = {max_gb}
tile_ttl_days = {ttl_days}
user_agent = "{user_agent}"
eviction_interval_secs = 3600
{extra}
[layers.base]
upstream_url = "http://127.0.0.1:{upstream_port}/{{z}}/{{x}}/{{y}}.png"
""" + NO_SEED)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on port {port}")


def process_tree(pid):
    pids = [pid]
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        children = []
    for child in children:
        pids += process_tree(int(child))
    return pids


def peak_rss_mb(pid):
    total = 0
    for p in process_tree(pid):
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmHWM:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]


def run_wrk(port, script, connections, seconds, tiles_file):
    env = dict(os.environ, TILES_FILE=tiles_file)
    out = subprocess.run(
        ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", "-s", script,
         f"http://127.0.0.1:{port}"],
        env=env, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit(f"wrk saw {errors.group(1)} failed responses on port {port}:\n{out}")
    return rps, p50, p99


def run_cold_pass(port, tiles_file, count):
    """Requests every tile once over 32 connections; returns tiles per second. Dirty
    pages (the generated tiles, a build just before) go to the disk first, so that
    no contender's pass pays for writing back what came before it."""
    os.sync()
    env = dict(os.environ, TILES_FILE=tiles_file)
    start = time.monotonic()
    subprocess.run(["wrk", "-t1", "-c32", "-d600s", "-s", os.path.join(HERE, "cold.lua"),
                    f"http://127.0.0.1:{port}"], env=env, capture_output=True, check=True)
    return count / (time.monotonic() - start)


def load_average():
    return open("/proc/loadavg").read().split()[0]


def scrape_hits(config_text):
    """The hit counter of the metrics listener the configuration lines set up, if any."""
    found = re.search(r'metrics_bind_addr\s*=\s*"([^"]+)"', config_text)
    if not found:
        return None
    with urllib.request.urlopen(f"http://{found.group(1)}/metrics", timeout=10) as answer:
        text = answer.read().decode()
    return sum(int(float(m.group(1))) for m in
               re.finditer(r'^quillmap_tile_requests_total\{[^}]*outcome="hit"\} (\S+)$', text, re.M))


SCENARIOS = (("uniform", "hits.lua"), ("skewed", "skewed.lua"))


def make_tile_set(work, count, zoom):
    """A fresh work directory with count generated tiles at zoom under work/tiles and
    their request paths in work/tiles.txt (for TILES_FILE); returns both and the paths."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tiles = os.path.join(work, "tiles")
    subprocess.run([sys.executable, os.path.join(HERE, "make_tiles.py"), tiles, str(count), str(zoom)],
                   check=True)
    paths = sorted(f"/tiles/base/{zoom}/{x}/{y}"
                   for x in os.listdir(os.path.join(tiles, str(zoom)))
                   for y in os.listdir(os.path.join(tiles, str(zoom), x)))
    tiles_file = os.path.join(work, "tiles.txt")
    with open(tiles_file, "w") as f:
        f.write("\n".join(paths) + "\n")
    return tiles, tiles_file, paths


def variant_binaries(quillmap, variants):
    """{"quillmap": quillmap} plus every NAME=BINARY of --variant (no BINARY: quillmap)."""
    binaries = {"quillmap": quillmap}
    for variant in variants:
        name, _, binary = variant.partition("=")
        binaries[name] = binary or quillmap
    return binaries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--quillmap", default=os.path.join(ROOT, "build/release/quillmap"))
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=BINARY",
                        help="another quillmap build measured side by side (repeatable); "
                             "an empty BINARY is the --quillmap build")
    parser.add_argument("--variant-config", action="append", default=[], metavar="NAME=TOML",
                        help="top-level configuration lines for that quillmap (repeatable); "
                             "{free_port} becomes a free loopback port")
    args = parser.parse_args()

    work = os.path.join(ROOT, "build/bench")
    tiles, tiles_file, paths = make_tile_set(work, TILE_COUNT, ZOOM)
    binaries = variant_binaries(args.quillmap, args.variant)
    extra_config = {}
    for entry in args.variant_config:
        name, _, text = entry.partition("=")
        if name not in binaries:
            sys.exit(f"--variant-config names {name!r}, which is not a contender")
        while "{free_port}" in text:
            text = text.replace("{free_port}", str(free_port()), 1)
        extra_config[name] = extra_config.get(name, "") + text.strip() + "\n"
    contenders = list(binaries) + ["nginx"]
    ports = {name: free_port() for name in ["upstream"] + contenders}
    conf = {"tiles": tiles, "upstream_port": ports["upstream"], "access_log": "off"}
    servers = {}
    for name, template in (("upstream", UPSTREAM_CONF), ("nginx", PEER_CONF)):
        path = os.path.join(work, f"{name}.conf")
        with open(path, "w") as f:
            f.write(template.format(port=ports[name], work=work, **conf))
        servers[name] = subprocess.Popen(["nginx", "-p", work, "-c", path, "-g", "daemon off;"])
    env = dict(os.environ, NO_COLOR="1", QUILLMAP_LOG="quillmap=warn")
    for name, binary in binaries.items():
        home = os.path.join(work, name)
        os.makedirs(home)
        with open(os.path.join(home, "quillmap.toml"), "w") as f:
            f.write(extra_config.get(name, "") +
                    QUILLMAP_CONF.format(port=ports[name], work=home, user_agent="quillmap-bench",
                                         **conf))
        servers[name] = subprocess.Popen([binary, "-c", "quillmap.toml"], cwd=home, env=env,
                                         stdout=subprocess.DEVNULL)
    try:
        for port in ports.values():
            wait_listening(port)
        # The upstream serves every tile once first, so that the first
        # contender's cold pass does not pay for warming it.
        upstream_tiles = os.path.join(work, "upstream-tiles.txt")
        with open(upstream_tiles, "w") as f:
            f.write("".join(p.replace("/tiles/base", "", 1) + "\n" for p in paths))
        run_cold_pass(ports["upstream"], upstream_tiles, len(paths))
        cold = {}
        for name in contenders:
            load = load_average()
            cold[name] = (run_cold_pass(ports[name], tiles_file, len(paths)), load)
        runs = [(shape, script, c) for shape, script in SCENARIOS for c in (32, 256)]
        hits = {(name, run): [] for name in contenders for run in runs}
        loads = []
        for _ in range(args.rounds):
            for run in runs:
                for name in contenders:
                    loads.append(load_average())
                    hits[(name, run)].append(
                        run_wrk(ports[name], os.path.join(HERE, run[1]), run[2], args.seconds, tiles_file))
        rss = {name: peak_rss_mb(servers[name].pid) for name in contenders}
        scraped = {name: scrape_hits(text) for name, text in extra_config.items()}
    finally:
        for proc in servers.values():
            proc.send_signal(signal.SIGTERM if proc.args[0] == "nginx" else signal.SIGKILL)
            proc.wait()

    variants = contenders[1:-1]
    print(f"\n{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
          f"{TILE_COUNT} tiles, {args.rounds} rounds of {args.seconds} s, wrk -t1 on the same cores\n")
    print("| scenario | quillmap | nginx proxy_cache | ratio |" + "".join(f" {v} |" for v in variants))
    print("|---|---|---|---|" + "---|" * len(variants))
    row = f"| cold pass, tiles/s (32 conns) | {cold['quillmap'][0]:.0f} | {cold['nginx'][0]:.0f} | " \
          f"{cold['quillmap'][0] / cold['nginx'][0]:.2f} |"
    print(row + "".join(f" {cold[v][0]:.0f} |" for v in variants))
    for run in runs:
        med = {name: tuple(statistics.median(r[i] for r in hits[(name, run)]) for i in range(3))
               for name in contenders}
        q, n = med["quillmap"], med["nginx"]
        label = f"{run[0]} hits"
        print(f"| {label}, req/s ({run[2]} conns) | {q[0]:.0f} | {n[0]:.0f} | {q[0] / n[0]:.2f} |" +
              "".join(f" {med[v][0]:.0f} |" for v in variants))
        print(f"| {label}, p50 / p99 ms ({run[2]} conns) | {q[1]:.2f} / {q[2]:.2f} | "
              f"{n[1]:.2f} / {n[2]:.2f} | |" + "".join(f" {med[v][1]:.2f} / {med[v][2]:.2f} |" for v in variants))
    print(f"| peak RSS, MiB | {rss['quillmap']:.1f} | {rss['nginx']:.1f} | |" +
          "".join(f" {rss[v]:.1f} |" for v in variants))
    for name, hits_counted in scraped.items():
        if hits_counted is not None:
            print(f"\n{name}: /metrics counted {hits_counted} cache hits")
    print(f"\nload average before the runs: cold {' '.join(cold[n][1] for n in contenders)}, "
          f"hits {' '.join(loads)}")


if __name__ == "__main__":
    main()
