#!/usr/bin/env python3
"""Stale tiles against a slow upstream, with refresh_stale_in_background off and
on: the latency of answers for stale tiles, and the upstream requests a burst of
concurrent requests for one stale tile makes.

    bench/stale_refresh.py [--binary build/release/quillmap] [--delay 1.5] [--burst 100]

The upstream answers every tile after --delay seconds. For each setting the
script caches --tiles tiles, makes them stale, asks for each once (the latency
of a stale answer), then makes one tile stale again and sends --burst requests
for it at once."""
import argparse
import http.server
import os
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time
import http.client

from bench import free_port, wait_listening, write_one_layer_config

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SlowUpstream(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, delay):
        self.delay, self.requests, self.lock = delay, {}, threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with self.server.lock:
            self.server.requests[self.path] = self.server.requests.get(self.path, 0) + 1
        time.sleep(self.server.delay)
        body = b"tile " + self.path.encode() + f" {time.time()}".encode()
        self.send_response(200)
        self.send_header("content-type", "image/png")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        start = time.monotonic()
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        return r.status, (time.monotonic() - start) * 1000
    finally:
        conn.close()


def make_stale(db_path):
    db = sqlite3.connect(db_path, timeout=10)
    db.execute("UPDATE tiles SET fetched_at = fetched_at - 200000")
    db.commit()
    db.close()


def run(binary, upstream, refresh, tiles, burst):
    work = tempfile.mkdtemp(prefix="quillmap-stale-")
    port = free_port()
    config = os.path.join(work, "config.toml")
    write_one_layer_config(config, port, f"{work}/cache", upstream.server_port,
                           "quillmap-stale-bench",
                           extra=f"refresh_stale_in_background = {str(refresh).lower()}")
    service = subprocess.Popen([binary, "--config", config],
                               env=dict(os.environ, QUILLMAP_LOG="off"), stdout=subprocess.DEVNULL)
    try:
        wait_listening(port)
        db_path = os.path.join(work, "cache", "base", "meta.db")
        for x in range(tiles):
            assert get(port, f"/tiles/base/12/{x}/7.png")[0] == 200
        make_stale(db_path)
        latencies = [get(port, f"/tiles/base/12/{x}/7.png")[1] for x in range(tiles)]
        time.sleep(upstream.delay + 1)  # the background refreshes end
        make_stale(db_path)
        path = "/12/0/7.png"
        before = upstream.requests.get(path, 0)
        threads = [threading.Thread(target=get, args=(port, "/tiles/base" + path))
                   for _ in range(burst)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(upstream.delay + 1)
        made = upstream.requests.get(path, 0) - before
        print(f"refresh_stale_in_background = {str(refresh).lower()}: stale answers "
              f"median {statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms "
              f"over {tiles} tiles; a burst of {burst} requests for one stale tile made "
              f"{made} upstream request(s)", flush=True)
    finally:
        service.terminate()
        service.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/quillmap"))
    parser.add_argument("--delay", type=float, default=1.5, help="seconds the upstream takes")
    parser.add_argument("--tiles", type=int, default=20)
    parser.add_argument("--burst", type=int, default=100)
    args = parser.parse_args()
    upstream = SlowUpstream(args.delay)
    for refresh in (False, True):
        run(args.binary, upstream, refresh, args.tiles, args.burst)


if __name__ == "__main__":
    main()
