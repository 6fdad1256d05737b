#!/usr/bin/env python3
"""Checks that a built tree can be moved or installed as a whole.

Usage: check_runpath.py <build folder> <application folder>

1. No program or shared library under the build folder names a folder of the build tree by its
   absolute path in its run-time search path (RUNPATH or RPATH, as readelf shows them): each finds
   the tree's libraries relative to its own folder ($ORIGIN).
2. The application folder copied elsewhere: the loader finds every library that its programs,
   libraries and plug-ins need (ldd), and those of the tree in the copy, not in the build folder.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ELF_MAGIC = b"\x7fELF"
ET_EXEC, ET_DYN = 2, 3
SKIPPED_FOLDERS = {"CMakeFiles", "Testing"}


def linked_elf_files(root):
    """Programs and shared objects under root (object files and archives left out)."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_FOLDERS and not d.endswith("_autogen")]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                head = f.read(18)
            if len(head) < 18 or head[:4] != ELF_MAGIC:
                continue
            little = head[5] == 1
            kind = int.from_bytes(head[16:18], "little" if little else "big")
            if kind in (ET_EXEC, ET_DYN):
                yield path


def search_paths(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    paths = []
    for match in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\]", out):
        paths += [p for p in match.group(1).split(":") if p]
    return paths


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def absolute_entries(build):
    """(file, entry) for every search path entry that names the build tree by its absolute path."""
    found = []
    for path in linked_elf_files(build):
        for entry in search_paths(path):
            if not entry.startswith("$ORIGIN") and inside(entry, build):
                found.append((os.path.relpath(path, build), entry))
    return found


def resolutions(path):
    """{library: resolved path or None} as the loader resolves them for path."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = subprocess.run(["ldd", path], capture_output=True, text=True, env=env).stdout
    found = {}
    for line in out.splitlines():
        match = re.match(r"\s*(\S+) => (not found|(\S+) \(0x[0-9a-f]+\))", line)
        if match:
            found[match.group(1)] = match.group(3)
    return found


def moved_tree_problems(build, app):
    problems = []
    own = {os.path.basename(p) for p in linked_elf_files(app)}
    with tempfile.TemporaryDirectory() as moved_root:
        moved = os.path.join(moved_root, "app")
        shutil.copytree(app, moved, symlinks=True)
        checked = 0
        for path in linked_elf_files(moved):
            checked += 1
            name = os.path.relpath(path, moved)
            for library, resolved in resolutions(path).items():
                if resolved is None:
                    problems.append(f"{name}: {library} not found once moved")
                elif inside(resolved, build):
                    problems.append(f"{name}: {library} still taken from the build folder ({resolved})")
                elif library in own and not inside(resolved, moved):
                    problems.append(f"{name}: {library} taken from {resolved}, not from the moved folder")
        if checked == 0:
            problems.append(f"no program or library in {app}")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, app = sys.argv[1], sys.argv[2]
    failures = [f"{f}: search path {e} is the build folder's absolute path" for f, e in absolute_entries(build)]
    failures += moved_tree_problems(build, app)
    for line in failures:
        print(line)
    if failures:
        print(f"{len(failures)} problems: the tree cannot be moved", file=sys.stderr)
        return 1
    print("every program and library finds the tree's libraries relative to itself")
    return 0


if __name__ == "__main__":
    sys.exit(main())
