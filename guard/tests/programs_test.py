#!/usr/bin/env python3
"""Real programs delete a tree under the preloaded guard; trash-restore puts it back.

One row a run (ctest runs the rows side by side):

    programs_test.py --hook LIB --bin DIR --scratch DIR ROW

Each row builds the same tree of hostile names in a scratch folder outside the temporary
roots, runs one real program on it with the guard preloaded, and then restores everything
with trash-cli's trash-restore, one entry per call, as a user would. Every file must come
back with its content at its place, every link with its target, and nothing may be left
over: 0 lost, 0 mis-named. The rows for /tmp and for ".." after a link check where the
kernel's entry went instead, the descriptor row that the guard's kept descriptors give way
to the program's own, and the row across devices that a copied entry keeps its owner.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Names that trip up careless code: spaces, non-ASCII, "%" before hex digits (a trash client
# decodes Path= as a URL), a "%" before no hex digit, newline, tab, a leading dash and dot.
FILE_NAMES = [
    "plain.txt", "with space.txt", "caf\u00e9.txt", "50%41.txt", "100%.txt", "%zz",
    "new\nline.txt", "tab\there.txt", "-dash", ".hidden", "index.js", "package.json",
]
DIRS = ["a", "a/b", "c", "c/d e", "f%41", "g\nh"]


def build_tree(root):
    """50 files, one symbolic link, 7 directories (root included): 58 entries."""
    os.makedirs(root)
    for d in DIRS:
        os.makedirs(os.path.join(root, d))
    homes = [""] + DIRS
    count = 0
    i = 0
    while count < 50:
        d = homes[i % len(homes)]
        name = FILE_NAMES[i % len(FILE_NAMES)]
        if i >= len(FILE_NAMES):
            name = f"{i}-{name}" if i % 3 else name  # repeated names in other folders too
        path = os.path.join(root, d, name)
        if not os.path.lexists(path):
            with open(path, "wb") as f:
                f.write(f"content of {d}/{name} #{i}\n".encode())
            os.chmod(path, 0o640 if i % 2 else 0o600)
            count += 1
        i += 1
    os.symlink("a/plain.txt", os.path.join(root, "link"))


def snapshot(root):
    """relative path -> what is there, for the whole tree."""
    seen = {}
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        seen[rel_top] = ("dir",)
        for n in dirs + files:
            p = os.path.join(top, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                seen[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    seen[rel] = ("file", f.read(), os.lstat(p).st_mode & 0o777)
    return seen


def listing(out):
    """trash-restore's numbered list: index -> original path (names may hold newlines)."""
    out = re.sub(r"What file to restore \[0\.\.\d+\]: .*\Z", "", out, flags=re.S)
    if out.endswith("\n"):
        out = out[:-1]
    entries = {}
    for chunk in re.split(r"\n(?= *\d+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d )", out):
        m = re.match(r" *(\d+) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)\Z", chunk, flags=re.S)
        if m:
            entries[int(m.group(1))] = m.group(2)
    return entries


def restore_all(cwd, env):
    """Restores, one call each, every entry whose place is free, parents first."""
    restored = 0
    while True:
        r = subprocess.run(["trash-restore"], cwd=cwd, env=env, input="", text=True,
                           capture_output=True, timeout=60)
        entries = listing(r.stdout)
        free = sorted((p.count("/"), p, i) for i, p in entries.items() if not os.path.lexists(p))
        if not free:
            return restored, entries
        _, path, index = free[0]
        r = subprocess.run(["trash-restore"], cwd=cwd, env=env, input=f"{index}\n", text=True,
                           capture_output=True, timeout=60)
        if r.returncode != 0 or not os.path.lexists(path):
            raise AssertionError(f"trash-restore of {path!r} failed: {r.stdout}{r.stderr}")
        restored += 1


