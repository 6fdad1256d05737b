#!/usr/bin/env python3
"""Keeps the layers of the source tree apart.

Every library folder sits in one layer and may include headers of its own layer and of the lower
layers it links, nothing else. The build enforces the same rule through the include paths that
each library receives from the libraries it links; this check names the offending line at once
and also covers headers that a build configuration happens not to compile.

Inside the business library the folders keep an order of their own (INNER_ORDER), and so do the
inner folders of its upgrade area: one shared library with one include path per folder, so only
this check holds a folder to the folders below it.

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
    "account": "account",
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
    "account": {"export", "platform", "util", "crypto", "log", "wire", "device", "business"},
    "service": {"export", "platform", "util", "crypto", "log", "wire", "device", "business", "account"},
    "plugins": {"export", "platform", "util", "crypto", "log", "wire", "device", "business"},
    "programs": {"export", "platform", "util", "crypto", "log", "wire", "device", "business"},
}

# Folder -> rows of its sub-folders, lowest first. A sub-folder may include headers of its own
# folder and of the folders of lower rows; the folders of one row do not include each other.
# Every sub-folder that holds sources has a place here, and a folder with an order of its own holds
# its sources in its sub-folders only. Between two files the outermost folder whose sub-folders
# differ decides: the upgrade area's inner folders keep their order among themselves, and the
# whole area stays where it is in the business library's.
INNER_ORDER = {
    "ZAVLib/ZAVBusiness": [
        ["link", "product"],
        ["commands"],
        ["filetransfer", "tables", "web"],
        ["export"],
        ["upgrade"],
        ["payload"],
    ],
    # The upgrade area: the engine (the upgrader, agent and refresher bases, the owner interface,
    # the settings), the packs (agents, refreshers, pack lists, signed containers), then the
    # battery gates and the upgraders of each generation beside each other, then the manager that
    # builds them and the pages' requests to it.
    "ZAVLib/ZAVBusiness/upgrade": [
        ["engine"],
        ["packs"],
        ["gates", "first-gen", "second-gen", "module", "register", "payload"],
        ["manager"],
    ],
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


def inner_places(rel_path):
    """Each folder with an order that holds the file, outermost first, as (folder, its sub-folder
    holding the file ("" when the file lies in the folder itself), whether that has a place)."""
    places = []
    for library in sorted(INNER_ORDER, key=len):
        if not rel_path.startswith(library + "/") or layer_of(rel_path) != layer_of(library):
            continue
        rest = rel_path[len(library) + 1:]
        folder = rest.split("/", 1)[0] if "/" in rest else ""
        placed = any(folder in row for row in INNER_ORDER[library])
        places.append((library, folder, placed))
        if not placed:
            break
    return places


def inner_allowed(library, folder):
    """The sub-folders below folder in its library's order."""
    below = set()
    for row in INNER_ORDER.get(library, []):
        if folder in row:
            return below
        below.update(row)
    return set()


def deciding_place(own_rel, target_rel):
    """The outermost folder with an order that holds both files in different sub-folders, with
    the two sub-folders; None when no such folder decides."""
    target_places = {library: folder for library, folder, _ in inner_places(target_rel)}
    for library, folder, _ in inner_places(own_rel):
        if library not in target_places:
            return None
        if target_places[library] != folder:
            return library, folder, target_places[library]
    return None


def may_include(own_rel, target_rel):
    own, target = layer_of(own_rel), layer_of(target_rel)
    if own != target:
        return target in ALLOWED[own]
    place = deciding_place(own_rel, target_rel)
    if place is None:
        return True
    library, own_folder, target_folder = place
    return target_folder in inner_allowed(library, own_folder)


def library_name(library):
    """A folder with an order as the messages name it: "business", "business/upgrade"."""
    outer = min((other for other in INNER_ORDER if library == other or library.startswith(other + "/")), key=len)
    return FOLDERS[outer] + library[len(outer):]


def folder_name(library, folder):
    """A sub-folder as the messages name it: "business/upgrade/engine"."""
    return "%s/%s" % (library_name(library), folder)


