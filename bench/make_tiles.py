#!/usr/bin/env python3
"""Writes a reproducible tile set: COUNT files DIR/{z}/{x}/{y}.png with sizes like
real 256-px PNG map tiles (log-normal, median about 12 KB, clamped to 1-60 KB) and
incompressible content. Prints nothing; the same arguments give the same files."""
import math
import os
import random
import sys

def main():
    out, count, zoom = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    side = int(math.ceil(math.sqrt(count)))
    assert side <= 2 ** zoom, "zoom level too small for the tile count"
    rng = random.Random(20261215)
    n = 0
    for x in range(side):
        os.makedirs(os.path.join(out, str(zoom), str(x)), exist_ok=True)
        for y in range(side):
            if n == count:
                return
            size = int(min(60_000, max(1_000, rng.lognormvariate(math.log(12_000), 0.6))))
            with open(os.path.join(out, str(zoom), str(x), f"{y}.png"), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + rng.randbytes(size - 8))
            n += 1

if __name__ == "__main__":
    main()
