#!/usr/bin/env python3
"""Keeps the layers of the source tree apart.

Every library folder sits in one layer and may include headers of its own layer and of the lower
layers it links, nothing else. The build enforces the same rule through the include paths that
each library receives from the libraries it links; this check names the offending line at once
and also covers headers that a build configuration happens not to compile.

Usage: check_layers.py <source root>      exits 1 and lists every include that crosses upwards
       check_layers.py --self-test         proves that the check catches such an include
       check_layers.py --paths <file> <source root> <compiler>
           reads the include paths of each library (one line each: layer, target, the paths its
           own sources compile with, the paths its users receive, ";" between paths) and checks
           that no header of a layer the library may not see is found through them, that the
           compiler agrees for one header of each such layer, and that each public header of the
           library preprocesses with just the paths its users receive
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

# Folder (relative to the source root) -> layer. A file belongs to the layer of the longest folder
# that contains it, so devicebase/util is not part of devicebase.
FOLDERS = {
    "ZAVLib/ZAVExport": "export",
    "platform": "platform",
    "devicebase/util": "util",
    "devicebase/crypto": "crypto",
    "log": "log",
    "ZAVLib/ZAVWire": "wire",
    "devicebase": "device",
    "ZAVLib/ZAVBusiness": "business",
    "service": "service",
    "plugins": "plugins",
    "logwin": "programs",
    "launcher": "programs",
}

# Layer -> the lower layers whose headers it may include: exactly the libraries it links.
ALLOWED = {
    "export": set(),
    "platform": {"export"},
    "util": {"export", "platform"},
    "crypto": {"export", "util"},
    "log": {"export", "util", "crypto"},
    "wire": {"export"},
    "device": {"export", "util", "crypto", "log", "wire"},
    "business": {"export", "platform", "util", "crypto", "log", "wire", "device"},
    "service": {"export", "platform", "util", "crypto", "log", "wire", "device", "business"},
    "plugins": {"export", "platform", "util", "crypto", "log", "wire", "device", "business"},
    "programs": {"export", "platform", "util", "crypto", "log", "wire", "device", "business"},
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)


def layer_of(rel_path):
    best = None
    for folder in FOLDERS:
        if rel_path == folder or rel_path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return FOLDERS[best] if best else None


def sources(root):
    for folder in FOLDERS:
        top = os.path.join(root, folder)
        for dirpath, _dirs, files in os.walk(top):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def check(root):
    """Returns one line per include that reaches a layer its file may not see."""
    files = sorted(set(sources(root)))
    by_name = {}
    for rel in files:
        by_name.setdefault(os.path.basename(rel), []).append(rel)

    problems = []
    for rel in files:
        own = layer_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            spelled = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            # The compiler looks beside the including file first.
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), spelled)).replace(os.sep, "/")
            if beside in files:
                candidates = [beside]
            else:
                candidates = [c for c in by_name.get(os.path.basename(spelled), [])
                              if c.endswith("/" + spelled) or c == spelled]
            if not candidates:
                continue  # Qt, the system, generated files
            layers = {layer_of(c) for c in candidates}
            if own in layers or layers & ALLOWED[own]:
                continue
            problems.append("%s:%d: layer '%s' includes \"%s\" of layer '%s' (allowed: %s)" % (
                rel, line, own, spelled, ", ".join(sorted(layers)),
                ", ".join(sorted(ALLOWED[own])) or "none"))
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        write("ZAVLib/ZAVExport/ZAVExport.h", "#pragma once\n")
        write("ZAVLib/ZAVWire/MODULE_ID.h", '#include "ZAVExport.h"\n')
        write("ZAVLib/ZAVBusiness/link/ZAVCmdIo.h", '#include "MODULE_ID.h"\n')
        write("devicebase/util/ZAVUtils.h", "#include <QString>\n")
        write("devicebase/tagDEVICE_ATTRIBUTE.h", '#include "MODULE_ID.h"\n#include "ZAVUtils.h"\n')
        clean = check(root)
        if clean:
            print("self-test: a tree that keeps its layers was reported:\n" + "\n".join(clean))
            return 1

        # Each a step upwards: devicebase into the business library, the utilities into devicebase
        # (devicebase/util is a lower layer than its parent folder), the wire types into the log.
        write("devicebase/ZAVDevice.cpp", '\n#include "ZAVCmdIo.h"\n')
        write("devicebase/util/ZAVUtils.cpp", '#include "tagDEVICE_ATTRIBUTE.h"\n')
        write("log/ZAVLogger.h", "#pragma once\n")
        write("ZAVLib/ZAVWire/tagVERSION.h", '#include "ZAVLogger.h"\n')
        found = check(root)
        expected = [
            "ZAVLib/ZAVWire/tagVERSION.h:1: layer 'wire' includes \"ZAVLogger.h\"",
            "devicebase/ZAVDevice.cpp:2: layer 'device' includes \"ZAVCmdIo.h\"",
            "devicebase/util/ZAVUtils.cpp:1: layer 'util' includes \"tagDEVICE_ATTRIBUTE.h\"",
        ]
        if len(found) != len(expected) or any(not f.startswith(e) for f, e in zip(found, expected)):
            print("self-test: expected\n  " + "\n  ".join(expected) + "\nfound\n  " + "\n  ".join(found))
            return 1
    print("self-test: every upward include was caught")
    return 0


def headers_by_layer(root):
    result = {}
    for rel in sources(root):
        if rel.endswith((".h", ".hpp")):
            result.setdefault(layer_of(rel), []).append(rel)
    for headers in result.values():
        headers.sort()
    return result


def preprocess(compiler, paths, text):
    args = [compiler, "-std=c++17", "-fPIC", "-E", "-o", os.devnull, "-x", "c++", "-"]
    args[1:1] = ["-I" + p for p in paths]
    run = subprocess.run(args, input=text, capture_output=True, text=True)
    return run.returncode, run.stderr


def check_paths(listing, root, compiler):
    headers = headers_by_layer(root)
    problems = []
    jobs = []
    with open(listing, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("|") for line in f if line.strip()]
    for layer, target, build, users in rows:
        build_paths = [p for p in build.split(";") if p]
        user_paths = [p for p in users.split(";") if p]
        visible = {os.path.basename(rel) for other, names in headers.items()
                   if other == layer or other in ALLOWED[layer] for rel in names}
        for other, names in sorted(headers.items()):
            if other == layer or other in ALLOWED[layer]:
                continue
            names = [rel for rel in names if os.path.basename(rel) not in visible]
            if not names:
                continue
            for path in build_paths:
                seen = [os.path.basename(rel) for rel in names
                        if os.path.isfile(os.path.join(path, os.path.basename(rel)))]
                if seen:
                    problems.append("%s (layer '%s') sees layer '%s' through %s (\"%s\", ...)" % (
                        target, layer, other, path, seen[0]))
            probe = os.path.basename(names[0])
            jobs.append(("forbidden", target, layer, other, probe, build_paths))
        for rel in headers.get(layer, []):
            jobs.append(("public", target, layer, layer, rel, user_paths))

    def run(job):
        kind, target, layer, other, header, paths = job
        if kind == "forbidden":
            rc, err = preprocess(compiler, paths, '#include "%s"\n' % header)
            if rc == 0 or header not in err:
                return "%s (layer '%s') compiles an include of \"%s\" (layer '%s')" % (
                    target, layer, header, other)
        else:
            rc, err = preprocess(compiler, paths, '#include "%s"\n' % os.path.join(root, header))
            if rc != 0:
                return "%s: public header %s does not preprocess for its users:\n%s" % (
                    target, header, err.strip())
        return None

    with ThreadPoolExecutor(max_workers=4) as pool:
        problems += [p for p in pool.map(run, jobs) if p]
    return problems, len(jobs)


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 5 and argv[1] == "--paths":
        problems, runs = check_paths(argv[2], argv[3], argv[4])
        for p in problems:
            print(p)
        if problems:
            return 1
        print("%d compiler runs: no library sees a layer above it; public headers stand" % runs)
        return 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) cross a layer upwards" % len(problems))
        return 1
    print("every include stays within its layer or below")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
