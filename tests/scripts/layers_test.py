#!/usr/bin/env python3
"""The layers run one way: every quoted #include of a folder resolves to a
header of that folder or of a folder it may use (docs/ARCHITECTURE.md draws
them). A header whose name two folders share is refused too: which one is
meant would depend on the order of the include directories.

usage: layers_test.py SOURCE_DIR
"""
import os
import re
import sys

# Where quoted includes are looked up, besides the including file's own
# folder: the daemon's headers are named by role folder ("display/window.h")
# from src/, the others by their name alone.
ROOTS = ["wire", "platform", "src", "client", "tools/common", "tools/devices",
         "tools/emu", "tools/scenario", "tests/support"]

# Each folder and the folders it may include from (its own always).
BELOW = {
    "wire": [],
    "platform": ["wire"],
    "src": ["platform", "wire"],
    "client": ["wire"],
    "tools/common": ["src", "platform", "wire"],
    "tools/devices": ["tools/common", "client", "src", "platform", "wire"],
    "tools/emu": ["tools/devices", "tools/common", "client", "src", "platform", "wire"],
    "tools/scenario": ["tools/devices", "tools/common", "client", "src", "platform", "wire"],
    # The programs put the parts together; tests and benchmarks use anything.
    "tools": ["tools/emu", "tools/scenario", "tools/devices", "tools/common", "client", "src", "platform", "wire"],
    "tests": ROOTS,
    "bench": ROOTS,
    "examples": ["client"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The layer a file of the tree belongs to: the longest BELOW key that holds it."""
    best = None
    for f in BELOW:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    top = sys.argv[1]
    os.chdir(top)
    faults = []
    checked = 0
    for layer in BELOW:
        for dirpath, dirs, files in os.walk(layer):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "corpus")]
            if folder_of(dirpath) != layer and layer != "tests":
                continue  # a sub-folder that is a layer of its own
            for name in files:
                if not name.endswith((".c", ".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                own = folder_of(path)
                allowed = set(BELOW[own]) | {own}
                for inc in INCLUDE.findall(text):
                    checked += 1
                    if os.path.exists(os.path.join(dirpath, inc)):
                        found = [folder_of(os.path.normpath(os.path.join(dirpath, inc)))]
                    else:
                        found = [r for r in ROOTS if os.path.exists(os.path.join(r, inc))]
                    if not found:
                        continue  # made at build time, or a system header in quotes
                    if len(found) > 1:
                        faults.append(f'{path}: "{inc}" is in {" and ".join(found)}: give one of them another name')
                    elif found[0] not in allowed:
                        faults.append(f'{path}: "{inc}" is in {found[0]}, which {own} may not use '
                                      f'(it may use {", ".join(sorted(allowed - {own})) or "nothing but itself"})')
    for f in faults:
        print(f)
    if not checked:
        print("no include was found: is", top, "the source tree?")
        return 1
    print(f"{checked} includes checked, {len(faults)} against the layers")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
