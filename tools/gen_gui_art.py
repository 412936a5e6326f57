#!/usr/bin/env python3
"""Draws the window's pictures from code alone and writes them under gui/art/.

  kv_background.xpm  250 x 121, 7506 colours (one of them "None"), two characters per pixel
  kv_icon.xpm        48 x 48, 42 colours (one of them "None"), one character per pixel
  kv_logo.xpm        195 x 66, 28 colours, no transparent colour, one character per pixel
  kv_animation.mng   250 x 121, 1000 ticks per second, five frames of 150 ticks, each an
                     8-bit RGBA PNG, repeated without end through a TERM chunk

Usage: tools/gen_gui_art.py [output folder]   (default: gui/art next to this script's folder)
Nothing is read: every picture is computed here, so the output is the same on every run.
"""
import heapq
import math
import os
import struct
import sys
import zlib

W, H = 250, 121


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def smooth(e0, e1, x):
    t = clamp((x - e0) / (e1 - e0))
    return t * t * (3 - 2 * t)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def noise(x, y, seed):
    """Small deterministic hash noise in [-1, 1]."""
    n = (x * 374761393 + y * 668265263 + seed * 2246822519) & 0xFFFFFFFF
    n = ((n ^ (n >> 13)) * 1274126177) & 0xFFFFFFFF
    n ^= n >> 16
    return (n & 0xFFFF) / 32767.5 - 1.0


# Six loudspeakers of a 5.1 layout around the listener, as (x, y, radius) in the 250 x 121 frame.
SPEAKERS = [(40, 30, 9), (125, 20, 9), (210, 30, 9), (30, 96, 9), (220, 96, 9), (125, 100, 6)]
LISTENER = (125, 62)


def scene(x, y, phase):
    """The common picture: a deep blue panel, wave rings from the speakers, speaker cones.
    `phase` in [0, 1) moves the rings outwards; the picture repeats with period 1."""
    dx, dy = (x - W / 2) / (W / 2), (y - H / 2) / (H / 2)
    r = math.sqrt(dx * dx * 0.8 + dy * dy)
    col = mix((0.10, 0.22, 0.50), (0.01, 0.02, 0.10), smooth(0.0, 1.25, r))
    # rings travelling out of the listener's position
    lx, ly = x - LISTENER[0], y - LISTENER[1]
    dist = math.sqrt(lx * lx + ly * ly)
    ring = 0.5 + 0.5 * math.cos(2 * math.pi * (dist / 22.0 - phase))
    col = mix(col, (0.20, 0.55, 0.85), 0.35 * ring ** 6 * smooth(120, 20, dist))
    for i, (sx, sy, sr) in enumerate(SPEAKERS):
        ex, ey = x - sx, y - sy
        d = math.sqrt(ex * ex + ey * ey)
        wave = 0.5 + 0.5 * math.cos(2 * math.pi * (d / 11.0 - phase - i / 6.0))
        col = mix(col, (0.35, 0.75, 1.0), 0.45 * wave ** 8 * smooth(55, sr, d) * smooth(sr, sr + 2, d))
        body = smooth(sr + 0.8, sr - 0.8, d)
        cone = mix((0.75, 0.85, 0.95), (0.15, 0.25, 0.45), smooth(0, sr, d))
        col = mix(col, cone, body)
    return col


# ---------------------------------------------------------------------------------------------------
# Colour reduction to an exact number of colours: median cut, then every box's mean colour made unique
# by moving it to the nearest unused 8-bit colour.

def median_cut(pixels, count):
    """pixels: list of (r, g, b) 8-bit tuples. Returns (palette, index per pixel) with exactly `count`
    distinct palette colours (needs at least `count` distinct input colours)."""
    distinct = len(set(pixels))
    if distinct < count:
        raise SystemExit("picture has %d colours, %d needed" % (distinct, count))

    def spread(box):
        best = (-1, 0)
        for c in range(3):
            vals = [pixels[i][c] for i in box]
            rng = max(vals) - min(vals)
            if rng > best[0]:
                best = (rng, c)
        return best

    heap = []
    order = 0
    everything = list(range(len(pixels)))
    rng, ch = spread(everything)
    heapq.heappush(heap, (-rng, -len(everything), order, everything, ch))
    boxes = []
    while len(heap) + len(boxes) < count:
        rng, _, _, box, ch = heapq.heappop(heap)
        if rng == 0:
            boxes.append(box)
            continue
        box.sort(key=lambda i: pixels[i][ch])
        mid = len(box) // 2
        # move the cut to a place where the value changes, nearest to the middle
        lo, hi = mid, mid
        while True:
            if 0 < lo < len(box) and pixels[box[lo - 1]][ch] != pixels[box[lo]][ch]:
                mid = lo
                break
            if 0 < hi < len(box) and pixels[box[hi - 1]][ch] != pixels[box[hi]][ch]:
                mid = hi
                break
            lo -= 1
            hi += 1
        for part in (box[:mid], box[mid:]):
            r2, c2 = spread(part)
            order += 1
            heapq.heappush(heap, (-r2, -len(part), order, part, c2))
    boxes.extend(item[3] for item in heap)
    used = set()
    palette = []
    index = [0] * len(pixels)
    for b, box in enumerate(boxes):
        mean = tuple(int(round(sum(pixels[i][c] for i in box) / len(box))) for c in range(3))
        palette.append(nearest_free(mean, used))
        used.add(palette[-1])
        for i in box:
            index[i] = b
    return palette, index


