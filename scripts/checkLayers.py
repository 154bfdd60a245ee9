#!/usr/bin/env python3
"""Checks that the library's layers call only downwards.

The folders of src/ are layers, lowest first: base, stages, io, run, and
src itself (the command line and the program). A module may include the
headers of its own layer and of the layers below it, never those of a layer
above. Every quoted #include of every source and header of src/ is checked
against the folder its header lies in, and so is every declaration of a
function that a higher layer's header declares (a call without the include).
Prints each offending line and exits with 1; prints a summary and exits
with 0 when there is none.

Usage: checkLayers.py [SOURCE_DIR]   (default: the folder above this script)
"""
import os
import re
import sys

LAYERS = ["base", "stages", "io", "run", ""]


def layer_of(src, path):
    rel = os.path.relpath(path, src)
    top = rel.split(os.sep)[0] if os.sep in rel else ""
    return LAYERS.index(top) if top in LAYERS else None


def main():
    root = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    src = os.path.join(root, "src")
    files = []
    for folder in LAYERS:
        d = os.path.join(src, folder)
        files += [os.path.join(d, f) for f in sorted(os.listdir(d)) if f.endswith((".h", ".cpp"))]
    headers = {}
    for f in files:
        if f.endswith(".h"):
            name = os.path.basename(f)
            if name in headers:
                print("two headers named %s: %s and %s" % (name, headers[name], f))
                return 1
            headers[name] = f
    # The functions and classes each header declares at its top level.
    declared = {}
    keywords = {"if", "for", "while", "switch", "return", "sizeof", "defined", "static_assert"}
    decl = re.compile(r"^(?=[A-Za-z_])(?:[\w:<>,*& ]+[ *&])?(\w+)\s*\(|^(?:class|struct)\s+(\w+)\s*[{:]", re.M)
    for name, h in headers.items():
        for m in decl.finditer(open(h).read()):
            if (m.group(1) or m.group(2)) not in keywords:
                declared.setdefault(m.group(1) or m.group(2), h)
    faults = 0
    includes = 0
    for f in files:
        mine = layer_of(src, f)
        text = open(f).read()
        for n, line in enumerate(text.split("\n"), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if m:
                includes += 1
                target = headers.get(os.path.basename(m.group(1)))
                if target is None:
                    print("%s:%d: includes %s, which is no header of the library" % (f, n, m.group(1)))
                    faults += 1
                elif layer_of(src, target) > mine:
                    print("%s:%d: includes %s of a higher layer" % (f, n, os.path.relpath(target, src)))
                    faults += 1
                continue
            # A declaration of a higher layer's function, written out by hand.
            m = re.match(r"^(?=[A-Za-z_])[\w:<>,*& ]+[ *&](\w+)\s*\([^;{]*\)\s*;", line)
            if m and m.group(1) in declared and declared[m.group(1)] != f:
                owner = declared[m.group(1)]
                if layer_of(src, owner) > mine and not f.endswith(os.path.basename(owner)[:-2] + ".cpp"):
                    print("%s:%d: declares %s of %s, a higher layer" % (f, n, m.group(1), os.path.relpath(owner, src)))
                    faults += 1
    if faults:
        return 1
    print("layers: %d files, %d includes, none upwards" % (len(files), includes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
