#!/usr/bin/python3
"""Writes the picture fixtures of the image tests (run from this folder).

Each file covers one decoder path the program's own encoder never produces.
"""
import struct
import zlib

from PIL import Image


def palette_with_transparency():
    # 4x2, palette of three colours, index 2 fully transparent.
    im = Image.new("P", (4, 2))
    im.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255])
    im.putdata([0, 1, 2, 0, 1, 2, 0, 1])
    im.save("palette_trns.png", transparency=2)


def grey16():
    # 3x1 16-bit grey: 0, 0x8080, 0xffff.
    im = Image.new("I;16", (3, 1))
    im.putdata([0, 0x8080, 0xFFFF])
    im.save("grey16.png")


def interlaced():
    # 9x9 RGB, Adam7 interlaced; pixel (x, y) = (x * 20, y * 20, 100).
    # Pillow writes no interlaced files, so build the passes by hand.
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    data = b""
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, 9, dx))
        ys = list(range(y0, 9, dy))
        if not xs or not ys:
            continue
        for y in ys:
            data += b"\x00" + bytes(v for x in xs for v in (x * 20, y * 20, 100))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 9, 9, 8, 2, 0, 0, 1))
    png += chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b"")
    with open("interlaced.png", "wb") as f:
        f.write(png)


def huge_header():
    # Claims 40000 x 1 pixels: over the side limit, refused before decoding.
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 40000, 1, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"\x00" * (1 + 40000 * 4))) + chunk(b"IEND", b"")
    with open("huge_header.png", "wb") as f:
        f.write(png)


def jpeg():
    # 16x16: left half pure red, right half pure blue (quality 95).
    im = Image.new("RGB", (16, 16))
    im.putdata([(255, 0, 0) if x < 8 else (0, 0, 255) for y in range(16) for x in range(16)])
    im.save("halves.jpg", quality=95, subsampling=0)


palette_with_transparency()
grey16()
interlaced()
huge_header()
jpeg()
