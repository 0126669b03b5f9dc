#!/usr/bin/env python3
"""Two loopback servers for the browser test, each on a free port: a fake tile
upstream answering every /{z}/{x}/{y}.png with a 256-px PNG (a colour per tile
with darker top and left edges, so a screenshot shows the grid; in greens and
browns for /NAME/{z}/{x}/{y}.png, a second layer that looks different), and a
static server for the pages and the libraries (ROOT). Prints "upstream PORT" and
"pages PORT", then serves until killed. Usage: serve.py ROOT"""
import functools
import http.server
import re
import struct
import sys
import threading
import zlib

TILE = re.compile(r"^(/[^/]+)?/(\d+)/(\d+)/(\d+)\.png$")


def png(width, height, rgb, edge=2):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    dark = bytes(v * 2 // 3 for v in rgb)
    row = b"\x00" + dark * edge + bytes(rgb) * (width - edge)
    top = b"\x00" + dark * width
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    pixels = top * edge + row * (height - edge)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels)) + chunk(b"IEND", b""))


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        match = TILE.match(self.path)
        if not match:
            self.send_error(404)
            return
        prefix = match.group(1)
        z, x, y = (int(v) for v in match.groups()[1:])
        shade = 90 + 60 * ((x + y) % 2)
        if prefix:
            rgb = (220 - shade // 2, 120 + 10 * z + shade // 3, shade // 2)
        else:
            rgb = (shade, 120 + 10 * z, 220 - shade // 2)
        body = png(256, 256, rgb)
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Pages(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".mjs": "text/javascript", ".js": "text/javascript"}

    def log_message(self, *args):
        pass


def main():
    root = sys.argv[1]
    servers = [("upstream", http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)),
               ("pages", http.server.ThreadingHTTPServer(
                   ("127.0.0.1", 0), functools.partial(Pages, directory=root)))]
    for name, server in servers:
        print(name, server.server_address[1], flush=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
