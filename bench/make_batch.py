#!/usr/bin/python3
"""Writes the benchmark batch: 64 deterministic photo-like images, 2048^2 and 4096^2, PNG
(with and without alpha) and JPEG, named so that a sorted listing is 8 groups of the same 8
kinds in turn (any 8 consecutive files keep the batch's mix).

  make_batch.py DIR      (skips files that already exist)
"""
import os
import sys
from multiprocessing import Pool

import numpy as np
from PIL import Image

# size, format, alpha: the mix of one group of 8; the batch is 8 groups.
GROUP = [(2048, "png", True), (2048, "jpg", False), (2048, "png", False), (2048, "jpg", False),
         (2048, "png", True), (4096, "jpg", False), (2048, "jpg", False), (4096, "png", True)]


def picture(size, alpha, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    chans = []
    for c in range(3):
        f = rng.uniform(1.5, 7.0, 4)
        p = rng.uniform(0, 6.3, 4)
        v = (110 + 70 * np.sin(f[0] * x + f[1] * y + p[0]) + 40 * np.cos(f[2] * x * y * 3 + p[1])
             + 15 * np.sin(40 * f[3] * x + p[2]) * np.sin(33 * f[0] * y + p[3]))
        chans.append(v)
    img = np.stack(chans, axis=2) + rng.normal(0, 6, (size, size, 3))  # sensor-like noise
    img = np.clip(img, 0, 255).astype(np.uint8)
    if alpha:
        a = np.clip(380 * np.sin(3.1 * x + 0.7) * np.sin(2.3 * y + 0.4), 0, 255).astype(np.uint8)
        img = np.concatenate([img, a[:, :, None]], axis=2)
    return img


def make(job):
    path, size, fmt, alpha, seed = job
    if os.path.exists(path):
        return
    img = Image.fromarray(picture(size, alpha, seed), "RGBA" if alpha else "RGB")
    tmp = path + ".part"
    if fmt == "png":
        img.save(tmp, "PNG", compress_level=6)
    else:
        img.save(tmp, "JPEG", quality=90)
    os.replace(tmp, path)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    jobs = []
    for i in range(64):
        size, fmt, alpha = GROUP[i % 8]
        name = f"img{i:02d}_{size}_{'rgba' if alpha else 'rgb'}.{fmt}"
        jobs.append((os.path.join(directory, name), size, fmt, alpha, 1000 + i))
    with Pool(os.cpu_count()) as pool:
        pool.map(make, jobs, chunksize=1)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