def nearest_free(c, used):
    if c not in used:
        return c
    for radius in range(1, 64):
        best = None
        for dr in range(-radius, radius + 1):
            for dg in range(-radius, radius + 1):
                for db in range(-radius, radius + 1):
                    if max(abs(dr), abs(dg), abs(db)) != radius:
                        continue
                    cand = (c[0] + dr, c[1] + dg, c[2] + db)
                    if min(cand) < 0 or max(cand) > 255 or cand in used:
                        continue
                    d = dr * dr + dg * dg + db * db
                    if best is None or d < best[0]:
                        best = (d, cand)
        if best:
            return best[1]
    raise SystemExit("no free colour near %r" % (c,))


def to8(col, x, y, seed, amount):
    return tuple(int(clamp(col[i] + amount * noise(x, y, seed + i)) * 255 + 0.5) for i in range(3))


def xpm_codes(count, width):
    # no '"' or backslash (C string syntax), no "?" (it could start a trigraph)
    alphabet = [chr(c) for c in range(32, 127) if chr(c) not in '"\\?']
    codes = []
    if width == 1:
        codes = alphabet[:count]
    else:
        for a in alphabet:
            for b in alphabet:
                codes.append(a + b)
                if len(codes) == count:
                    break
            if len(codes) == count:
                break
    if len(codes) < count:
        raise SystemExit("too many colours for %d characters per pixel" % width)
    return codes


def write_xpm(path, name, w, h, rows, palette, transparent, width):
    """rows: h lists of palette indices, or -1 for the transparent colour."""
    n = len(palette) + (1 if transparent else 0)
    codes = xpm_codes(n, width)
    out = ["/* XPM */",
           "/* Generated by tools/gen_gui_art.py (drawn in code, no input data). */",
           "static const char* const %s[] = {" % name,
           '"%d %d %d %d",' % (w, h, n, width)]
    shift = 0
    if transparent:
        out.append('"%s c None",' % codes[0])
        shift = 1
    for i, (r, g, b) in enumerate(palette):
        out.append('"%s c #%02x%02x%02x",' % (codes[i + shift], r, g, b))
    for y, row in enumerate(rows):
        line = "".join(codes[0] if v < 0 else codes[v + shift] for v in row)
        out.append('"%s"%s' % (line, "," if y + 1 < h else ""))
    out.append("};")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def reduce_picture(w, h, colour_at, opaque_at, count):
    pixels, where = [], []
    for y in range(h):
        for x in range(w):
            if opaque_at(x, y):
                pixels.append(colour_at(x, y))
                where.append((x, y))
    palette, index = median_cut(pixels, count)
    rows = [[-1] * w for _ in range(h)]
    for (x, y), i in zip(where, index):
        rows[y][x] = i
    return palette, rows


def rounded(w, h, radius):
    def inside(x, y):
        cx = min(max(x + 0.5, radius), w - radius)
        cy = min(max(y + 0.5, radius), h - radius)
        return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius * radius
    return inside


# ---------------------------------------------------------------------------------------------------
# A 5 x 7 pixel font for the logo's letters.
FONT = {
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    " ": ["00000"] * 7,
}