class Scratch:
    def __init__(self, base, hook):
        os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="programs.", dir=base)
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.home)
        os.makedirs(self.work)
        self.env = dict(os.environ)
        for k in list(self.env):
            if k.startswith(("VORNIKA_", "PELLORA_", "BRISKEL_")):
                del self.env[k]
        self.env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                        LC_ALL="C.UTF-8")
        self.guarded = dict(self.env, VORNIKA_SESSION_ID="programs", LD_PRELOAD=hook,
                            VORNIKA_SAFE_DELETE_REPORT_PATH=os.path.join(self.root, "report.jsonl"))
        self.trash = os.path.join(self.home, ".local/share/Trash")

    def run(self, argv, cwd=None):
        r = subprocess.run(argv, cwd=cwd or self.work, env=self.guarded, capture_output=True,
                           text=True, timeout=120, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise AssertionError(f"{argv[0]} exited {r.returncode}: {r.stderr}")

    def trashed(self):
        try:
            return sorted(os.listdir(os.path.join(self.trash, "files")))
        except FileNotFoundError:
            return []

    def cleanup(self):
        # rm, not shutil.rmtree: the chain past PATH_MAX is deeper than Python's recursion.
        subprocess.run(["rm", "-rf", self.root], env=self.env, check=False)


def tree_rows(bindir):
    """Program rows: argv run in the work folder on the tree "v"."""
    py = sys.executable
    walk_remove = ("import os\nfor top, dirs, files in os.walk('v', topdown=False):\n"
                   "    for n in files: os.remove(os.path.join(top, n))\n"
                   "    for n in dirs:\n"
                   "        p = os.path.join(top, n)\n"
                   "        os.remove(p) if os.path.islink(p) else os.rmdir(p)\n"
                   "os.rmdir('v')\n")
    pathlib_remove = ("import pathlib\n"
                      "def rm(p):\n"
                      "    if p.is_dir() and not p.is_symlink():\n"
                      "        for c in p.iterdir(): rm(c)\n"
                      "        p.rmdir()\n"
                      "    else: p.unlink()\n"
                      "rm(pathlib.Path('v'))\n")
    return {
        "rm_r": [["rm", "-r", "v"]],
        "rm_rf": [["rm", "-rf", "v"]],
        "find_delete": [["find", "v", "-delete"]],
        "find_files_delete": [["find", "v", "-type", "f", "-delete"],
                              ["find", "v", "-depth", "-delete"]],
        "python_rmtree": [[py, "-c", "import shutil; shutil.rmtree('v')"]],
        "rsync_delete": [["mkdir", "-p", "empty"],
                         ["rsync", "-a", "--delete", "empty/", "v/"]],
        "remove_all_static": [[os.path.join(bindir, "guard_remove_all_static"), "v"]],
        "remove_all_shared": [[os.path.join(bindir, "guard_remove_all"), "v"]],
        "rm_names": [["sh", "-c", "find v ! -type d -exec rm -- {} + && find v -depth -type d -exec rmdir -- {} +"]],
        "python_os_remove": [[py, "-c", walk_remove]],
        "python_pathlib": [[py, "-c", pathlib_remove]],
        "perl_remove_tree": [["perl", "-MFile::Path=remove_tree", "-e", "remove_tree('v') or die"]],
        "git_clean": [["git", "clean", "-fdxq", "--", "v"]],
        "node_rmsync": [["node", "-e", "require('fs').rmSync('v', {recursive: true, force: true})"]],
        # The event loop sends asynchronous deletions to the kernel's submission ring when it
        # may (by default in some releases, on request in the others): calls no hook sees.
        "node_promises_rm_ring": [["env", "UV_USE_IO_URING=1", "node", "-e",
                                   "require('fs').promises.rm('v', {recursive: true})"]],
        "tar_remove_files": [["tar", "-cf", "../v.tar", "--remove-files", "v"]],
    }


def check_tree_row(s, commands, built=False, in_trash=None):
    """built: the tree "v" is there already; in_trash, when given, checks the trash before
    anything is restored."""
    victim = os.path.join(s.work, "v")
    if not built:
        build_tree(victim)
    if commands[0][0] == "git":
        subprocess.run(["git", "init", "-q", s.work], check=True, env=s.env)
    before = snapshot(victim)
    assert len(before) == 58, f"the fixture has {len(before)} entries"
    for argv in commands:
        s.run(argv)
    left = snapshot(victim) if os.path.isdir(victim) else {}
    assert len(left) <= 1, f"the program left {sorted(left)}"
    assert s.trashed(), "nothing reached the trash"
    if in_trash:
        in_trash()
    restored, remaining = restore_all(s.work, s.env)
    after = snapshot(victim)
    lost = sorted(set(before) - set(after))
    extra = sorted(set(after) - set(before))
    changed = sorted(k for k in before if k in after and before[k] != after[k])
    assert not lost and not extra and not changed, f"lost {lost}, mis-named {extra}, changed {changed}"
    # What stays listed are directories that restoring their contents re-created.
    for path in remaining.values():
        rel = os.path.relpath(path, victim)
        assert before.get(rel) == ("dir",) and os.path.isdir(path), f"left in the trash: {path!r}"
    print(f"{len(before)} entries, {restored} restored by trash-restore, "
          f"{len(remaining)} directories re-created by their contents")


def check_tmp_row(s):
    """A tree under /tmp is exempt: deleted directly, nothing in the trash."""
    base = tempfile.mkdtemp(prefix="guard-programs-")
    try:
        victim = os.path.join(base, "v")
        build_tree(victim)
        s.run(["rm", "-r", victim])
        assert not os.path.lexists(victim), "rm -r left the tree"
        assert s.trashed() == [], f"exempt entries reached the trash: {s.trashed()}"
        assert not os.path.exists(s.guarded["VORNIKA_SAFE_DELETE_REPORT_PATH"]), "report written"
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("58 entries under /tmp deleted directly")


def check_dotdot_row(s):
    """rm l/k/../victim with k a link elsewhere: the kernel removes elsewhere/victim."""
    w = s.work
    os.makedirs(os.path.join(w, "l"))
    os.makedirs(os.path.join(w, "elsewhere/inner"))
    os.symlink(os.path.join(w, "elsewhere/inner"), os.path.join(w, "l/k"))
    with open(os.path.join(w, "elsewhere/victim"), "w") as f:
        f.write("the real target\n")
    with open(os.path.join(w, "l/victim"), "w") as f:
        f.write("the lexical spot\n")
    s.run(["rm", "l/k/../victim"])
    assert not os.path.lexists(os.path.join(w, "elsewhere/victim")), "rm did not remove the target"
    with open(os.path.join(w, "l/victim")) as f:
        assert f.read() == "the lexical spot\n", "the file at the lexical spot was touched"
    restored, remaining = restore_all(w, s.env)
    assert restored == 1 and not remaining, (restored, remaining)
    with open(os.path.join(w, "elsewhere/victim")) as f:
        assert f.read() == "the real target\n"
    print("the real target was trashed and restored; the lexical spot kept its file")


def check_across_devices_row(s):
    """rm -r with the data home on a tmpfs: every entry is copied into the trash, then removed.

    One file belongs to another user, set-user-ID: its copy in the trash must be that user's,
    with its bits, not a set-user-ID program of root's. (trash-restore, copying it back across
    devices in turn, makes it root's again while it keeps the bits: trash-cli's own copy.)"""
    if os.geteuid() != 0:
        print("SKIP: mounting the data home's tmpfs needs root")
        raise SystemExit(0)
    data = os.path.join(s.root, "data")
    os.makedirs(data)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", data], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"SKIP: cannot mount a tmpfs: {r.stderr.strip()}")
        raise SystemExit(0)
    try:
        for env in (s.env, s.guarded):
            env["XDG_DATA_HOME"] = data
        s.trash = os.path.join(data, "Trash")
        victim = os.path.join(s.work, "v")
        build_tree(victim)
        setuid = os.path.join(victim, "a", "plain.txt")
        os.chown(setuid, 12345, 12345)
        os.chmod(setuid, 0o4755)

        def in_trash():
            # rm -r trashes entry by entry: find the file's entry by its recorded place.
            info = os.path.join(s.trash, "info")
            names = [n for n in os.listdir(info)
                     if f"\nPath={setuid}\n" in open(os.path.join(info, n), encoding="utf-8").read()]
            assert len(names) == 1, f"entries for {setuid}: {names}"
            st = os.lstat(os.path.join(s.trash, "files", names[0][:-len(".trashinfo")]))
            assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (12345, 12345, 0o4755), \
                f"the set-user-ID file is {st.st_uid}:{st.st_gid} {oct(st.st_mode & 0o7777)} in the trash"
            assert os.listdir(os.path.join(s.trash, ".incomplete")) == [], "staging left behind"

        check_tree_row(s, [["rm", "-r", "v"]], built=True, in_trash=in_trash)
    finally:
        subprocess.run(["umount", "-l", data])


def check_bulk_guard_sigchld_row(s):
    """rm -r with the bulk guard on, in a process that inherited SIGCHLD ignored."""
    script = os.path.join(s.root, "allow.js")
    with open(script, "w") as f:
        f.write("process.exit(0)\n")
    os.makedirs(os.path.join(s.root, "state"))
    ignore_then_rm = ("import os, signal\n"
                      "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                      "os.execvp('rm', ['rm', '-r', 'v'])\n")
    check_tree_row(s, [["env", f"VORNIKA_SAFE_DELETE_BULK_STATE_DIR={os.path.join(s.root, 'state')}",
                        "VORNIKA_TOOL_CALL_ID=programs", f"VORNIKA_SAFE_DELETE_BULK_GUARD={script}",
                        f"VORNIKA_NODE_BIN={shutil.which('node')}",
                        sys.executable, "-c", ignore_then_rm]])


# A daemon closes every descriptor and opens its own; a program may also put a file on a
# number of its choosing. The guard's kept descriptors of the trash must give way in both
# cases: the program's files stay open and written, and every deletion still reaches the trash.
CLOSED_DESCRIPTORS = r"""
import os
for name in ("first", "second", "third"):
    with open(name, "w") as f:
        f.write(name + "\n")
os.remove("first")
os.closerange(3, 1 << 16)
logs = [open(f"log{i}", "w") for i in range(8)]
os.remove("second")
def trash_fds():
    fds = []
    for n in os.listdir("/proc/self/fd"):
        try:
            if "/Trash" in os.readlink(f"/proc/self/fd/{n}"):
                fds.append(int(n))
        except OSError:
            pass
    return fds
taken = trash_fds()
assert taken, "the guard keeps no descriptor of the trash"
mine = os.open("taken", os.O_WRONLY | os.O_CREAT, 0o644)
for n in taken:
    os.dup2(mine, n)
os.remove("third")
for n in taken:
    assert os.path.samestat(os.fstat(n), os.fstat(mine)), f"descriptor {n} was closed or replaced"
    os.write(n, b"x")
for i, f in enumerate(logs):
    f.write(f"line {i}\n")
    f.close()
"""


def check_closed_descriptors_row(s):
    """A program closes or takes over the guard's kept descriptors between two deletions."""
    s.run([sys.executable, "-c", CLOSED_DESCRIPTORS])
    for i in range(8):
        with open(os.path.join(s.work, f"log{i}")) as f:
            assert f.read() == f"line {i}\n", f"log{i} lost its line"
    with open(os.path.join(s.work, "taken"), "rb") as f:
        data = f.read()
    assert data and set(data) == {ord("x")}, f"the file put on the kept numbers holds {data!r}"
    assert s.trashed() == ["first", "second", "third"], s.trashed()
    restored, remaining = restore_all(s.work, s.env)
    assert restored == 3 and not remaining, (restored, remaining)
    for name in ("first", "second", "third"):
        with open(os.path.join(s.work, name)) as f:
            assert f.read() == name + "\n", f"{name} came back changed"
    print("the program's files kept their data; 3 deletions trashed and restored")


def check_long_row(s):
    """rm -r in a working directory past PATH_MAX: every entry trashed, with its long Path."""
    deep = s.work
    os.chdir(deep)
    part = "d" * 200
    depth = 0
    while len(os.getcwd()) + len(part) < 5200 or depth < 3:
        os.mkdir(part)
        os.chdir(part)
        depth += 1
    os.mkdir("tree")
    for n in ["one.txt", "two\n%41.txt"]:
        with open(os.path.join("tree", n), "w") as f:
            f.write(n)
    long_dir = os.path.join(s.work, *([part] * depth))
    assert len(long_dir) > 4096
    # cwd=None: rm starts in this process's (deep) working directory.
    r = subprocess.run(["rm", "-r", "tree"], env=s.guarded, capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert not os.path.lexists("tree")
    names = s.trashed()
    assert names == sorted(["one.txt", "tree", "two\n%41.txt"]), names
    info = os.path.join(s.trash, "info")
    from urllib.parse import unquote
    for n in names:
        with open(os.path.join(info, n + ".trashinfo")) as f:
            path = [unquote(l[5:]) for l in f.read().splitlines() if l.startswith("Path=")][0]
        expected = os.path.join(long_dir, "tree") + ("" if n == "tree" else "/" + n)
        assert path == expected, (path[-80:], expected[-80:])
    with open(os.path.join(s.trash, "files", "one.txt")) as f:
        assert f.read() == "one.txt"
    os.chdir("/")
    print(f"3 entries under a {len(long_dir)}-byte directory trashed with their full paths")


def trash_paths(s):
    """trash name -> the Path= of its info file, decoded."""
    from urllib.parse import unquote
    info = os.path.join(s.trash, "info")
    out = {}
    for n in os.listdir(info):
        with open(os.path.join(info, n)) as f:
            out[n[:-len(".trashinfo")]] = [unquote(l[5:]) for l in f.read().splitlines() if l.startswith("Path=")][0]
    return out


# Makes a chain of DEPTH directories "dd" below ROOT with a file f<level>.txt every 500 levels
# and at the bottom, through descriptors (its path is too long for the system's path calls).
# With a third argument it then deletes, guarded, "b.txt" at the bottom, renames the
# directory at level 1800 to "moved" and deletes "c.txt" there: the trash must record the
# path as it is at each deletion, not as it was at the first.
DEEP_CHAIN = r"""
import os, sys
root, depth = sys.argv[1], int(sys.argv[2])
fd = os.open(root, os.O_RDONLY)
mid = None
def put(fd, name):
    with open(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
        f.write(name)
for level in range(1, depth + 1):
    os.mkdir("dd", dir_fd=fd)
    below = os.open("dd", os.O_RDONLY, dir_fd=fd)
    if fd != mid:
        os.close(fd)
    fd = below
    if level == 1799:
        mid = fd
    if level % 500 == 0 or level == depth:
        put(fd, f"f{level}.txt")
if len(sys.argv) > 3:
    put(fd, "b.txt"); put(fd, "c.txt")
    os.unlink("b.txt", dir_fd=fd)
    os.rename("dd", "moved", src_dir_fd=mid, dst_dir_fd=mid)
    os.unlink("c.txt", dir_fd=fd)
"""


def check_deep_tree_row(s):
    """rm -rf of a chain twice PATH_MAX deep; then a rename between two deletions below it."""
    depth = 3000
    root = os.path.join(s.work, "deep")
    os.mkdir(root)
    subprocess.run([sys.executable, "-c", DEEP_CHAIN, root, str(depth)], check=True)
    expected = [root]
    here = root
    for level in range(1, depth + 1):
        here += "/dd"
        expected.append(here)
        if level % 500 == 0 or level == depth:
            expected.append(here + f"/f{level}.txt")
    expected.sort()
    assert len(max(expected, key=len)) > 2 * 4096
    s.run(["rm", "-rf", "deep"])
    assert not os.path.lexists(root), "rm -rf left the chain"
    paths = trash_paths(s)
    assert sorted(paths.values()) == expected, f"{len(paths)} entries trashed, {len(expected)} expected"
    with open(os.path.join(s.trash, "files", [n for n, p in paths.items() if p.endswith("/f3000.txt")][0])) as f:
        assert f.read() == "f3000.txt"
    for n in os.listdir(s.trash):
        shutil.rmtree(os.path.join(s.trash, n))

    chain = os.path.join(s.work, "chain")
    os.mkdir(chain)
    r = subprocess.run([sys.executable, "-c", DEEP_CHAIN, chain, str(depth), "rename"], env=s.guarded,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    paths = trash_paths(s)
    bottom = chain + "/dd" * depth
    moved = chain + "/dd" * 1799 + "/moved" + "/dd" * (depth - 1800)
    assert paths == {"b.txt": bottom + "/b.txt", "c.txt": moved + "/c.txt"}, \
        {n: "..." + p[-60:] for n, p in paths.items()}
    print(f"{len(expected)} entries of up to {len(max(expected, key=len))} bytes trashed with their paths; "
          "a rename between two deletions recorded")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hook", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("row")
    a = ap.parse_args()
    for tool in ["trash-restore", "rsync", "perl", "git", "node", "tar", "find"]:
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (scripts/setup.sh installs it)")
            return 0
    s = Scratch(a.scratch, a.hook)
    try:
        rows = tree_rows(a.bin)
        own_checks = {
            "tmp_tree": check_tmp_row,
            "dotdot_after_link": check_dotdot_row,
            "past_path_max": check_long_row,
            "past_path_max_tree": check_deep_tree_row,
            "closed_descriptors": check_closed_descriptors_row,
            "bulk_guard_sigchld_ignored": check_bulk_guard_sigchld_row,
            "rm_r_across_devices": check_across_devices_row,
        }
        if a.row in rows:
            check_tree_row(s, rows[a.row])
        elif a.row in own_checks:
            own_checks[a.row](s)
        else:
            print(f"unknown row {a.row}")
            return 2
    except AssertionError as e:
        print(f"FAILED {a.row}: {e}")
        return 1
    finally:
        os.chdir("/")
        s.cleanup()
    print(f"passed {a.row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
