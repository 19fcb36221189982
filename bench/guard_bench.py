#!/usr/bin/env python3
"""The deletion guard's cost against the unguarded system, measured in the same invocation.

    python3 bench/guard_bench.py [--hook build/release/guard/libsafe_delete.so] [--runs 3]
                                 [--scratch DIR]

Rows with a target, each the best of --runs against the unguarded run of the same work, the
runs of one ratio taken in turns:
  - a Python loop of os.remove over 20,000 unique files;
  - rm -rf of a node_modules-like tree of 20,000 files (names such as package.json and
    index.js repeated in every package, so the trash's free-name search is exercised);
  - the same tree with 40,000 files against 20,000, guarded: the cost must stay linear.
Rows without a target, to read the first one by:
  - the file-system floor: the same loop doing, without the guard, only what a trash move must
    do (create and write the info file, rename the file into files/), and the same work in C
    through directory descriptors (bench/trash_floor.cpp), the least that any trash move in
    this format costs;
  - the os.remove loop over files already written to disk (synced before the run), which is
    how files that have existed for a while are deleted;
  - rm -rf of a chain of 3,000 directories, 9 KB deep, where the system cannot name a
    directory by its descriptor and the guard must find each path itself;
  - rm -rf of the 20,000-file tree below the temporary root, which the guard deletes
    directly (nothing may reach the trash).
Entries live outside the temporary roots (they would be exempt there), in a scratch folder
beside the build or in --scratch DIR (another file system, for instance /dev/shm); every
guarded run starts with an empty trash of its own, on the same file system.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

PACKAGE_FILES = ["package.json", "index.js", "README.md", "LICENSE", "CHANGELOG.md",
                 "lib/index.js", "lib/util.js", "lib/parse.js", "dist/index.js", "dist/index.min.js"]


def make_flat(d, n):
    os.makedirs(d)
    for i in range(n):
        with open(os.path.join(d, f"file{i:06}.txt"), "wb") as f:
            f.write(b"x")


def make_node_modules(d, files):
    for p in range(files // len(PACKAGE_FILES)):
        pkg = os.path.join(d, f"pkg-{p:05}")
        os.makedirs(os.path.join(pkg, "lib"))
        os.makedirs(os.path.join(pkg, "dist"))
        for n in PACKAGE_FILES:
            with open(os.path.join(pkg, n), "wb") as f:
                f.write(b"module.exports = 1;\n")


def make_chain(d, depth):
    """depth nested directories "dd" below d, made through descriptors (past PATH_MAX)."""
    os.makedirs(d)
    fd = os.open(d, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("dd", dir_fd=fd)
        below = os.open("dd", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def timed(argv, cwd, env):
    t0 = time.perf_counter()
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hook", default=os.path.join(ROOT, "build/release/guard/libsafe_delete.so"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--scratch", default=os.path.join(ROOT, "build", "guard-bench"))
    ap.add_argument("--floor", help="the trash_floor program (default: beside the hook's build)")
    a = ap.parse_args()
    floor_bin = a.floor or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(a.hook))),
                                        "bench", "trash_floor")
    if not os.path.exists(a.hook):
        print(f"no hook at {a.hook}: build the release preset first", file=sys.stderr)
        return 2
    base = a.scratch
    os.makedirs(base, exist_ok=True)
    real = os.path.realpath(base)
    for root in {"/tmp", os.environ.get("TMPDIR", "/tmp")}:
        root = os.path.realpath(root)
        if real == root or real.startswith(root + "/"):
            print(f"{base} is below the temporary root {root}: the guard deletes there directly",
                  file=sys.stderr)
            return 2
    scratch = tempfile.mkdtemp(dir=base)
    tmp_scratch = tempfile.mkdtemp(prefix="guard-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORNIKA_", "PELLORA_", "BRISKEL_"))}
    env.pop("LD_PRELOAD", None)
    py_remove = ("import os, sys\nd = sys.argv[1]\n"
                 "for n in sorted(os.listdir(d)): os.remove(os.path.join(d, n))\n")
    # What a trash move cannot do without: its info file and the rename, nothing else.
    py_floor = ("import os, sys, time\nd = sys.argv[1]\nt = os.path.join(os.environ['HOME'], 'Trash')\n"
                "os.makedirs(t + '/files'); os.makedirs(t + '/info')\n"
                "date = time.strftime('%Y-%m-%dT%H:%M:%S').encode()\n"
                "a = os.path.abspath(d) + '/'\n"
                "for n in sorted(os.listdir(d)):\n"
                "    p = a + n\n"
                "    fd = os.open(t + '/info/' + n + '.trashinfo',"
                " os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)\n"
                "    os.write(fd, b'[Trash Info]\\nPath=' + p.encode() + b'\\nDeletionDate=' + date + b'\\n')\n"
                "    os.close(fd)\n"
                "    os.rename(p, t + '/files/' + n)\n")

    def make_flat_synced(d, n):
        make_flat(d, n)
        os.sync()

    def once(work, r, prepare, argv, guarded, where):
        run_dir = os.path.join(where, f"{work}-{r}")
        home = os.path.join(run_dir, "home")
        os.makedirs(home)
        prepare(os.path.join(run_dir, "v"))
        e = dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"))
        if guarded:
            e.update(LD_PRELOAD=a.hook, VORNIKA_SESSION_ID="bench")
        t = timed(argv, run_dir, e)
        if guarded:
            files = os.path.join(home, ".local/share/Trash/files")
            left = os.listdir(files) if os.path.isdir(files) else []
            if where == scratch:
                assert left, "the guarded run trashed nothing"
            else:
                assert not left, f"the guarded run trashed {len(left)} exempt entries"
        shutil.rmtree(run_dir)
        return t

    # The runs that a ratio compares take turns, one of each per round, so that the machine's
    # drift from second to second (other work, the file system's own background writes) falls
    # on both sides alike; each side's best round counts.
    def run(work, prepare, variants, where=None):
        best = [None] * len(variants)
        for r in range(a.runs):
            for i, (argv, guarded) in enumerate(variants):
                t = once(f"{work}-{i}", r, prepare, argv, guarded, where or scratch)
                best[i] = t if best[i] is None else min(best[i], t)
        return best

    n = a.files
    rows = []
    try:
        remove = [sys.executable, "-c", py_remove, "v"]
        variants = [(remove, False), (remove, True), ([sys.executable, "-c", py_floor, "v"], False)]
        if os.path.exists(floor_bin):
            variants.append(([floor_bin, "v", "home/Trash"], False))
        else:
            print(f"no trash_floor at {floor_bin} (built with the bench): its row is left out", file=sys.stderr)
        u, g, f, *fc = run("remove", lambda d: make_flat(d, n), variants)
        rows.append((f"Python os.remove of {n} unique files", g, "unguarded", u, g / u, "<= 3"))
        rows.append(("  the same work's floor: info file + rename", f, "unguarded", u, f / u, ""))
        if fc:
            rows.append(("  its least, in C through descriptors", fc[0], "unguarded", u, fc[0] / u, ""))
        rows.append(("  guarded against that floor", g, "floor", f, g / f, ""))
        us, gs = run("synced", lambda d: make_flat_synced(d, n), [(remove, False), (remove, True)])
        rows.append(("  the same, files already on disk", gs, "unguarded", us, gs / us, ""))
        rm = ["rm", "-rf", "v"]
        u, g = run("nm", lambda d: make_node_modules(d, n), [(rm, False), (rm, True)])
        rows.append((f"rm -rf of a {n}-file node_modules tree", g, "unguarded", u, g / u, "<= 5"))
        # Below a temporary root the guard deletes directly: its only cost is the exemption test.
        ut, gt = run("tmp", lambda d: make_node_modules(d, n), [(rm, False), (rm, True)], tmp_scratch)
        rows.append(("  the same tree below /tmp, exempt", gt, "unguarded", ut, gt / ut, ""))
        u2, g2 = run("nm2", lambda d: make_node_modules(d, 2 * n), [(rm, False), (rm, True)])
        rows.append((f"rm -rf, {2 * n} files against {n}, guarded", g2, f"{n} files", g, g2 / g, "<= 2.2"))
        rows.append(("  the same, unguarded", u2, f"{n} files", u, u2 / u, ""))
        uc, gc = run("chain", lambda d: make_chain(d, 3000), [(rm, False), (rm, True)])
        rows.append(("rm -rf of a 3000-deep chain, 9 KB paths", gc, "unguarded", uc, gc / uc, ""))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(tmp_scratch, ignore_errors=True)

    print(f"| {'row':<44} | {'guarded s':>9} | {'against':<11} | {'its s':>7} | {'ratio':>5} | {'wanted':<6} | met |")
    print(f"|{'-' * 46}|{'-' * 11}|{'-' * 13}|{'-' * 9}|{'-' * 7}|{'-' * 8}|-----|")
    all_met = True
    for name, ours, peer, theirs, ratio, wanted in rows:
        shown = "-"
        if wanted:
            met = ratio <= float(wanted.split()[1])
            all_met &= met
            shown = "yes" if met else "no"
        print(f"| {name:<44} | {ours:>9.3f} | {peer:<11} | {theirs:>7.3f} | {ratio:>5.2f} | {wanted:<6} | {shown:<3} |")
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
