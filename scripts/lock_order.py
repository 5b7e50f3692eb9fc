#!/usr/bin/env python3
"""Checks the lock order in CONTRIBUTING.md against the code's annotations.

Every base::Mutex and base::SharedMutex data member declared in the headers
of the engine (internal/wg) and the forwarder (internal/doh) is a lock; each
ACQUIRED_BEFORE/ACQUIRED_AFTER on one is an edge of the order the Clang build
enforces. The numbered list under "Threads and locks" in CONTRIBUTING.md
names the locks as `Class::member`, in the order they are taken: item by
item, and left to right within an item. The check fails when a lock is not
named in the list, a name in the list is no lock, or an edge runs against
the list.

Usage: lock_order.py [repository top directory]
"""
import pathlib
import re
import sys

LOCK_DIRS = ("internal/wg", "internal/doh")
SECTION = "## Threads and locks"

LOCK_DECL = re.compile(
    r"^\s*(?:mutable\s+)?(?:base::)?(?:Mutex|SharedMutex)\s+(\w+)\s*([^;]*);", re.M)
ORDER_ATTR = re.compile(r"ACQUIRED_(BEFORE|AFTER)\(([^)]*)\)")
CLASS_OPEN = re.compile(r"\b(?:class|struct)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def class_at(text, pos):
    """The innermost class or struct whose body contains pos."""
    stack = []  # (name, depth at which its body opened)
    depth = 0
    opens = {m.end() - 1: m.group(1) for m in CLASS_OPEN.finditer(text)}
    for i, ch in enumerate(text[:pos]):
        if ch == "{":
            depth += 1
            if i in opens:
                stack.append((opens[i], depth))
        elif ch == "}":
            if stack and stack[-1][1] == depth:
                stack.pop()
            depth -= 1
    return stack[-1][0] if stack else None


def annotated_locks(top):
    """{Class::member: file}, [(before, after, where)]"""
    locks, edges = {}, []
    for d in LOCK_DIRS:
        for path in sorted((top / d).rglob("*.h")):
            text = strip_comments(path.read_text())
            rel = path.relative_to(top)
            for m in LOCK_DECL.finditer(text):
                cls = class_at(text, m.start())
                if cls is None:
                    continue  # not a data member
                name = f"{cls}::{m.group(1)}"
                locks[name] = rel
                for kind, args in ORDER_ATTR.findall(m.group(2)):
                    for arg in (a.strip() for a in args.split(",")):
                        other = arg if "::" in arg else f"{cls}::{arg}"
                        pair = (name, other) if kind == "BEFORE" else (other, name)
                        edges.append((pair[0], pair[1], rel))
    return locks, edges


def documented_order(contributing):
    """{Class::member: (item, place in item)} from the numbered list."""
    text = contributing.read_text()
    start = text.index(SECTION)
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    items = re.findall(r"^(\d+)\. (.*?)(?=^\d+\. |^\S|\Z)", section, flags=re.M | re.S)
    order, errors = {}, []
    for number, body in items:
        for place, name in enumerate(re.findall(r"`(\w+::\w+)`", body)):
            if name in order:
                errors.append(f"CONTRIBUTING.md names {name} twice")
            order[name] = (int(number), place)
    return order, errors


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    locks, edges = annotated_locks(top)
    order, errors = documented_order(top / "CONTRIBUTING.md")
    if not locks:
        errors.append("no annotated locks found: wrong directory?")
    for name, where in sorted(locks.items()):
        if name not in order:
            errors.append(f"{name} ({where}) is not in CONTRIBUTING.md's lock order")
    for name in sorted(order):
        if name not in locks:
            errors.append(f"CONTRIBUTING.md names {name}, which is no lock in {' or '.join(LOCK_DIRS)}")
    for before, after, where in edges:
        for name in (before, after):
            if name not in locks:
                errors.append(f"{where}: the order names {name}, which is no lock")
        if before in order and after in order and not order[before] < order[after]:
            errors.append(f"{where}: {before} comes before {after} in the code, "
                          f"after it in CONTRIBUTING.md")
    for e in errors:
        print(e, file=sys.stderr)
    if not errors:
        print(f"{len(locks)} locks, {len(edges)} order edges: CONTRIBUTING.md agrees")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
