#!/usr/bin/env python3
"""A tile upstream on 127.0.0.1 for the GIS check and the package figures.

  upstream.py picture   real 256-px RGBA PNGs, each tile drawn from its z/x/y
  upstream.py sized     a PNG signature then incompressible bytes, sized like
                        real map tiles (median about 12 KB), fast to make

Serves GET /{z}/{x}/{y}.png on a free port, prints "port N" once listening,
counts requests (GET /count answers the number) and runs until killed."""
import http.server
import math
import random
import struct
import sys
import threading
import zlib

requests = 0
lock = threading.Lock()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def picture(z, x, y):
    # Colour bands that differ from tile to tile and from pixel to pixel, with a
    # tile-sized frame, so that a shifted or misplaced tile shows.
    base = (z * 37 + x * 11 + y * 7) % 256
    rows = []
    for j in range(256):
        row = bytearray(b"\x00")
        for i in range(256):
            edge = i < 2 or j < 2
            row += bytes((0 if edge else (base + i) % 256, (x * 5 + j) % 256,
                          (y * 3 + i + j) % 256, 255))
        rows.append(bytes(row))
    header = struct.pack(">IIBBBBB", 256, 256, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def sized(z, x, y):
    rng = random.Random(z * 1_000_003 + x * 524_287 + y)
    size = int(min(60_000, max(1_000, rng.lognormvariate(math.log(12_000), 0.6))))
    return b"\x89PNG\r\n\x1a\n" + rng.randbytes(size - 8)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    make = picture

    def do_GET(self):
        global requests
        if self.path == "/count":
            with lock:
                body = str(requests).encode()
            return self.answer(200, body, "text/plain")
        with lock:
            requests += 1
        parts = self.path.removesuffix(".png").strip("/").split("/")
        try:
            z, x, y = (int(p) for p in parts)
        except ValueError:
            return self.answer(404, b"", "text/plain")
        self.answer(200, Handler.make(z, x, y), "image/png")

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    Handler.make = staticmethod({"picture": picture, "sized": sized}[sys.argv[1]])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
