#!/usr/bin/env python3
"""Stand-in for OpenWrt's uci(1), for the service harness.

Keeps each configuration as JSON in $UCI_DIR: <config>.json is what was
committed (what a service such as dnsmasq loads), <config>.staged.json the
uncommitted changes on top (what `uci get` shows, as the real one does).
Every call is appended to $UCI_DIR/calls.log, one line of arguments each.

Covers the forms the ketctl scripts use: get, set (section or option),
add_list, del_list, delete, commit, show and batch; sections by name or as
@type[index]. -q silences "Entry not found".
"""
import json
import shlex
import os
import signal
import sys

DIR = os.environ["UCI_DIR"]


def path(config, staged):
    return os.path.join(DIR, config + (".staged.json" if staged else ".json"))


def load(config, staged=True):
    # UCI_COMMITTED=1: only what was committed, as a service loads it.
    staged = staged and not os.environ.get("UCI_COMMITTED")
    for p in ([path(config, True)] if staged else []) + [path(config, False)]:
        if os.path.exists(p):
            with open(p) as f:
                return json.load(f)
    return {"order": [], "sections": {}}


def save(config, data, staged=True):
    with open(path(config, staged), "w") as f:
        json.dump(data, f, indent=1)


def resolve(data, sec):
    if sec.startswith("@") and sec.endswith("]"):
        typ, idx = sec[1:-1].split("[")
        names = [n for n in data["order"] if data["sections"][n][".type"] == typ]
        i = int(idx)
        return names[i] if -len(names) <= i < len(names) else None
    return sec if sec in data["sections"] else None


class NotFound(Exception):
    pass


def split(ref):
    parts = ref.split(".", 2)
    return parts + [None] * (3 - len(parts))


def run(args, out):
    cmd, rest = args[0], args[1:]
    if cmd == "commit":
        configs = rest or [f[: -len(".staged.json")] for f in os.listdir(DIR) if f.endswith(".staged.json")]
        for c in configs:
            if os.path.exists(path(c, True)):
                os.replace(path(c, True), path(c, False))
        return
    ref = rest[0] if rest else ""
    value = None
    if cmd in ("set", "add_list", "del_list") and "=" in ref:
        ref, value = ref.split("=", 1)
    config, sec, opt = split(ref)
    data = load(config)
    if cmd == "show":
        for n in data["order"]:
            s = data["sections"][n]
            out.append(f"{config}.{n}={s['.type']}")
            for k, v in s.items():
                if k != ".type":
                    out.append(f"{config}.{n}.{k}=" + (" ".join(f"'{x}'" for x in v) if isinstance(v, list) else f"'{v}'"))
        return
    name = resolve(data, sec) if sec else None
    if cmd == "get":
        if name is None:
            raise NotFound
        s = data["sections"][name]
        if opt is None:
            out.append(s[".type"])
        elif opt in s:
            v = s[opt]
            out.append(" ".join(v) if isinstance(v, list) else v)
        else:
            raise NotFound
        return
    if cmd == "set" and opt is None:
        if name is None:
            data["order"].append(sec)
            data["sections"][sec] = {".type": value}
        save(config, data)
        return
    if name is None:
        raise NotFound
    s = data["sections"][name]
    if cmd == "set":
        s[opt] = value
    elif cmd == "add_list":
        cur = s.get(opt, [])
        s[opt] = (cur if isinstance(cur, list) else [cur]) + [value]
    elif cmd == "del_list":
        cur = s.get(opt, [])
        s[opt] = [x for x in (cur if isinstance(cur, list) else [cur]) if x != value]
    elif cmd == "delete":
        if opt is None:
            data["order"].remove(name)
            del data["sections"][name]
        elif opt in s:
            del s[opt]
        else:
            raise NotFound
    else:
        raise SystemExit(f"uci stand-in: unknown command {cmd}")
    save(config, data)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    args = sys.argv[1:]
    quiet = False
    while args and args[0].startswith("-"):
        quiet = quiet or args[0] == "-q"
        args = args[1:]
    with open(os.path.join(DIR, "calls.log"), "a") as log:
        log.write("uci " + " ".join(args) + "\n")
        lines = [args]
        if args and args[0] == "batch":
            # Quoted as uci's parser takes it: '...', "..." and \ as in sh.
            lines = [shlex.split(l) for l in sys.stdin.read().splitlines() if l.strip()]
            for l in lines:
                log.write("uci " + " ".join(l) + "\n")
    out = []
    status = 0
    for l in lines:
        try:
            run(l, out)
        except NotFound:
            if not quiet:
                print("uci: Entry not found", file=sys.stderr)
            status = 1
    for o in out:
        print(o)
    sys.exit(status)


main()
