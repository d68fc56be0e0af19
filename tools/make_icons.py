#!/usr/bin/env python3
"""Draws the three tray icons (FileIcon, Suspend, Sending) as 32x32 PNG files into resources/icons."""
import os
import struct
import sys
import zlib

S = 32


def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", S, S, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def envelope(body, badge=None):
    px = [[(0, 0, 0, 0)] * S for _ in range(S)]
    top, bottom, left, right = 7, 25, 2, 29
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            edge = y in (top, bottom) or x in (left, right)
            px[y][x] = (40, 40, 60, 255) if edge else body + (255,)
    # the flap: two lines from the top corners to the middle
    for x in range(left, right + 1):
        y = top + (x - left) * 9 // 14 if x <= 15 else top + (right - x) * 9 // 14
        if top <= y <= bottom:
            px[y][x] = (40, 40, 60, 255)
    if badge:
        badge(px)
    return px


def pause(px):
    for y in range(14, 31):
        for x in list(range(19, 23)) + list(range(26, 30)):
            px[y][x] = (200, 30, 30, 255)


def arrow(px):
    for y in range(16, 30):
        for x in range(16, 31):
            dx, dy = x - 16, abs(y - 23)
            if (dx < 8 and dy <= 2) or (dx >= 8 and dy <= 14 - dx):
                px[y][x] = (20, 150, 40, 255)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, "FileIcon.png"), envelope((250, 235, 160)))
    png(os.path.join(out, "Suspend.png"), envelope((200, 200, 200), pause))
    png(os.path.join(out, "Sending.png"), envelope((250, 235, 160), arrow))


if __name__ == "__main__":
    main()
