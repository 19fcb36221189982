#!/usr/bin/python3
"""Pillow + numpy peers for bench/run.sh, printed as "key value" lines.

  peer_pillow.py resample DIR           Lanczos 4096^2 -> 1024^2 and 2048x1024 -> 1024^2 of the
                                        raw RGBA sources ddsbench wrote into DIR
  peer_pillow.py convert OUT_DIR FILE...  the whole conversion of each file in one process:
                                        decode, RGBA, Lanczos resize weighting colour by alpha,
                                        the same fixed BC3 bounding-box encoder in numpy, DDS write

Pillow resizes an RGBA image through premultiplied alpha, as the converter does.
"""
import os
import struct
import sys
import time

import numpy as np
from PIL import Image


def best_of(runs, f):
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def resample(directory):
    for key, w, h in (("resample_4096", 4096, 4096), ("resample_2048x1024", 2048, 1024)):
        with open(os.path.join(directory, key + ".rgba"), "rb") as f:
            im = Image.frombytes("RGBA", (w, h), f.read())
        t = best_of(3, lambda: im.resize((1024, 1024), Image.LANCZOS))
        print(f"pillow_{key}_s {t:.6g}")


def bc3(px):
    """BC3 of an RGBA array whose sides are multiples of 4: the converter's fixed encoder."""
    h, w, _ = px.shape
    b = px.reshape(h // 4, 4, w // 4, 4, 4).transpose(0, 2, 1, 3, 4).reshape(-1, 16, 4).astype(np.int32)
    rgb, a = b[:, :, :3], b[:, :, 3]
    mx, mn = rgb.max(axis=1), rgb.min(axis=1)

    def c565(c):
        return ((c[:, 0] & 0xF8) << 8) | ((c[:, 1] & 0xFC) << 3) | ((c[:, 2] & 0xF8) >> 3)

    def c888(c):
        return np.stack([((c >> 11) & 31) * 255 // 31, ((c >> 5) & 63) * 255 // 63, (c & 31) * 255 // 31], axis=1)

    c0, c1 = c565(mx), c565(mn)
    p0, p1 = c888(c0), c888(c1)
    pal = np.stack([p0, p1, (2 * p0 + p1) // 3, (p0 + 2 * p1) // 3], axis=1)  # blocks x 4 x 3
    d = ((rgb[:, :, None, :] - pal[:, None, :, :]) ** 2).sum(axis=3)  # blocks x 16 x 4
    idx = d.argmin(axis=2).astype(np.uint32)  # first minimum: ties to the lowest index
    shifts = (2 * np.arange(16, dtype=np.uint32))
    cbits = (idx << shifts).sum(axis=1, dtype=np.uint64)

    a0, a1 = a.max(axis=1), a.min(axis=1)
    rng = a0 - a1
    safe = np.where(rng > 0, rng, 1)
    level = np.clip((14 * (a - a1[:, None]) + safe[:, None]) // (2 * safe[:, None]), 0, 7)
    lut = np.array([1, 7, 6, 5, 4, 3, 2, 0], dtype=np.uint64)
    aidx = np.where(rng[:, None] > 0, lut[level], 0).astype(np.uint64)
    abits = (aidx << (3 * np.arange(16, dtype=np.uint64))).sum(axis=1, dtype=np.uint64)

    out = np.zeros((b.shape[0], 16), dtype=np.uint8)
    out[:, 0], out[:, 1] = a0, a1
    for k in range(6):
        out[:, 2 + k] = (abits >> np.uint64(8 * k)) & np.uint64(0xFF)
    out[:, 8], out[:, 9] = c0 & 0xFF, c0 >> 8
    out[:, 10], out[:, 11] = c1 & 0xFF, c1 >> 8
    for k in range(4):
        out[:, 12 + k] = (cbits >> np.uint64(8 * k)) & np.uint64(0xFF)
    return out.tobytes()


def dds_header(w, h):
    flags = 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000
    linear = ((w + 3) // 4) * ((h + 3) // 4) * 16
    words = [124, flags, h, w, linear, 0, 0] + [0] * 11 + [32, 0x4, 0x35545844, 0, 0, 0, 0, 0, 0x1000, 0, 0, 0, 0]
    return b"DDS " + struct.pack("<31I", *words)


def convert(out_dir, files):
    t0 = time.perf_counter()
    for path in files:
        im = Image.open(path).convert("RGBA").resize((1024, 1024), Image.LANCZOS)
        payload = bc3(np.asarray(im))
        name = os.path.splitext(os.path.basename(path))[0] + ".dds"
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(dds_header(1024, 1024))
            f.write(payload)
    t = time.perf_counter() - t0
    print(f"pillow_convert_files {len(files)}")
    print(f"pillow_convert_s {t:.6g}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "resample":
        resample(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "convert":
        convert(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
