#!/usr/bin/env python3
"""Draws the Zelvik icon (a white "Z" on a rounded teal square) at every size
the shell and its packages use, and writes the raw 32x32 RGBA pixels that the
shell compiles in as its default window icon. Run it again after changing the
drawing; the outputs are committed."""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def pixel(x, y, n):
    # Coordinates in the unit square, sampled 4x4 for smooth edges.
    cov_bg = 0
    cov_z = 0
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / n
            v = (y + (sy + 0.5) / 4) / n
            r = 0.18
            dx = max(r - u, 0, u - (1 - r))
            dy = max(r - v, 0, v - (1 - r))
            if dx * dx + dy * dy <= r * r:
                cov_bg += 1
                top = 0.22 <= v <= 0.34 and 0.25 <= u <= 0.75
                bottom = 0.66 <= v <= 0.78 and 0.25 <= u <= 0.75
                # Diagonal from the top bar's right end to the bottom bar's left end.
                t = (v - 0.34) / (0.66 - 0.34)
                cx = 0.75 - t * 0.5
                diag = 0.34 <= v <= 0.66 and abs(u - cx) <= 0.08
                if top or bottom or diag:
                    cov_z += 1
    if cov_bg == 0:
        return (0, 0, 0, 0)
    a = round(255 * cov_bg / 16)
    f = cov_z / cov_bg
    bg = (0x0f, 0x76, 0x6e)
    rgb = tuple(round(bg[i] * (1 - f) + 255 * f) for i in range(3))
    return rgb + (a,)


def rgba(n):
    return b"".join(bytes(pixel(x, y, n)) for y in range(n) for x in range(n))


def png(n):
    raw = rgba(n)
    rows = b"".join(b"\x00" + raw[y * n * 4:(y + 1) * n * 4] for y in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def icns():
    entries = b""
    for kind, n in ((b"ic07", 128), (b"ic08", 256)):
        data = png(n)
        entries += kind + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(entries) + 8) + entries


if __name__ == "__main__":
    (HERE / "32x32.rgba").write_bytes(rgba(32))
    (HERE / "32x32.png").write_bytes(png(32))
    (HERE / "48x48.png").write_bytes(png(48))
    (HERE / "64x64.png").write_bytes(png(64))
    (HERE / "128x128.png").write_bytes(png(128))
    (HERE / "128x128@2x.png").write_bytes(png(256))
    (HERE / "icon.png").write_bytes(png(256))
    (HERE / "icon.ico").write_bytes(ico([32, 16, 24, 48, 64, 256]))
    (HERE / "icon.icns").write_bytes(icns())
