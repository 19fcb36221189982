#!/usr/bin/python3
"""Prints the one table of bench/run.sh from its "key value" results file."""
import math
import sys

# A row taken on all cores is noisy when other work loaded the machine beyond this (the
# one-minute load average, less what the row's own threads added to it).
NOISY_LOAD = 2.0


def main(path):
    r = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    v = float(parts[1])
                except ValueError:
                    r[parts[0]] = parts[1]
                    continue
                # A time measured in more than one turn counts its best.
                r[parts[0]] = min(v, r[parts[0]]) if parts[0].endswith("_s") and parts[0] in r else v
    cores = int(r["cores"])
    threads = int(r.get("threads", cores))
    rows = []  # target, unit, ours, peer name, peer, ratio, target ratio text, met, load text, noisy

    def load_of(key, n):
        """The load text of a multi-core row measured as key on n threads, and whether it is noisy."""
        before, after = r.get(f"load_before_{key}"), r.get(f"load_after_{key}")
        if before is None or after is None:
            return "?", False
        # The row's own n threads raise the one-minute average by n (1 - e^(-t/60)) over its t seconds.
        own = n * (1 - math.exp(-r.get(f"{key}_s", 0) / 60))
        return f"{before:.2g}→{after:.2g}", before > NOISY_LOAD or after - own > NOISY_LOAD

    def row(target, unit, ours, peer_name, peer, ratio, want, at_least, load=None, n=None):
        met = ratio >= want if at_least else ratio <= want
        load_text, noisy = load_of(load, n or cores) if load else ("", False)
        rows.append((target, unit, ours, peer_name, peer, ratio, ("≥ " if at_least else "≤ ") + f"{want:g}", met,
                     load_text, noisy))

    def info(target, unit, ours, peer_name, peer, ratio, load=None, n=None):
        """A row without a target, printed to read the other rows by."""
        load_text, noisy = load_of(load, n or cores) if load else ("", False)
        rows.append((target, unit, ours, peer_name, peer, ratio, "—", None, load_text, noisy))

    isa = r.get("isa", "?")
    for fmt, key, floor, want in (("c_dxt1", "bc1", 800, 42), ("c_dxt5", "bc3", 550, 40)):
        ours = r[f"{key}_1t_mpix"]
        row(f"{fmt}, {isa}, one core", "Mpix/s", ours, "stb_dxt", r[f"stb_{key}_1t_mpix"], ours / r[f"stb_{key}_1t_mpix"], want, True)
        row(f"{fmt}, {isa}, one core", "Mpix/s", ours, "floor", floor, ours / floor, 1, True)
    for fmt, key, want in (("c_dxt1", "bc1", 0.5), ("c_dxt5", "bc3", 0.55)):
        ours = r[f"{key}_mt_gbs"]
        row(f"{fmt}, {isa}, {threads} threads, input", "GB/s", ours, f"memory read, {threads} threads", r["memread_mt_gbs"],
            ours / r["memread_mt_gbs"], want, True, "encoders_mt", threads)
        row(f"{fmt}, {isa}, {threads} threads, input", "GB/s", ours, "floor", 30, ours / 30, 1, True, "encoders_mt", threads)
    for label, key, want in (("resample 4096²→1024², 1 thread", "resample_4096", 0.08),
                             ("resample 2048×1024→1024², 1 thread", "resample_2048x1024", 0.25)):
        ours, peer = r[f"{key}_1t_s"], r[f"pillow_{key}_s"]
        row(label, "s", ours, "Pillow", peer, ours / peer, want, False)
    for label, key in (("resample 4096²→1024², all cores", "resample_4096"), ("resample 2048×1024→1024², all cores", "resample_2048x1024")):
        ours, peer = r[f"{key}_mt_s"], r[f"{key}_1t_s"]
        row(label, "s", ours, "ours, 1 thread", peer, ours / peer, 1, False, "resample", threads)
    rest = r["convert_resize_s"] + r["convert_encode_s"] + r["convert_write_s"]
    row("2048² PNG→1024² BC3, 1 thread: resize+encode+write", "s", rest, "decode, 1 thread", r["convert_decode_s"],
        rest / r["convert_decode_s"], 0.10, False)
    if "convert_rows_s" in r:
        # The conversion's own road: its decoder is the streamed one, faster than the whole
        # decode above, and the later stages run in turn with it.
        beyond = r["convert_total_s"] - r["convert_rows_s"]
        info("the same as one conversion runs it: all of it less its decoder's rows", "s", beyond,
             "its decoder's rows alone", r["convert_rows_s"], beyond / r["convert_rows_s"])
    one_rate = r["one_core_files"] / r["one_core_s"]
    ours_rate = 64 / r["batch_ours_s"]
    row(f"batch of 64, ddsconv -j {cores}", "files/s", ours_rate, f"{cores} × one file's rate", cores * one_rate,
        ours_rate / (cores * one_rate), 0.7, True, "batch")
    if "batch_window_s" in r:
        window_rate = 64 / r["batch_window_s"]
        row("batch of 64, the window's batch", "files/s", window_rate, f"{cores} × one file's rate", cores * one_rate,
            window_rate / (cores * one_rate), 0.7, True, "batch")
    if "batch_procs_s" in r:
        procs_rate = 64 / r["batch_procs_s"]
        info(f"batch of 64 as {cores} processes of ddsconv -j 1", "files/s", procs_rate, f"{cores} × one file's rate",
             cores * one_rate, procs_rate / (cores * one_rate), "batch")
    if "ceiling_n_s" in r:
        # Arithmetic that touches no memory: the chain shows the clock, the independent chains
        # also show virtual cores that share physical ones.
        ceiling = r["ceiling_1_s"] / r["ceiling_n_s"]
        info(f"the machine's own scaling: a dependent chain, {cores} threads", "scaling", ceiling, "ideal", 1.0,
             ceiling, "ceiling")
        if "throughput_n_s" in r:
            busy = r["throughput_1_s"] / r["throughput_n_s"]
            info(f"the machine's own scaling: independent chains, {cores} threads", "scaling", busy, "ideal", 1.0,
                 busy, "ceiling")
    row(f"batch of 64, ddsconv -j {cores} vs ImageMagick, {cores} processes", "s", r["batch_ours_s"], "ImageMagick",
        r["batch_im_s"], r["batch_im_s"] / r["batch_ours_s"], 4, True, "im")
    pil_rate = r["pillow_convert_files"] / r["pillow_convert_s"]
    row("conversions on 1 thread vs Pillow+numpy", "files/s", one_rate, "Pillow+numpy, 1 process", pil_rate,
        one_rate / pil_rate, 2.5, True)
    if "png_fast_s" in r:
        row("PNG decode 4096² RGBA: libdeflate road", "s", r["png_fast_s"], "libspng", r["png_spng_s"],
            r["png_fast_s"] / r["png_spng_s"], 1, False)
    for size in (2048, 4096):
        rss, dec = r[f"peak_rss_{size}_bytes"] / 1e6, r[f"decoded_{size}_bytes"] / 1e6
        row(f"peak memory, one {size}² PNG conversion", "MB", rss, "decoded source", dec, rss / dec, 3, False)
    if "stream_all_s" in r:
        ours = r["stream_all_s"]
        row("one 4096² PNG→1024² BC3, all cores", "s", ours, "ISA-L inflate alone", r["isal_inflate_s"],
            ours / r["isal_inflate_s"], 1.3, False)
        row("one 4096² PNG→1024² BC3, all cores", "s", ours, "ours, 1 thread", r["stream_1t_s"], ours / r["stream_1t_s"], 1, False)
    for road, label in (("j1", "-j 1"), ("all", f"-j {cores}"), ("mips", f"-j {cores} --mips")):
        key = f"peak_rss_16384_{road}_bytes"
        if key in r:
            row(f"peak memory, one 16384² PNG, ddsconv {label}", "MB", r[key] / 1e6, "limit", 64, r[key] / 1e6 / 64, 1, False)

    head = ("target", "unit", "ours", "peer", "peer figure", "ratio", "wanted", "met", "load")
    def fmt(v):
        return f"{v:.4g}" if isinstance(v, float) else str(v)
    table = [head] + [(t, u, fmt(o), pn, fmt(float(p)), f"{ra:.3g}", w, ("—" if m is None else "yes" if m else "NO") + (" (noisy)" if nz else ""), ld)
                      for t, u, o, pn, p, ra, w, m, ld, nz in rows]
    widths = [max(len(str(row_[i])) for row_ in table) for i in range(len(head))]
    for i, line in enumerate(table):
        print("| " + " | ".join(str(c).ljust(widths[j]) for j, c in enumerate(line)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print()
    print(f"load: the one-minute load average before→after a row on all cores; noisy: above {NOISY_LOAD:g}"
          " before it, or after it less what its own threads added")
    print(f"cores: {cores}; encoder path of the encoder rows: {isa} (the processor's widest: {r.get('best_isa', '?')}); memory read, 1 thread: {r['memread_1t_gbs']:.3g} GB/s;"
          f" scalar BC1/BC3: {r['bc1_scalar_1t_mpix']:.4g}/{r['bc3_scalar_1t_mpix']:.4g} Mpix/s"
          + (f"; AVX2 BC1/BC3: {r['bc1_avx2_1t_mpix']:.4g}/{r['bc3_avx2_1t_mpix']:.4g} Mpix/s" if "bc1_avx2_1t_mpix" in r else "")
          + (f"; {isa} on noise BC1/BC3: {r['bc1_noise_1t_mpix']:.4g}/{r['bc3_noise_1t_mpix']:.4g} Mpix/s" if "bc1_noise_1t_mpix" in r else ""))
    print(f"split of one 2048² PNG conversion: decode {r['convert_decode_s'] * 1e3:.1f} ms, resize {r['convert_resize_s'] * 1e3:.2f} ms,"
          f" encode {r['convert_encode_s'] * 1e3:.2f} ms, write {r['convert_write_s'] * 1e3:.2f} ms;"
          f" convert_to_dds whole {r['convert_total_s'] * 1e3:.1f} ms")
    print(f"one file's rate (the 64 in turn, one thread, best of 3): {one_rate:.3g} files/s;"
          f" Pillow+numpy on {int(r['pillow_convert_files'])} files: {r['pillow_convert_s']:.3g} s")


if __name__ == "__main__":
    main(sys.argv[1])
