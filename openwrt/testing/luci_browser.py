#!/usr/bin/env python3
"""The LuCI app in a real browser, by hand (not in CI: LuCI's client code is
in no package registry, so it comes from a checkout of openwrt/luci).

    openwrt/testing/luci_browser.py LUCI_CHECKOUT [OUT_DIR]

Serves LuCI's own client code (modules/luci-base/htdocs and the bootstrap
theme) and the app's htdocs from the checkout and this tree, with a
stand-in of rpcd's /ubus JSON-RPC endpoint: `uci` over an in-memory
/etc/config/ketctl (a Save stages the values, as rpcd keeps them in the
session until an apply; LuCI's apply commits them and runs the init
script's reload, as procd's reload trigger does), and `luci.ketctl`
answered by the app's real rpcd plugin (the package's own file), run
against a temporary run directory that holds a fixture status.json while
"the tunnel is up", stand-ins of ipset, iptables, ip and logread that print
a running tunnel's state and the system log, and an init script stand-in
whose start, restart and reload put the fixture (and, with the DNS switch,
dnsmasq's drop-in) in place when enabled and log "tunnel is up", and whose
stop removes them. The plugin's clock is the fixture's written_at + 1 s.

Then headless Chromium (Debian's `chromium`) takes, into OUT_DIR (default
./luci-shots):
  1-settings-down.png   the app's page, nothing configured, tunnel down,
                        the earlier failure from the system log in red
  2-save-apply.png      after filling in the form (server, user name,
                        password, DNS switch, enabled) and Save & Apply:
                        LuCI's apply under way (the service still stopped)
  3-started.png         the page loaded again (LuCI reloads it after the
                        apply, and procd's reload trigger has started the
                        service), after Start: the panel with the tunnel up
  4-overview-card.png   the card of Status -> Overview, tunnel up
  5-stopped.png         after Stop: the panel with the service stopped and
                        no red line (the tunnel came up after the failure)
The script drives Chromium over --remote-debugging-pipe (the DevTools
protocol; no package beyond Python's own library): it fills in the form,
clicks, and waits for what the page shows before each screenshot. The calls
the stand-in received are printed at the end (uci set of the form's values,
the apply, start, stop), with any call it had no answer for.
"""
import base64
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
APP = HERE.parent / "luci-app-ketctl"
PLUGIN = APP / "root/usr/libexec/rpcd/luci.ketctl"
NOW = 1765950000

FIXTURE = {
    "version": 1, "pid": os.getpid(), "written_at": NOW, "started_at": NOW - 8000,
    "origin": "connect",
    "tunnel": {"state": "up", "endpoint": "198.51.100.7:51820", "latest_handshake": NOW - 12,
               "rx_bytes": 48 * 1024 * 1024 + 300 * 1024, "tx_bytes": 5 * 1024 * 1024 + 700 * 1024},
    "dns": {"url": "https://doh.example/dns-query", "address": "10.99.0.53", "protocol": "HTTP/2",
            "connected": True, "answered": 1432, "failed": 3, "timed_out": 1, "mean_latency_ms": 24.6,
            "last_answer_at": NOW - 2, "ready": True},
    "last_error": {"message": "doh: resolver 203.0.113.9: connection reset by peer", "at": NOW - 300},
}

# Run in the page, through the DevTools protocol: fill in the form and
# Save & Apply; wait for a selector (and a text in it).
FILL = """(function() {
  function set(name, value) {
    // The widget's frame carries the option's id; the input is inside.
    var f = document.getElementById('cbid.ketctl.main.' + name);
    var e = f.querySelector('input[type=checkbox]') || f.querySelector('input');
    if (e.type == 'checkbox') e.checked = value; else e.value = value;
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  }
  set('enabled', true); set('server', 'vpn.example.net'); set('username', 'router1');
  set('password', 'correct horse'); set('dns', true);
  document.querySelector('.cbi-page-actions .cbi-button-apply').click();
})()"""

WAIT = """new Promise(function(done) {
  var n = 0, t = setInterval(function() {
    var e = document.querySelector(%s);
    if ((e && e.textContent.indexOf(%s) >= 0) || ++n > 200) { clearInterval(t); done(n <= 200); }
  }, 100);
})"""


