#!/usr/bin/env python3
"""Bytes quillmap sends when a page of tiles is reloaded, with conditional_requests
off and on: the figure behind the key.

    bench/reload_bytes.py [--binary build/release/quillmap] [--tiles 50]

For each setting the script starts quillmap in front of a static upstream of
--tiles tiles with the sizes of real map tiles (make_tiles.py), loads every tile
once over one kept connection, as a browser does, and keeps the ETag and
Last-Modified each answer carried; then it reloads the page: every tile again,
with If-None-Match and If-Modified-Since from what it kept, as a browser
revalidating its cache does. It counts the bytes quillmap wrote to the
connection for each pass (status lines, headers and bodies), read off the
socket."""
import argparse
import functools
import http.server
import os
import socket
import subprocess
import tempfile
import threading
import time

from bench import free_port, make_tile_set, wait_listening, write_one_layer_config

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZOOM = 6


class Quiet(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def exchange(sock, buffer, target, headers):
    """Sends one GET, reads its whole answer; returns (status, headers, bytes read)."""
    lines = [f"GET {target} HTTP/1.1", "Host: 127.0.0.1"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    while b"\r\n\r\n" not in buffer:
        buffer += sock.recv(65536)
    head, _, rest = bytes(buffer).partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.decode().partition(":")
        fields[name.strip().lower()] = value.strip()
    length = 0 if status in (204, 304) else int(fields.get("content-length", "0"))
    while len(rest) < length:
        rest += sock.recv(65536)
    buffer[:] = rest[length:]
    return status, fields, len(head) + 4 + length


def run(binary, upstream_port, targets, conditional):
    work = tempfile.mkdtemp(prefix="quillmap-reload-")
    port = free_port()
    config = os.path.join(work, "config.toml")
    write_one_layer_config(config, port, f"{work}/cache", upstream_port, "quillmap-reload-bench",
                           extra=f"conditional_requests = {str(conditional).lower()}")
    proc = subprocess.Popen([binary, "-c", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        kept = {}
        totals = []
        for reload in (False, True):
            time.sleep(1.1)  # a reload comes later than the second the tiles were stored in
            with socket.create_connection(("127.0.0.1", port)) as sock:
                buffer = bytearray()
                total, statuses = 0, {}
                for target in targets:
                    headers = {}
                    if reload and "etag" in kept.get(target, {}):
                        headers["If-None-Match"] = kept[target]["etag"]
                    if reload and "last-modified" in kept.get(target, {}):
                        headers["If-Modified-Since"] = kept[target]["last-modified"]
                    status, fields, n = exchange(sock, buffer, target, headers)
                    if status == 200:
                        kept[target] = fields
                    total += n
                    statuses[status] = statuses.get(status, 0) + 1
            totals.append((total, statuses))
        return totals
    finally:
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/quillmap"))
    parser.add_argument("--tiles", type=int, default=50)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quillmap-reload-")
    tiles, _, targets = make_tile_set(work, args.tiles, ZOOM)
    upstream = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=tiles))
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    sizes = sum(os.path.getsize(os.path.join(tiles, path.removeprefix("/tiles/base/")))
                for path in targets)
    print(f"{len(targets)} tiles, {sizes} bytes of tiles")
    for conditional in (False, True):
        (first, first_statuses), (reload, reload_statuses) = run(
            args.binary, upstream.server_port, targets, conditional)
        print(f"conditional_requests = {str(conditional).lower():5}: first load {first} bytes "
              f"{first_statuses}, reload {reload} bytes {reload_statuses}")
    upstream.shutdown()


if __name__ == "__main__":
    main()
