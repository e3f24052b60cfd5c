#!/usr/bin/env python3
"""Draws the program logo (512x512 PNG), the company logo (237x138 PNG), the application
icon (ICO with 16, 24, 32, 48, 64, 128 and 256 pixel pictures, 32 bits) and the placeholder
banner strip of the official order document (2170x232 PNG, no alpha).
Standard library only; the output is deterministic."""
import struct, zlib, os, math

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "img")

def png(w, h, pixel, alpha=True):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y))
    def chunk(t, d):
        c = struct.pack(">I", len(d)) + t + d
        return c + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))

NAVY, BLUE, GOLD, WHITE = (14, 43, 84), (30, 96, 170), (232, 176, 48), (255, 255, 255)

def mark(size):
    """A rounded navy square with a gold ring and a 'Q' tail: the QUIRSOLA mark."""
    r_corner = size * 0.18
    cx = cy = size / 2
    def px(x, y):
        fx, fy = x + 0.5, y + 0.5
        # rounded square mask
        dx = max(abs(fx - cx) - (size / 2 - r_corner), 0)
        dy = max(abs(fy - cy) - (size / 2 - r_corner), 0)
        if dx * dx + dy * dy > r_corner * r_corner:
            return (0, 0, 0, 0)
        d = math.hypot(fx - cx, fy - cy)
        ring_out, ring_in = size * 0.34, size * 0.24
        if ring_in <= d <= ring_out:
            return GOLD + (255,)
        # tail of the Q
        t = (fx - cx) - (fy - cy)
        if abs(t) < size * 0.06 and fx > cx + size * 0.08 and fy > cy + size * 0.08 and fx < cx + size * 0.40 and fy < cy + size * 0.40:
            return GOLD + (255,)
        mix = fy / size
        return tuple(int(NAVY[i] * (1 - mix) + BLUE[i] * mix) for i in range(3)) + (255,)
    return px

def company(w, h):
    def px(x, y):
        if y < 8 or y >= h - 8:
            return NAVY + (255,)
        if 20 <= x < 118 and 24 <= y < h - 24:
            # stylised D made of a bar and a half disc
            if x < 44:
                return GOLD + (255,)
            d = math.hypot(x - 44, y - h / 2)
            if 30 <= d <= (h / 2 - 24):
                return NAVY + (255,)
        if 130 <= x < 222 and (40 <= y < 52 or 64 <= y < 76 or 88 <= y < 100):
            return BLUE + (255,)
        return WHITE + (255,)
    return px

def banner(w, h):
    """Gold edges on navy with a row of seven tiles, white and blue in turn."""
    cell = w // 7
    def px(x, y):
        if y < 10 or y >= h - 10:
            return GOLD
        k, off = divmod(x, cell)
        if 90 <= y < 142 and 31 <= off < 280:
            return WHITE if k % 2 == 0 else BLUE
        return NAVY
    return px

def ico(sizes):
    images = []
    for s in sizes:
        images.append(png(s, s, mark(s)))
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    for s, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(images)

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "erp-logo.png"), "wb") as f:
        f.write(png(512, 512, mark(512)))
    with open(os.path.join(OUT, "company-logo.png"), "wb") as f:
        f.write(png(237, 138, company(237, 138)))
    with open(os.path.join(OUT, "quirsola.ico"), "wb") as f:
        f.write(ico([16, 24, 32, 48, 64, 128, 256]))
    with open(os.path.join(OUT, "order-banner.png"), "wb") as f:
        f.write(png(2170, 232, banner(2170, 232), alpha=False))
