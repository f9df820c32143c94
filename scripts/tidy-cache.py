#!/usr/bin/env python3
"""clang-tidy over translation units, skipping those whose result is already known.

  scripts/tidy-cache.py --root DIR --build BUILD_DIR [--jobs N] [--list] FILE...

A unit is analysed again unless a clean result is stored under a key made of the clang-tidy
version, every .clang-tidy between the unit and the root, the unit's compile command and the
unit preprocessed with that command: a change to the file, to any header it includes (also
through a macro), to the flags or to the checks gives a new key. Only clean results are
stored, so a finding is reported by every run until it is fixed. The checkout's own path is
taken out of the key, so a clone in another folder reuses the results of this one.

The cache is $KAVELO_TIDY_CACHE, else $XDG_CACHE_HOME/kavelo/tidy (~/.cache/kavelo/tidy).
Prints what clang-tidy prints and one summary line; --list also names each unit as
"analysed FILE" or "cached FILE". Exits 1 on any finding or failure.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

TIDY = os.environ.get("KAVELO_CLANG_TIDY", "clang-tidy-14")
PREPROCESSOR = os.environ.get("KAVELO_TIDY_PREPROCESSOR", "clang++-14")
KEEP_DAYS = 30


def command_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def without_pch(args):
    """The command without a precompiled header: clang-tidy reads each unit's own includes."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-Winvalid-pch":
            i += 1
            continue
        if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2
            continue
        if (a == "-Xclang" and i + 3 < len(args) and args[i + 1] in ("-include-pch", "-include")
                and args[i + 2] == "-Xclang" and "cmake_pch" in args[i + 3]):
            i += 4
            continue
        out.append(a)
        i += 1
    return out


def preprocess_args(args):
    """The compile command turned into one that writes the preprocessed unit to stdout, comments
    kept: a NOLINT changes the result."""
    out = [PREPROCESSOR]
    i = 1
    while i < len(args):
        a = args[i]
        # No object and no dependency file: the build's own must stay as they are.
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith(("-o", "-MF", "-MT", "-MQ")):
            i += 1
            continue
        out.append(a)
        i += 1
    return out + ["-E", "-CC", "-Wno-unknown-warning-option", "-Wno-unused-command-line-argument",
                  "-o", "-"]


def tidy_configs(path, root):
    """Every .clang-tidy from the unit's folder up to the root, nearest last."""
    found = []
    d = os.path.dirname(path)
    while True:
        f = os.path.join(d, ".clang-tidy")
        if os.path.isfile(f):
            with open(f, "rb") as fh:
                found.append((os.path.relpath(f, root).encode(), fh.read()))
        if d == root or os.path.dirname(d) == d:
            break
        d = os.path.dirname(d)
    return list(reversed(found))


class Cache:
    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)

    def path(self, key):
        return os.path.join(self.dir, key[:2], key)

    def has(self, key):
        p = self.path(key)
        if not os.path.isfile(p):
            return False
        try:
            os.utime(p)
        except OSError:
            pass
        return True

    def put(self, key):
        p = self.path(key)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(p))
        os.close(fd)
        os.replace(tmp, p)

    def prune(self):
        limit = time.time() - KEEP_DAYS * 86400
        for sub in os.listdir(self.dir):
            d = os.path.join(self.dir, sub)
            if not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                p = os.path.join(d, name)
                try:
                    if os.path.getmtime(p) < limit:
                        os.unlink(p)
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("files", nargs="*")
    opts = ap.parse_args()
    root = os.path.realpath(opts.root)
    build = os.path.realpath(opts.build)

    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as fh:
        database = json.load(fh)
    entries = {}
    for e in database:
        f = os.path.realpath(os.path.join(e["directory"], e["file"]))
        args = without_pch(command_args(e))
        entries[f] = {"directory": e["directory"], "file": f, "arguments": args}

    # clang-tidy reads this copy of the database, without the precompiled headers.
    db_dir = os.path.join(build, "tidy-db")
    os.makedirs(db_dir, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=db_dir)
    with os.fdopen(fd, "w", encoding="utf-8") as fh:
        json.dump(list(entries.values()), fh, indent=0)
    os.replace(tmp, os.path.join(db_dir, "compile_commands.json"))

    cache_dir = os.environ.get("KAVELO_TIDY_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kavelo", "tidy")
    cache = Cache(cache_dir)
    version = subprocess.run([TIDY, "--version"], capture_output=True, check=False).stdout
    root_b = root.encode()

    def normal(data):
        return data.replace(root_b, b"@ROOT@")

    def key_of(path):
        e = entries.get(path)
        if e is None:
            return None, "not in the compile database"
        pre = subprocess.run(preprocess_args(e["arguments"]), cwd=e["directory"],
                             capture_output=True, check=False)
        if pre.returncode != 0:
            return None, pre.stderr.decode(errors="replace")
        h = hashlib.sha256()
        for part in [b"kavelo-tidy-1", version, normal(e["directory"].encode()),
                     normal("\0".join(e["arguments"][1:]).encode())]:
            h.update(len(part).to_bytes(8, "little") + part)
        for name, text in tidy_configs(path, root):
            h.update(len(name).to_bytes(8, "little") + name)
            h.update(len(text).to_bytes(8, "little") + text)
        text = normal(pre.stdout)
        h.update(len(text).to_bytes(8, "little") + text)
        return h.hexdigest(), None

    def one(path):
        path = os.path.realpath(path)
        # Without a key (the unit does not preprocess) it is simply analysed: clang-tidy names
        # the problem.
        key, _ = key_of(path)
        if key is not None and cache.has(key):
            return path, "cached", b""
        run = subprocess.run([TIDY, "-p", db_dir, "--quiet", path], capture_output=True,
                             check=False)
        out = run.stdout
        clean = run.returncode == 0 and b"warning:" not in out and b"error:" not in out
        if clean and key is not None:
            cache.put(key)
        if not clean and not out.strip():
            out = run.stderr
        return path, "analysed" if clean else "failed", out

    counts = {"cached": 0, "analysed": 0, "failed": 0}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for path, how, out in pool.map(one, opts.files):
            counts[how] += 1
            if out:
                sys.stdout.buffer.write(out)
                if not out.endswith(b"\n"):
                    sys.stdout.buffer.write(b"\n")
            if opts.list:
                word = "cached" if how == "cached" else "analysed"
                print(f"{word} {os.path.relpath(path, root)}")
            sys.stdout.flush()
    cache.prune()
    total = len(opts.files)
    print(f"clang-tidy: {total} files, {counts['analysed'] + counts['failed']} analysed, "
          f"{counts['cached']} from the cache, {counts['failed']} with findings")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
