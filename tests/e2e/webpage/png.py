"""Reads a PNG as Chromium writes its screenshots (8-bit RGB or RGBA, not interlaced), with every
chunk's CRC checked, so that a screenshot can be judged by its pixels."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    """(width, height, rows): rows of bytes, channels per pixel as the image has them."""
    if not data.startswith(SIGNATURE):
        raise AssertionError("not a PNG: no signature")
    pos, ihdr, idat, ended = len(SIGNATURE), None, b"", False
    while pos < len(data):
        if pos + 8 > len(data):
            raise AssertionError("PNG chunk header cut short")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise AssertionError(f"PNG chunk {kind!r} cut short")
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise AssertionError(f"PNG chunk {kind!r} fails its CRC")
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            ended = True
            break
        pos += 12 + length
    if ihdr is None or not ended:
        raise AssertionError("PNG without IHDR or IEND")
    width, height, depth, color, _, _, interlace = ihdr
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise AssertionError(f"PNG of depth {depth}, colour type {color}, interlace {interlace}")
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise AssertionError("PNG image data of the wrong size")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                line[i] = (line[i] + _paeth(a, b, c)) & 0xFF
            elif f != 0:
                raise AssertionError(f"PNG row {y} has filter {f}")
        rows.append(bytes(line))
        prev = line
    return width, height, rows, channels


def colours(data, step=4):
    """(width, height, {colour: count}) over every step-th pixel of every step-th row."""
    width, height, rows, channels = decode(data)
    seen = {}
    for row in rows[::step]:
        for x in range(0, width * channels, channels * step):
            px = row[x:x + 3]
            seen[px] = seen.get(px, 0) + 1
    return width, height, seen


def check_not_blank(data, what, min_width, min_height, min_colours):
    """A real image: at least the size, several colours, no colour covering nearly all of it."""
    width, height, seen = colours(data)
    if width < min_width or height < min_height:
        raise AssertionError(f"{what}: {width}x{height}, smaller than {min_width}x{min_height}")
    total = sum(seen.values())
    top = max(seen.values())
    if len(seen) < min_colours or top > 0.995 * total:
        raise AssertionError(f"{what}: a blank image ({len(seen)} colours, the commonest on "
                             f"{100 * top / total:.1f}% of it)")
    return width, height
