"""A local picture shown as braille in a real terminal, row for row as the
renderer's algorithm gives it (recomputed here independently)."""

import os
import struct
import tempfile
import unittest
import zlib

from tmuxdriver import Session


def write_png(path, width, height, pixel):
    rows = b""
    for y in range(height):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def braille_rows(width, height, pixel, dots):
    new_h = int(height / width * dots)
    xr, yr = width / dots, height / new_h
    grey = []
    for i in range(new_h):
        row = []
        for j in range(dots):
            r, g, b = pixel(int(j * xr), int(i * yr))
            row.append(int((0.92126 * r + 0.97152 * g + 0.90722 * b) / 3))
        grey.append(row)
    for y in range(new_h):
        for x in range(dots):
            v = grey[y][x]
            grey[y][x] = 1 if v > 128 else 0
            err = v - 255 if v > 128 else v
            for dy, dx, wgt in ((0, 1, 0.4375), (1, 1, 0.0625), (1, 0, 0.3125), (1, -1, 0.1875)):
                yy, xx = y + dy, x + dx
                if yy >= new_h or xx < 0 or xx >= dots:
                    continue
                n = int(err * wgt + grey[yy][xx])
                grey[yy][xx] = min(max(n, 0), 255)
    lines = []
    start = 0
    while start < new_h - 3:
        line = ""
        col = 0
        while col < dots - 1:
            cells = [grey[start + r][col + c] for r in range(3) for c in range(2)]
            value = sum(bit for on, bit in zip(cells, (1, 8, 2, 16, 4, 32)) if on)
            line += chr(0x2800 + value) if value else " "
            col += 2
        lines.append(line)
        start += 4
    return lines


class LocalImage(unittest.TestCase):
    def test_png_rows_are_exact(self):
        def pixel(x, y):
            return (255, 255, 255) if (x // 5 + y // 2) % 2 == 0 else (20, 90, 200)

        d = tempfile.mkdtemp()
        path = os.path.join(d, "picture.PNG")  # the extension decides, in any case
        write_png(path, 40, 8, pixel)
        want = braille_rows(40, 8, pixel, 2 * (99 - 5))
        with Session([path], width=100, height=30, settings={"showimages": "false"}) as s:
            s.wait_for("picture.PNG")
            s.wait_for(lambda sc: any(ord(ch) >= 0x2800 for ch in sc), what="braille")
            rows = s.lines()[1:1 + len(want)]
            self.assertEqual([r.rstrip() for r in rows], [w.rstrip() for w in want])
            s.send("q")
            s.wait_exit()

    def test_damaged_image_gives_the_four_lines(self):
        d = tempfile.mkdtemp()
        path = os.path.join(d, "broken.png")
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\nnot really")
        with Session([path]) as s:
            screen = s.wait_for("Unable to render image.")
            lines = screen.split("\n")
            self.assertEqual(lines[1:5], ["Unable to render image.", "Please download using:", "",
                                          "   :w ."])
            s.send("q")
            s.wait_exit()


if __name__ == "__main__":
    unittest.main()
