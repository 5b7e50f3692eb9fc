#!/usr/bin/env python3
"""Checks the tree's includes and links against the module map.

The map is the block of CONTRIBUTING.md between the lines
"<!-- module map -->" and "<!-- end of module map -->": one line per
module, "    MODULE -> ALLOWED...", naming every module it may include and
link besides itself. Descriptions on the lines below an arrow line are
left alone.

Checked:
- every #include "internal/..." or "cmd/..." of a module's own sources
  names the module itself or one it may include; headers in a testing/
  folder only from tests;
- tests (*_test.cpp, testing/ folders, tests/, fuzz/, bench/, lab/) may
  include any module under internal/, but nothing of cmd/ outside cmd/;
- each ketctl_module(...)'s DEPS and PRIVATE_DEPS, and each cmd/ executable's
  target_link_libraries, link only modules the map allows,
  and no test library.

    scripts/check_includes.py [ROOT]     check ROOT (default: the repository)
    scripts/check_includes.py --self-test
"""
import os
import re
import sys
import tempfile

MAP_START = "<!-- module map -->"
MAP_END = "<!-- end of module map -->"
ARROW = re.compile(r"^ {4}([a-z_/-]+) +-> *([a-z_/ -]*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:internal|cmd)/[^"]+)"', re.M)
TEST_TREES = ("tests/", "fuzz/", "bench/", "lab/")
SOURCE_EXT = (".h", ".cpp", ".cc", ".hpp")


def read_map(root):
    path = os.path.join(root, "CONTRIBUTING.md")
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    try:
        start = lines.index(MAP_START)
        end = lines.index(MAP_END, start)
    except ValueError:
        sys.exit(f"check_includes: no module map in {path}")
    allowed = {}
    for line in lines[start + 1:end]:
        m = ARROW.match(line)
        if m:
            allowed[m.group(1)] = set(m.group(2).split())
    if not allowed:
        sys.exit(f"check_includes: the module map in {path} names no module")
    for module, targets in allowed.items():
        for t in targets - allowed.keys():
            sys.exit(f"check_includes: map: {module} -> {t}, which is no module")
    return allowed


def module_of(path, modules):
    """The module a repository path belongs to: the longest one that holds it."""
    best = None
    for m in modules:
        prefix = m + "/" if m.startswith("cmd/") else "internal/" + m + "/"
        if path.startswith(prefix) and (best is None or len(m) > len(best)):
            best = m
    return best


def is_test(path):
    name = os.path.basename(path)
    return (path.startswith(TEST_TREES) or "/testing/" in path
            or re.search(r"_test\.(cpp|cc)$", name) is not None)


def check_sources(root, allowed):
    faults = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith((".", "build")) and d != "third_party")
        for name in sorted(filenames):
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.normpath(os.path.join(rel_dir, name))
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            own = module_of(path, allowed)
            test = is_test(path)
            for inc in INCLUDE.findall(text):
                target = module_of(inc, allowed)
                if target is None:
                    faults.append(f"{path}: includes {inc}, of no module in the map")
                elif test:
                    if target.startswith("cmd/") and own != target:
                        faults.append(f"{path}: includes {inc}: nothing includes the executable")
                elif "/testing/" in inc:
                    faults.append(f"{path}: includes {inc}, a header for tests only")
                elif own is None:
                    faults.append(f"{path}: includes {inc}, but belongs to no module in the map")
                elif target != own and target not in allowed[own]:
                    faults.append(f"{path}: includes {inc}: {own} -> {target} is not in the map")
    return faults


def library_module(lib, allowed):
    """"ketctl_wg_device" -> "wg/device"; None for what is no module."""
    if not lib.startswith("ketctl_"):
        return None
    name = lib[len("ketctl_"):]
    for m in allowed:
        if m.replace("/", "_") == name:
            return m
    return None


def check_links(root, allowed):
    faults = []
    call = re.compile(r'(?<![\w("])(ketctl_module|target_link_libraries)\s*\(([^)]*)\)', re.S)
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "build")))
        if "CMakeLists.txt" not in filenames:
            continue
        rel = os.path.relpath(os.path.join(dirpath, "CMakeLists.txt"), root)
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for kind, body in call.findall(text):
            words = body.split()
            if not words:
                continue
            if kind == "ketctl_module":
                owner = library_module("ketctl_" + words[0], allowed)
            elif "cmd/" + words[0] in allowed:
                owner = "cmd/" + words[0]
            else:
                continue  # test libraries and executables link what they test
            if owner is None:
                faults.append(f"{rel}: module {words[0]} is not in the map")
                continue
            for lib in words[1:]:
                if not lib.startswith("ketctl_"):
                    continue
                target = library_module(lib, allowed)
                if target is None:
                    faults.append(f"{rel}: {owner} links {lib}, which is no module of the map")
                elif target != owner and target not in allowed[owner]:
                    faults.append(f"{rel}: {owner} links {lib}: {owner} -> {target} is not in the map")
    return faults


def check(root):
    allowed = read_map(root)
    return check_sources(root, allowed) + check_links(root, allowed)


def self_test():
    """A small tree with a map of three modules, checked clean and then
    with one forbidden include, one forbidden link and one testing header."""
    files = {
        "CONTRIBUTING.md": f"x\n{MAP_START}\n\n    cmd/tool -> high low\n"
                           f"    high -> low\n        the upper one\n    low ->\n{MAP_END}\n",
        "cmd/tool/main.cpp": '#include "internal/high/a.h"\n#include "internal/low/b.h"\n',
        "internal/high/a.h": '#include "internal/low/b.h"\n',
        "internal/high/a_test.cpp": '#include "internal/low/testing/t.h"\n',
        "internal/high/CMakeLists.txt": "ketctl_module(high\n  SOURCES a.cpp\n  DEPS ketctl_low)\n",
        "internal/low/b.h": "",
        "internal/low/testing/t.h": '#include "internal/high/a.h"\n',
        "internal/low/CMakeLists.txt": "ketctl_module(low SOURCES b.cpp)\n",
    }
    broken = {
        "internal/low/b.h": '#include "internal/high/a.h"\n',
        "internal/low/CMakeLists.txt": "ketctl_module(low SOURCES b.cpp DEPS ketctl_high)\n",
        "internal/high/a.h": '#include "internal/low/testing/t.h"\n',
        "cmd/tool/main.cpp": '#include "internal/gone/x.h"\n',
    }
    want = [
        "cmd/tool/main.cpp: includes internal/gone/x.h, of no module in the map",
        "internal/high/a.h: includes internal/low/testing/t.h, a header for tests only",
        "internal/low/b.h: includes internal/high/a.h: low -> high is not in the map",
        "internal/low/CMakeLists.txt: low links ketctl_high: low -> high is not in the map",
    ]
    with tempfile.TemporaryDirectory() as root:
        def write(tree):
            for rel, text in tree.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
        write(files)
        clean = check(root)
        write(broken)
        got = check(root)
    ok = True
    if clean:
        print("self-test: the clean tree has faults:", *clean, sep="\n  ")
        ok = False
    if got != want:
        print("self-test: the broken tree gave", *got, "instead of", *want, sep="\n  ")
        ok = False
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"check_includes: {len(faults)} faults against the module map in CONTRIBUTING.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
