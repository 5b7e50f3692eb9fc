#!/usr/bin/env python3
"""Stand-in for ubus(1) and rpcd, for the LuCI backend's harness.

    ubus call OBJECT METHOD [JSON]    as root on the router's shell
    ubus list [OBJECT]

An object is an rpcd plugin: the executable $RPCD_PLUGINS/OBJECT. As rpcd
does, this runs `PLUGIN list` for the methods and `PLUGIN call METHOD` with
the arguments (default {}) on stdin, and passes on only a JSON object.

$UBUS_SESSION_ACL, when set, makes the call one of a LuCI session instead of
root's: a space-separated list of GROUP:LEVEL (LEVEL read or write, write
including read) of the ACL files in $RPCD_ACL, checked as rpcd checks a
session's ubus scope (object and method names, with * wildcards).

$RPCD_SHELL, when set, is the shell that runs a plugin (busybox's sh, as on
the router), in place of its own #! line.

Exit status as ubus(1): 0, 2 invalid argument, 3 method not found,
4 not found, 5 no data (the plugin's answer was not a JSON object),
6 permission denied. Every call is logged to $HARNESS/ubus.log.
"""
import fnmatch
import glob
import json
import os
import subprocess
import sys


def allowed(obj, method):
    groups = os.environ.get("UBUS_SESSION_ACL")
    if groups is None:
        return True
    acls = {}
    for path in glob.glob(os.path.join(os.environ["RPCD_ACL"], "*.json")):
        with open(path) as f:
            acls.update(json.load(f))
    for grant in groups.split():
        group, _, level = grant.partition(":")
        levels = ["read", "write"] if level == "write" else ["read"]
        for lv in levels:
            scope = acls.get(group, {}).get(lv, {}).get("ubus", {})
            for o, methods in scope.items():
                if fnmatch.fnmatchcase(obj, o) and any(fnmatch.fnmatchcase(method, m) for m in methods):
                    return True
    return False


def command(plugin, *args):
    shell = os.environ.get("RPCD_SHELL", "").split()
    return shell + [plugin] + list(args)


def methods(plugin):
    out = subprocess.run(command(plugin, "list"), capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else {}


def main(argv):
    with open(os.path.join(os.environ["HARNESS"], "ubus.log"), "a") as log:
        log.write(" ".join(argv) + " acl=" + os.environ.get("UBUS_SESSION_ACL", "root") + "\n")
    while argv and argv[0].startswith("-"):
        argv = argv[1:] if argv[0] != "-t" else argv[2:]
    plugins = os.environ["RPCD_PLUGINS"]
    if argv[:1] == ["list"]:
        for name in sorted(os.listdir(plugins)) if len(argv) == 1 else argv[1:2]:
            print("'%s' @00000000" % name)
            for m in methods(os.path.join(plugins, name)):
                print('\t"%s":{}' % m)
        return 0
    if len(argv) < 3 or argv[0] != "call":
        print("usage: ubus call OBJECT METHOD [JSON]", file=sys.stderr)
        return 2
    obj, method = argv[1], argv[2]
    args = argv[3] if len(argv) > 3 else "{}"
    plugin = os.path.join(plugins, obj)
    if not os.access(plugin, os.X_OK):
        print("Command failed: Not found", file=sys.stderr)
        return 4
    if method not in methods(plugin):
        print("Command failed: Method not found", file=sys.stderr)
        return 3
    if not allowed(obj, method):
        print("Command failed: Permission denied", file=sys.stderr)
        return 6
    out = subprocess.run(command(plugin, "call", method), input=args, capture_output=True, text=True)
    try:
        reply = json.loads(out.stdout)
    except ValueError:
        reply = None
    if not isinstance(reply, dict):
        print("Command failed: No data", file=sys.stderr)
        return 5
    print(json.dumps(reply, indent="\t"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