def text_mask(text, scale, ox, oy):
    """Returns coverage(x, y) in [0, 1] for `text` drawn at (ox, oy) with square cells of `scale`."""
    cells = set()
    for n, ch in enumerate(text):
        for row, bits in enumerate(FONT[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    cells.add((n * 6 + col, row))

    def cover(x, y):
        total = 0.0
        for sy in (0.25, 0.75):
            for sx in (0.25, 0.75):
                cx = math.floor((x + sx - ox) / scale)
                cy = math.floor((y + sy - oy) / scale)
                if (cx, cy) in cells:
                    total += 0.25
        return total
    return cover


def background(folder):
    def colour(x, y):
        return to8(scene(x, y, 0.0), x, y, 11, 0.012)
    palette, rows = reduce_picture(W, H, colour, rounded(W, H, 6), 7505)
    write_xpm(os.path.join(folder, "kv_background.xpm"), "kv_background_xpm", W, H, rows, palette, True, 2)


def icon(folder):
    def colour(x, y):
        dx, dy = x + 0.5 - 24, y + 0.5 - 24
        d = math.sqrt(dx * dx + dy * dy)
        col = mix((0.30, 0.65, 1.0), (0.02, 0.06, 0.25), smooth(0, 23, d))
        ring = 0.5 + 0.5 * math.cos(d / 3.2 * 2 * math.pi)
        col = mix(col, (0.6, 0.9, 1.0), 0.5 * ring ** 4 * smooth(23, 8, d))
        col = mix(col, (0.95, 0.97, 1.0), smooth(6.5, 5.0, d))
        return to8(col, x, y, 5, 0.01)

    def opaque(x, y):
        dx, dy = x + 0.5 - 24, y + 0.5 - 24
        return dx * dx + dy * dy <= 23.5 * 23.5
    palette, rows = reduce_picture(48, 48, colour, opaque, 41)
    write_xpm(os.path.join(folder, "kv_icon.xpm"), "kv_icon_xpm", 48, 48, rows, palette, True, 1)


def logo(folder):
    lw, lh = 195, 66
    title = text_mask("KV CONVERTER", 2.5, 8, 10)
    sub = text_mask("MP3 KV", 1.5, 74, 40)

    def colour(x, y):
        t = y / (lh - 1)
        col = mix((0.05, 0.12, 0.38), (0.01, 0.02, 0.08), t)
        col = mix(col, (0.15, 0.45, 0.80), 0.4 * smooth(60, 0, abs(x - lw / 2)) * smooth(0.7, 0.2, t))
        col = mix(col, (0.95, 0.97, 1.0), title(x, y))
        col = mix(col, (0.55, 0.80, 1.0), sub(x, y))
        return to8(col, x, y, 7, 0.01)
    palette, rows = reduce_picture(lw, lh, colour, lambda x, y: True, 28)
    write_xpm(os.path.join(folder, "kv_logo.xpm"), "kv_logo_xpm", lw, lh, rows, palette, False, 1)


# ---------------------------------------------------------------------------------------------------
# PNG and MNG writing.

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_rgba(w, h, rgba_rows):
    raw = bytearray()
    for row in rgba_rows:
        raw.append(0)
        raw.extend(row)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def animation(folder, frames=5, delay=150):
    out = bytearray(b"\x8aMNG\r\n\x1a\n")
    # MHDR: frame size, 1000 ticks per second, layer and frame counts, play time, simplicity profile
    out += chunk(b"MHDR", struct.pack(">7I", W, H, 1000, frames + 1, frames, frames * delay, 0))
    # TERM: on reaching MEND repeat the sequence (action 3), show the last frame afterwards (0),
    # no extra delay, 0x7FFFFFFF iterations, which decoders read as "without end". A LOOP chunk
    # would show the same endless loop, but Qt's MNG reader reports an error when a movie that loops
    # through LOOP is stopped and started again (the window restarts it after each pause).
    out += chunk(b"TERM", struct.pack(">BBII", 3, 0, 0, 0x7FFFFFFF))
    for f in range(frames):
        phase = f / frames
        rows = []
        for y in range(H):
            row = bytearray()
            for x in range(W):
                row.extend(to8(scene(x, y, phase), x, y, 23 + f, 0.0))
                row.append(255)
            rows.append(row)
        # FRAM: framing mode 1, no name, change the inter-frame delay (2: this and later frames)
        out += chunk(b"FRAM", struct.pack(">BBBBBBI", 1, 0, 2, 0, 0, 0, delay))
        png = png_rgba(W, H, rows)
        out += png[8:]  # the PNG's chunks, without its signature, form the frame's embedded image
    out += chunk(b"MEND", b"")
    with open(os.path.join(folder, "kv_animation.mng"), "wb") as f:
        f.write(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "gui", "art")
    os.makedirs(folder, exist_ok=True)
    background(folder)
    icon(folder)
    logo(folder)
    animation(folder)


if __name__ == "__main__":
    main()
