#!/usr/bin/env python3
"""Compares the names a built library exports with the list in exports.txt,
both ways: every listed name is exported and nothing else is."""
import re
import subprocess
import sys


def listed(path):
    names = []
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line:
            names.append(line)
    return names


def exported_elf(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    return [l.split()[-1] for l in out.splitlines() if l.strip()]


def exported_pe(lib, objdump):
    out = subprocess.run([objdump, "-p", lib], check=True,
                         capture_output=True, text=True).stdout
    names, inside = [], False
    for line in out.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            inside = True
            continue
        if inside:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not m:
                break
            names.append(m.group(1))
    return names


def main():
    exports, lib = sys.argv[1], sys.argv[2]
    want = listed(exports)
    if lib.lower().endswith(".dll"):
        got = exported_pe(lib, sys.argv[3] if len(sys.argv) > 3 else "objdump")
    else:
        got = exported_elf(lib)
    dup = sorted({n for n in want if want.count(n) > 1})
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    for label, names in (("listed twice", dup), ("listed but not exported", missing),
                         ("exported but not listed", extra)):
        for n in names:
            print(f"{label}: {n}")
    if dup or missing or extra:
        return 1
    print(f"{len(want)} names exported, exactly the list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
