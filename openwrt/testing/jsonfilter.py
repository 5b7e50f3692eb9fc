#!/usr/bin/env python3
"""Stand-in for OpenWrt's jsonfilter(1), for the service harness.

Reads the JSON from -s STRING (or standard input) and prints, for each -e
EXPR, every value the expression selects, one a line (strings bare,
booleans as true/false), at most -l N of them; exit status 1 when nothing
was selected. Knows only the expressions the ketctl scripts use, on the
shape of netifd's interface status, and refuses any other, so that a
script and this stand-in cannot drift apart unseen.
"""
import json
import sys


def ipv4_address(st):
    return [a.get("address") for a in st.get("ipv4-address", [])[:1]]


def default_gateway(st):
    # @.route[@.target='0.0.0.0' && !@.table].nexthop
    return [r.get("nexthop") for r in st.get("route", []) if r.get("target") == "0.0.0.0" and "table" not in r]


EXPRESSIONS = {
    "@.up": lambda st: [st["up"]] if "up" in st else [],
    "@['ipv4-address'][0].address": ipv4_address,
    "@.route[@.target='0.0.0.0' && !@.table].nexthop": default_gateway,
    "@.l3_device": lambda st: [st["l3_device"]] if "l3_device" in st else [],
}


def show(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return v if isinstance(v, str) else json.dumps(v)


def main():
    args = sys.argv[1:]
    text, exprs, limit = None, [], None
    while args:
        a = args.pop(0)
        if a == "-s":
            text = args.pop(0)
        elif a == "-e":
            exprs.append(args.pop(0))
        elif a == "-l":
            limit = int(args.pop(0))
        else:
            sys.exit(f"jsonfilter stand-in: unknown argument {a}")
    data = json.loads(text if text is not None else sys.stdin.read())
    found = 0
    for e in exprs:
        if e not in EXPRESSIONS:
            sys.exit(f"jsonfilter stand-in: unsupported expression {e}")
        values = [v for v in EXPRESSIONS[e](data) if v is not None]
        for v in values[:limit] if limit else values:
            print(show(v))
            found += 1
    sys.exit(0 if found else 1)


main()