def layer_name(rel_path):
    places = inner_places(rel_path)
    if not places or not places[-1][2]:
        return layer_of(rel_path)
    return folder_name(places[-1][0], places[-1][1])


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
        places = inner_places(rel)
        if places and not places[-1][2]:
            library, folder, _ = places[-1]
            problems.append("%s: folder '%s' has no place in the order of layer '%s'" % (
                rel, folder or ".", library_name(library)))
            continue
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
            if any(may_include(rel, c) for c in candidates):
                continue
            if places and all(layer_of(c) == own for c in candidates):
                place = deciding_place(rel, candidates[0])
                below = sorted(folder_name(place[0], f) for f in inner_allowed(place[0], place[1])) if place else []
                problems.append("%s:%d: layer '%s' includes \"%s\" of layer '%s' (allowed: %s)" % (
                    rel, line, layer_name(rel), spelled, ", ".join(sorted({layer_name(c) for c in candidates})),
                    ", ".join(below) or "none"))
                continue
            layers = {layer_of(c) for c in candidates}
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
        # The business library downwards: commands on link and product, upgrade on commands and
        # export, a file beside its own folder's header.
        write("ZAVLib/ZAVBusiness/product/ModuleDescriptor.h", '#include "MODULE_ID.h"\n')
        write("ZAVLib/ZAVBusiness/commands/ZAVGeneralCommandSet.h",
              '#include "ZAVCmdIo.h"\n#include "ModuleDescriptor.h"\n#include "tagDEVICE_ATTRIBUTE.h"\n')
        write("ZAVLib/ZAVBusiness/export/Tar.h", '#include "ZAVUtils.h"\n')
        write("ZAVLib/ZAVBusiness/tables/ZAVDynamicTableMgr.h", '#include "ZAVGeneralCommandSet.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/second-gen/ZAVFirmUpgrader2.h",
              '#include "ZAVGeneralCommandSet.h"\n#include "Tar.h"\n#include "ZAVCmdIo.h"\n'
              '#include "ZAVFirmwareUpgrader.h"\n#include "ZAVFirmServiceAgent2.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/second-gen/ZAVFirmUpgrader2.cpp", '#include "ZAVFirmUpgrader2.h"\n')
        # The upgrade area's own order: the manager on the upgraders, the packs and the engine;
        # the packs on the engine; the payload folder of the library above the whole area.
        write("ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.h", '#include "ZAVGeneralCommandSet.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmServiceAgent2.h", '#include "ZAVFirmwareUpgrader.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/register/ZAVFirmRegisterUpgrader.h", '#include "ZAVFirmServiceAgent2.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/manager/ZAVUpgradeMgr.cpp",
              '#include "ZAVFirmUpgrader2.h"\n#include "ZAVFirmRegisterUpgrader.h"\n#include "ZAVFirmwareUpgrader.h"\n')
        write("ZAVLib/ZAVBusiness/payload/ZAVDataCleanerMgr.h", '#include "ZAVFirmwareUpgrader.h"\n')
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
        # Inside the business library: the link onto an upgrader, one folder onto another of its
        # row, a folder that has no place in the order.
        write("ZAVLib/ZAVBusiness/link/ZAVCmdIo.cpp", '#include "ZAVCmdIo.h"\n#include "ZAVFirmUpgrader2.h"\n')
        write("ZAVLib/ZAVBusiness/tables/ZAVDynamicTableMgr.cpp", '#include "Tar.h"\n')
        write("ZAVLib/ZAVBusiness/jobs/ZAVJob.h", "#pragma once\n")
        # Inside the upgrade area: the engine onto the manager, an upgrader onto another of its
        # row, the packs onto the business library's payload folder, a file in the area itself
        # and one in an inner folder without a place.
        write("ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp", '#include "ZAVUpgradeMgr.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/manager/ZAVUpgradeMgr.h", "#pragma once\n")
        write("ZAVLib/ZAVBusiness/upgrade/register/ZAVFirmRegisterUpgrader.cpp", '#include "ZAVFirmUpgrader2.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmServiceAgent2.cpp", '#include "ZAVDataCleanerMgr.h"\n')
        write("ZAVLib/ZAVBusiness/upgrade/ZAVUpgradeSettings.h", "#pragma once\n")
        write("ZAVLib/ZAVBusiness/upgrade/fourth-gen/ZAVFirmUpgrader4.h", "#pragma once\n")
        found = check(root)
        expected = [
            "ZAVLib/ZAVBusiness/jobs/ZAVJob.h: folder 'jobs' has no place in the order of layer 'business'",
            "ZAVLib/ZAVBusiness/link/ZAVCmdIo.cpp:2: layer 'business/link' includes \"ZAVFirmUpgrader2.h\" "
            "of layer 'business/upgrade/second-gen'",
            "ZAVLib/ZAVBusiness/tables/ZAVDynamicTableMgr.cpp:1: layer 'business/tables' includes \"Tar.h\" "
            "of layer 'business/export'",
            "ZAVLib/ZAVBusiness/upgrade/ZAVUpgradeSettings.h: folder '.' has no place in the order of layer "
            "'business/upgrade'",
            "ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp:1: layer 'business/upgrade/engine' includes "
            "\"ZAVUpgradeMgr.h\" of layer 'business/upgrade/manager' (allowed: none)",
            "ZAVLib/ZAVBusiness/upgrade/fourth-gen/ZAVFirmUpgrader4.h: folder 'fourth-gen' has no place in the "
            "order of layer 'business/upgrade'",
            "ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmServiceAgent2.cpp:1: layer 'business/upgrade/packs' includes "
            "\"ZAVDataCleanerMgr.h\" of layer 'business/payload' (allowed: business/commands, business/export, "
            "business/filetransfer, business/link, business/product, business/tables, business/web)",
            "ZAVLib/ZAVBusiness/upgrade/register/ZAVFirmRegisterUpgrader.cpp:1: layer 'business/upgrade/register' "
            "includes \"ZAVFirmUpgrader2.h\" of layer 'business/upgrade/second-gen' (allowed: "
            "business/upgrade/engine, business/upgrade/packs)",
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
        # A layer's public headers are preprocessed together, in one run per target: every
        # include of each of them must resolve for the users. Only a failing run is gone through
        # header by header, to name the one that does not stand.
        if headers.get(layer):
            jobs.append(("public", target, layer, layer, headers[layer], user_paths))

    def run(job):
        kind, target, layer, other, header, paths = job
        if kind == "forbidden":
            rc, err = preprocess(compiler, paths, '#include "%s"\n' % header)
            if rc == 0 or header not in err:
                return "%s (layer '%s') compiles an include of \"%s\" (layer '%s')" % (
                    target, layer, header, other)
        else:
            text = "".join('#include "%s"\n' % os.path.join(root, rel) for rel in header)
            if preprocess(compiler, paths, text)[0] == 0:
                return None
            for rel in header:
                rc, err = preprocess(compiler, paths, '#include "%s"\n' % os.path.join(root, rel))
                if rc != 0:
                    return "%s: public header %s does not preprocess for its users:\n%s" % (
                        target, rel, err.strip())
            return "%s: its public headers do not preprocess together for its users" % target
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
