#!/usr/bin/env python3
"""Writes the two icons the Win32 icon tests embed: a 64 x 64 32-bit icon with a known pattern
and alpha, and a 64 x 64 monochrome (mask-only) icon. The pattern is pixel_bgra() below; the test
computes the same values."""
import struct
import sys

SIZE = 64


def pixel_bgra(x, y):
    return (x * 4 % 256, y * 4 % 256, (255 - x * 2) % 256, 255 if (x + y) % 5 else 128)


def icon_file(bit_count, palette, xor_rows, and_rows):
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, bit_count, 0, 0, 0, 0, len(palette) // 4, 0)
    # Rows are stored bottom up.
    image = header + palette + b"".join(reversed(xor_rows)) + b"".join(reversed(and_rows))
    directory = struct.pack("<BBBBHHII", SIZE, SIZE, 2 if bit_count == 1 else 0, 0, 1, bit_count, len(image), 22)
    return struct.pack("<HHH", 0, 1, 1) + directory + image


def main(colour_path, mono_path):
    and_rows = [bytes(SIZE // 8) for _ in range(SIZE)]  # every pixel opaque
    colour_rows = [b"".join(bytes(pixel_bgra(x, y)) for x in range(SIZE)) for y in range(SIZE)]
    with open(colour_path, "wb") as out:
        out.write(icon_file(32, b"", colour_rows, and_rows))
    palette = bytes((0, 0, 0, 0, 255, 255, 255, 0))
    mono_rows = [bytes((0xAA if y % 2 else 0x55,) * (SIZE // 8)) for y in range(SIZE)]
    with open(mono_path, "wb") as out:
        out.write(icon_file(1, palette, mono_rows, and_rows))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
