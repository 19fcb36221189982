#!/usr/bin/python3
"""Decodes a DDS file with Pillow's reader (an independent client of our files) and compares
it with the expected RGBA texels. Prints: width height max_abs_diff mean_abs_diff."""
import sys
from PIL import Image

dds_path, raw_path, w, h, channels = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
img = Image.open(dds_path)
img.load()
img = img.convert("RGBA")
got = img.tobytes()
want = open(raw_path, "rb").read()
idx = [i for i, c in enumerate("RGBA") if c in channels]
max_d = 0
total = 0
n = 0
for p in range(w * h):
    for c in idx:
        d = abs(got[4 * p + c] - want[4 * p + c])
        max_d = max(max_d, d)
        total += d
        n += 1
print(img.size[0], img.size[1], max_d, total / max(n, 1))