class Chromium:
    """Headless Chromium driven over --remote-debugging-pipe (the DevTools
    protocol as NUL-terminated JSON on its fds 3 and 4)."""

    def __init__(self, browser, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                      "--user-data-dir=%s" % profile, "--window-size=1280,1500",
                                      "--remote-debugging-pipe", "about:blank"],
                                     preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.id = 0
        self.session = None
        target = [t for t in self.send("Target.getTargets")["targetInfos"] if t["type"] == "page"][0]
        self.session = self.send("Target.attachToTarget", targetId=target["targetId"], flatten=True)["sessionId"]
        self.send("Page.enable")

    def send(self, method, **params):
        self.id += 1
        msg = {"id": self.id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buf:
                chunk = os.read(self.from_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium went away")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(line)
            if reply.get("id") == self.id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def open(self, url):
        self.send("Page.navigate", url=url)

    def run(self, js):
        r = self.send("Runtime.evaluate", expression=js, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("in the page: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def wait(self, selector, text=""):
        if not self.run(WAIT % (json.dumps(selector), json.dumps(text))):
            raise RuntimeError("no %r with %r in the page after 20 s" % (selector, text))

    def shot(self, path):
        time.sleep(0.5)  # the last render's paint
        path.write_bytes(base64.b64decode(self.send("Page.captureScreenshot", format="png")["data"]))
        print("wrote", path)

    def close(self):
        try:
            self.send("Browser.close")
        except RuntimeError:
            pass
        self.proc.wait(timeout=30)
        os.close(self.to_w)
        os.close(self.from_r)


def page(view):
    env = {
        "media": "/luci-static/bootstrap", "resource": "/luci-static/resources",
        "scriptname": "/cgi-bin/luci", "pathinfo": "/admin/services/ketctl", "documentroot": "/www",
        "requestpath": ["admin", "services", "ketctl"], "dispatchpath": ["admin", "services", "ketctl"],
        "ubuspath": "/ubus/", "sessionid": "0" * 32, "token": "0" * 32, "pollinterval": 5,
        "nodespec": {"action": {"type": "view", "path": view or "ketctl/overview"}, "satisfied": True, "readonly": False},
        "apply_rollback": 90, "apply_holdoff": 4, "apply_timeout": 5, "apply_display": 1.5, "rollback_token": None,
    }
    if view:
        start = "L.require('ui').then(function(ui) { ui.instantiateView(%s); });" % json.dumps(view)
    else:
        # The Overview card as Status -> Overview shows it: its title over
        # what render() returns.
        start = """L.require('view.status.include.70_ketctl').then(function(card) {
          return card.load().then(function(data) {
            var v = document.getElementById('view');
            v.innerHTML = '';
            v.appendChild(E('div', { 'class': 'cbi-section' }, [ E('h3', card.title), card.render(data) ]));
          });
        });"""
    return """<!DOCTYPE html><html><head><meta charset="utf-8"><title>OpenWrt - ketctl - LuCI</title>
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<script src="/luci-static/resources/cbi.js"></script></head>
<body><header><a class="brand" href="#">OpenWrt</a></header>
<div id="maincontent" class="container"><div id="view"><div class="spinning">Loading view…</div></div></div>
<script src="/luci-static/resources/luci.js"></script>
<script>L = new LuCI(%s);</script>
<script>%s</script></body></html>""" % (json.dumps(env), start)


class Router:
    """The router the stand-in answers for: /etc/config/ketctl, the run
    directory, the stand-in programs, and the log of calls."""

    def __init__(self, tmp):
        self.tmp = pathlib.Path(tmp)
        self.config = {"enabled": "0", "server": "", "username": "", "password": "", "dns": "0", "wan_interface": "wan"}
        # What the session has saved but not applied (rpcd keeps it apart,
        # in the session's uci save directory, until an apply commits it).
        self.staged = {}
        self.calls = []
        self.unanswered = []
        self.lock = threading.Lock()
        self.run = self.tmp / "run"
        self.run.mkdir()
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.conf = self.tmp / "ketctl.json"
        self.save_conf()
        py = sys.executable
        up = self.run / "status.json"
        self.log = self.tmp / "messages"
        self.log.write_text("Dec 17 02:00:01 router ketctl: connect failed (exit status 1)\n")
        tools = {
            # uci -q get ketctl.main.OPTION, from the form's saved values.
            "uci": "#!%s\nimport json, sys\nargs = [a for a in sys.argv[1:] if a != '-q']\n"
                   "c = json.load(open(%r))\nkey = args[1] if len(args) > 1 and args[0] == 'get' else ''\n"
                   "v = c.get(key[len('ketctl.main.'):]) if key.startswith('ketctl.main.') else None\n"
                   "print(v) if v else sys.exit(1)\n" % (py, str(self.conf)),
            "ipset": '#!/bin/sh\n[ -f "%s" ] || exit 1\nprintf "Name: ketctl\\nNumber of entries: 214\\n"\n' % up,
            "iptables": '#!/bin/sh\n[ -f "%s" ]\n' % up,
            "ip": '#!/bin/sh\n[ -f "%s" ] && echo "present"\nexit 0\n' % up,
            # The system log: an earlier attempt failed; each start that brings
            # the tunnel up adds the service's line for it.
            "logread": '#!/bin/sh\ncat "%s"\n' % self.log,
            # The init script: an instance runs only when enabled; with the DNS
            # switch it puts dnsmasq's drop-in in place, and stop removes both.
            "init": '#!/bin/sh\ncase $1 in\nstop|restart|reload) rm -f "{up}" "{dropin}" ;;\nesac\n'
                    'case $1 in\nstart|restart|reload)\n'
                    '  [ "$(uci -q get ketctl.main.enabled)" = 1 ] || exit 0\n  cp "{fixture}" "{up}"\n'
                    '  echo "Dec 17 02:10:00 router ketctl: tunnel is up (connect, pid {pid})" >> "{log}"\n'
                    '  [ "$(uci -q get ketctl.main.dns)" = 1 ] && echo "server=10.99.0.53" > "{dropin}" ;;\nesac\nexit 0\n'
                    .format(up=up, fixture=self.tmp / "fixture.json", dropin=self.tmp / "dnsmasq.d/ketctl.conf",
                            log=self.log, pid=os.getpid()),
        }
        for name, text in tools.items():
            p = self.bin / name
            p.write_text(text)
            p.chmod(0o755)
        (self.tmp / "fixture.json").write_text(json.dumps(FIXTURE))
        (self.tmp / "dnsmasq.d").mkdir()

    def save_conf(self):
        self.conf.write_text(json.dumps(self.config))

    def apply(self):
        """LuCI's Save & Apply: commit what is staged, then what procd's
        reload trigger on /etc/config/ketctl does, the init script's reload."""
        with self.lock:
            self.calls.append("apply %s" % json.dumps(sorted(self.staged)))
            for k, v in self.staged.items():
                if v is None:
                    self.config.pop(k, None)
                else:
                    self.config[k] = v
            self.staged = {}
            self.save_conf()
            subprocess.run([str(self.bin / "init"), "reload"], env=self.env(), check=True)

    def env(self):
        return dict(os.environ, PATH="%s:%s" % (self.bin, os.environ["PATH"]),
                    KETCTL_RUN_DIR=str(self.run), KETCTL_INIT=str(self.bin / "init"),
                    KETCTL_DNSMASQ_CONFDIR=str(self.tmp / "dnsmasq.d"), KETCTL_NOW=str(NOW + 1))

    def plugin(self, method):
        out = subprocess.run([str(PLUGIN), "call", method], input="{}", capture_output=True, text=True,
                             env=self.env())
        return json.loads(out.stdout)

    def call(self, obj, method, args):
        with self.lock:
            self.calls.append("%s %s %s" % (obj, method, json.dumps(args, sort_keys=True)))
            if obj == "luci.ketctl":
                return [0, self.plugin(method)]
            if obj == "uci" and args.get("config") == "ketctl":
                if method == "get":
                    values = {k: v for k, v in dict(self.config, **self.staged).items() if v is not None}
                    values.update({".name": "main", ".type": "ketctl", ".anonymous": False, ".index": 0})
                    return [0, {"values": {"main": values}}]
                if method == "set":
                    self.staged.update(args.get("values", {}))
                    return [0]
                if method == "delete":
                    for o in args.get("options", []):
                        self.staged[o] = None
                    return [0]
            if obj == "uci" and method == "changes":
                changes = [["set", "main", k, v] if v is not None else ["remove", "main", k]
                           for k, v in sorted(self.staged.items())]
                return [0, {"changes": {"ketctl": changes} if changes else {}}]
            if obj == "luci" and method == "getFeatures":
                return [0, {}]
            if obj == "file" and method == "list":
                return [0, {"entries": []}]
            if obj == "session" and method == "access":
                return [0, {"access": True}]
            self.unanswered.append(self.calls[-1])
            return [0, {}]


def handler(luci, router):
    roots = [APP / "htdocs", luci / "modules/luci-base/htdocs", luci / "themes/luci-theme-bootstrap/htdocs"]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send(self, code, body, ctype):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # Chromium took its screenshot and left

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            q = urllib.parse.parse_qs(url.query)
            if url.path == "/app":
                return self.send(200, page("ketctl/overview"), "text/html; charset=utf-8")
            if url.path == "/card":
                return self.send(200, page(None), "text/html; charset=utf-8")
            if url.path.startswith("/cgi-bin/luci/admin/menu"):
                return self.send(200, "{}", "application/json")
            if url.path.startswith("/luci-static/"):
                rel = url.path[1:]
                for root in roots:
                    f = (root / rel).resolve()
                    if f.is_file() and root.resolve() in f.parents:
                        ctype = {".js": "application/javascript", ".css": "text/css", ".png": "image/png",
                                 ".svg": "image/svg+xml"}.get(f.suffix, "application/octet-stream")
                        return self.send(200, f.read_bytes(), ctype)
            self.send(404, "not found", "text/plain")

        def do_POST(self):
            data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            path = urllib.parse.urlparse(self.path).path
            if path.startswith("/cgi-bin/luci/admin/uci/apply_"):
                # LuCI's apply; a checked one waits for a confirm (below).
                router.apply()
                if path.endswith("apply_rollback"):
                    return self.send(200, json.dumps({"token": "1" * 32}), "application/json")
                return self.send(204, "", "application/json")
            if not path.startswith("/ubus"):
                # The confirm of an apply; cgi-exec: the check whether the
                # apply touches the browser's own connection ({}: it does not).
                if not path.endswith(("/admin/uci/confirm", "/cgi-bin/cgi-exec")):
                    router.unanswered.append("POST " + path)
                return self.send(200, "{}", "application/json")
            body = json.loads(data or b"null")
            batch = body if isinstance(body, list) else [body]
            replies = []
            for c in batch:
                if c.get("method") == "list":
                    replies.append({"jsonrpc": "2.0", "id": c.get("id"), "result": {}})
                    continue
                _, obj, method, args = (c.get("params") or [None, "", "", {}])[:4]
                replies.append({"jsonrpc": "2.0", "id": c.get("id"), "result": router.call(obj, method, args or {})})
            self.send(200, json.dumps(replies if isinstance(body, list) else replies[0]), "application/json")

    return Handler


def main(argv):
    if len(argv) < 2 or not (pathlib.Path(argv[1]) / "modules/luci-base/htdocs/luci-static/resources/luci.js").is_file():
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        print("luci_browser.py: give the path of a checkout of openwrt/luci "
              "(one with modules/luci-base/htdocs/luci-static/resources/luci.js)", file=sys.stderr)
        return 2
    luci = pathlib.Path(argv[1]).resolve()
    out = pathlib.Path(argv[2] if len(argv) > 2 else "luci-shots").resolve()
    out.mkdir(parents=True, exist_ok=True)
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("luci_browser.py: no chromium (apt-get install chromium)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="ketctl-luci-browser.") as tmp:
        router = Router(tmp)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(luci, router))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d" % server.server_address[1]
        chromium = Chromium(browser, pathlib.Path(tmp) / "profile")
        try:
            chromium.open(base + "/app")
            chromium.wait("#ketctl-status .ketctl-state", "Stopped")
            chromium.shot(out / "1-settings-down.png")
            chromium.run(FILL)
            # LuCI's apply: its notice while it waits for the confirm.
            chromium.wait("#modal_overlay .alert-message", "")
            chromium.shot(out / "2-save-apply.png")
            for _ in range(100):
                if router.config.get("server") == "vpn.example.net":
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError("Save & Apply did not reach the stand-in")
            # After the apply LuCI loads the page again (the service runs
            # now, as procd's reload trigger started it); then Start.
            chromium.wait("#modal_overlay .alert-message", "applied")
            time.sleep(3)  # LuCI's own reload, apply_display (1.5 s) later
            chromium.open(base + "/app")
            chromium.wait("#ketctl-status .ketctl-state", "Running")
            chromium.run("document.getElementById('ketctl-start').click()")
            chromium.wait("#ketctl-start:not([disabled])")
            chromium.shot(out / "3-started.png")
            chromium.open(base + "/card")
            chromium.wait(".ketctl-status .ketctl-state", "Running")
            chromium.shot(out / "4-overview-card.png")
            chromium.open(base + "/app")
            chromium.wait("#ketctl-status .ketctl-state", "Running")
            chromium.run("document.getElementById('ketctl-stop').click()")
            chromium.wait("#ketctl-status .ketctl-state", "Stopped")
            chromium.wait("#ketctl-stop:not([disabled])")
            chromium.shot(out / "5-stopped.png")
        except RuntimeError as e:
            print("luci_browser.py:", e, file=sys.stderr)
            print("calls the stand-in received:", file=sys.stderr)
            for c in router.calls:
                print("  " + c.replace(json.dumps("correct horse"), '"<password>"'), file=sys.stderr)
            return 1
        finally:
            chromium.close()
        server.shutdown()
        print("calls the stand-in received:")
        for c in router.calls:
            print("  " + c.replace(json.dumps("correct horse"), '"<password>"'))
        if router.unanswered:
            print("calls it had no answer for (answered {}):")
            for c in router.unanswered:
                print("  " + c)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
