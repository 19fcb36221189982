#!/usr/bin/env python3
"""kill -9 in the middle of a move across devices loses nothing and lists nothing incomplete.

    crossdevice_kill_test.py --hook LIB --bin DIR --scratch DIR

Two tmpfs mounts (needs root): the entries and HOME on one, the data home (so the home
trash) on the other, so that every trashed entry is copied. A guarded program removes a
large tree and is killed at points spread over the time an unkilled run takes. After each
kill, every trash entry that trash-list shows must be complete, and every file must be in
its place, in a listed trash entry, or both. A later guarded deletion sweeps what the dead
process left in staging.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from urllib.parse import unquote

FILES = 24
SIZE = 4 << 20


def build(src):
    os.makedirs(os.path.join(src, "sub"))
    for i in range(FILES):
        d = src if i % 2 else os.path.join(src, "sub")
        with open(os.path.join(d, f"part{i:02}.bin"), "wb") as f:
            f.write(bytes([i]) * SIZE)


def expected(src):
    return {os.path.join(src if i % 2 else os.path.join(src, "sub"), f"part{i:02}.bin"): bytes([i]) * SIZE
            for i in range(FILES)}


def read(p):
    try:
        with open(p, "rb") as f:
            return f.read()
    except OSError:
        return None


def listed(trash):
    """Original path -> trashed copy, for every info file that a client can read."""
    out = {}
    info = os.path.join(trash, "info")
    for n in os.listdir(info) if os.path.isdir(info) else []:
        with open(os.path.join(info, n)) as f:
            lines = f.read().splitlines()
        paths = [unquote(l[5:]) for l in lines if l.startswith("Path=")]
        if paths:
            out[paths[0]] = os.path.join(trash, "files", n[: -len(".trashinfo")])
    return out


def check_after_kill(src, trash, env):
    entries = listed(trash)
    # trash-list shows exactly the entries with a readable Path, and each one is complete.
    r = subprocess.run(["trash-list"], env=env, capture_output=True, text=True, timeout=60)
    shown = sorted(p for p in (l.split(" ", 2)[2] for l in r.stdout.splitlines() if l.count(" ") >= 2)
                   if p.startswith(os.path.dirname(src) + "/"))
    assert shown == sorted(entries), f"trash-list shows {shown}, info files say {sorted(entries)}"
    # A file's trashed copy is in the most specific listed entry that covers it: its own when
    # it was trashed alone, its tree's when the tree went whole.
    for path, data in expected(src).items():
        covering = [o for o in entries if path == o or path.startswith(o + "/")]
        here = read(path) == data
        if covering:
            original = max(covering, key=len)
            rel = os.path.relpath(path, original)
            copy = entries[original]
            got = read(copy if rel == "." else os.path.join(copy, rel))
            assert got == data, f"listed entry {original} is incomplete at {rel}"
        assert here or covering, f"{path} is neither in place nor in the trash"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hook", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--scratch", required=True)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP: mounting the two tmpfs needs root")
        return 0
    if shutil.which("trash-list") is None:
        print("SKIP: trash-list is not installed (scripts/setup.sh installs it)")
        return 0
    os.makedirs(a.scratch, exist_ok=True)
    root = tempfile.mkdtemp(prefix="xdev.", dir=a.scratch)
    vol_a, vol_b = os.path.join(root, "a"), os.path.join(root, "b")
    mounted = []
    try:
        for v in (vol_a, vol_b):
            os.makedirs(v)
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400m", "tmpfs", v], capture_output=True, text=True)
            if r.returncode != 0:
                print(f"SKIP: cannot mount a tmpfs: {r.stderr.strip()}")
                return 0
            mounted.append(v)
        home = os.path.join(vol_a, "home")
        data = os.path.join(vol_b, "data")
        trash = os.path.join(data, "Trash")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, LC_ALL="C.UTF-8")
        for k in list(env):
            if k.startswith(("VORNIKA_", "PELLORA_", "BRISKEL_")):
                del env[k]
        guarded = dict(env, VORNIKA_SESSION_ID="xdev", LD_PRELOAD=a.hook)
        src = os.path.join(home, "tree")
        programs = {
            "remove_all": [os.path.join(a.bin, "guard_remove_all"), src],  # the tree as one entry
            "rm -r": ["rm", "-r", src],                                     # entry by entry
        }

        def fresh():
            shutil.rmtree(src, ignore_errors=True)
            shutil.rmtree(trash, ignore_errors=True)
            build(src)

        staged_kills = 0
        for name, argv in programs.items():
            fresh()
            t0 = time.monotonic()
            subprocess.run(argv, env=guarded, check=True, timeout=120)
            full = time.monotonic() - t0
            check_after_kill(src, trash, env)
            for k in range(1, 10):
                fresh()
                p = subprocess.Popen(argv, env=guarded)
                time.sleep(full * k / 10)
                p.send_signal(signal.SIGKILL)
                p.wait()
                staging = os.path.join(trash, ".incomplete")
                if os.path.isdir(staging) and os.listdir(staging):
                    staged_kills += 1
                check_after_kill(src, trash, env)
            # The next process that uses the trash sweeps what the dead one left.
            leftover = os.path.join(home, "leftover.txt")
            with open(leftover, "w") as f:
                f.write("x")
            subprocess.run(["rm", leftover], env=guarded, check=True, timeout=60)
            staging = os.path.join(trash, ".incomplete")
            assert not os.path.isdir(staging) or not os.listdir(staging), os.listdir(staging)
            for n in os.listdir(os.path.join(trash, "info")):
                with open(os.path.join(trash, "info", n)) as f:
                    assert "Path=" in f.read(), f"a reservation was left: {n}"
            print(f"{name}: unkilled run {full * 1000:.0f} ms, 9 kills checked")
        assert staged_kills > 0, "no kill landed during a copy; the checks above saw only whole moves"
        print(f"{staged_kills} of 18 kills landed during a copy")
    except AssertionError as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        for v in reversed(mounted):
            subprocess.run(["umount", "-l", v])
        shutil.rmtree(root, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
