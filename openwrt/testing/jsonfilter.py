#!/usr/bin/env python3
"""Stand-in for OpenWrt's jsonfilter(1), for the service harness.

Reads the JSON from -s STRING (or standard input) and prints, for each -e
EXPR, every value the expression selects, one a line (strings bare,
booleans as true/false), at most -l N of them, and for each -t EXPR their
types (as json-c names them), in the order given; exit status 1 when an
expression selected nothing. Knows only the expressions the ketctl scripts use, on the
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
    # luci.ketctl set_password's argument.
    "@.password": lambda a: [a["password"]] if isinstance(a, dict) and "password" in a else [],
}


def type_name(v):
    for t, name in ((bool, "boolean"), (int, "int"), (float, "double"), (str, "string"), (dict, "object"), (list, "array")):
        if isinstance(v, t):
            return name
    return "null"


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
        elif a in ("-e", "-t"):
            exprs.append((a, args.pop(0)))
        elif a == "-l":
            limit = int(args.pop(0))
        else:
            sys.exit(f"jsonfilter stand-in: unknown argument {a}")
    data = json.loads(text if text is not None else sys.stdin.read())
    status = 0
    for opt, e in exprs:
        if e not in EXPRESSIONS:
            sys.exit(f"jsonfilter stand-in: unsupported expression {e}")
        values = EXPRESSIONS[e](data)
        if opt == "-t":
            if values:
                print("\\ ".join(type_name(v) for v in (values[:limit] if limit else values)))
            else:
                status = 1
            continue
        values = [v for v in values if v is not None]
        for v in values[:limit] if limit else values:
            print(show(v))
        if not values:
            status = 1
    sys.exit(status)


main()
