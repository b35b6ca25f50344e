#!/usr/bin/env python3
"""docs/ARCHITECTURE.md is a map a newcomer follows without the code beside
it, so every hop on it must be where it says: each file a row names exists,
and each function it names is defined or called in one of that row's files
(a rename or a move that forgets the map fails here).

usage: architecture_test.py SOURCE_DIR
"""
import os
import re
import sys

CODE = re.compile(r"`([^`]+)`")
PATH = re.compile(r"^[\w.-]+(/[\w.-]+)+$|^[\w-]+\.(cpp|c|h|js|html|css|def|py|cmake)$")
# A function as the map writes it: name, Class::name, name() or name(args).
FUNCTION = re.compile(r"^(?:[A-Za-z_]\w*::)?[A-Za-z_]\w*(?:\(.*\))?$")


def row_cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def main():
    top = sys.argv[1]
    doc = os.path.join(top, "docs", "ARCHITECTURE.md")
    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    faults = []
    hops = 0
    section = ""
    for n, line in enumerate(lines, 1):
        if line.startswith("## "):
            section = line[3:]
        if not section.startswith("Path ") or not line.startswith("| ") or line.startswith("| #") or "---" in line:
            continue
        cells = row_cells(line)
        if len(cells) < 4:
            continue
        hops += 1
        files, names = [], []
        for cell in cells[1:4]:
            for code in CODE.findall(cell):
                code = code.strip()
                if PATH.match(code) and "/" in code:
                    files.append(code)
                elif FUNCTION.match(code) and not code.isupper() and not code.startswith(("Op::", "UISVR_")):
                    names.append(code.split("(")[0])
        for path in files:
            if not os.path.exists(os.path.join(top, path)):
                faults.append(f"ARCHITECTURE.md:{n}: {path} does not exist")
        texts = []
        for path in files:
            full = os.path.join(top, path)
            if os.path.isfile(full):
                with open(full, encoding="utf-8", errors="replace") as f:
                    texts.append(f.read())
        if not texts:
            faults.append(f"ARCHITECTURE.md:{n}: the hop names no file")
            continue
        for name in names:
            bare = name.split("::")[-1]
            if not any(re.search(r"\b" + re.escape(bare) + r"\b", t) for t in texts):
                faults.append(f"ARCHITECTURE.md:{n}: {name} is in none of {', '.join(files)}")
    for f in faults:
        print(f)
    if hops < 20:
        print(f"only {hops} hops found: are the paths' tables still there?")
        return 1
    print(f"{hops} hops checked, {len(faults)} wrong")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
