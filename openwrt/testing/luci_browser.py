#!/usr/bin/env python3
"""The LuCI app in a real browser, by hand (not in CI: LuCI's client code is
in no package registry, so it comes from a checkout of openwrt/luci).

    openwrt/testing/luci_browser.py LUCI_CHECKOUT [OUT_DIR]

Serves LuCI's own client code (modules/luci-base/htdocs and the bootstrap
theme) and the app's htdocs from the checkout and this tree, with a
stand-in of rpcd's /ubus JSON-RPC endpoint: `uci` over an in-memory
/etc/config/ketctl, and `luci.ketctl` answered by the app's real rpcd plugin
(the package's own file), run against a temporary run directory that holds
a fixture status.json while "the tunnel is up", stand-ins of ipset,
iptables, ip and logread that print a running tunnel's state, and an init
script stand-in whose start and restart put the fixture in place and whose
stop removes it. The plugin's clock is the fixture's written_at + 1 s.

Then headless Chromium (Debian's `chromium`) takes, into OUT_DIR (default
./luci-shots):
  1-settings-down.png   the app's page, nothing configured, tunnel down
  2-saved-started.png   after filling in the form (server, user name,
                        password, DNS switch, enabled), Save, and Start:
                        the status panel with the tunnel up
  3-stopped.png         after Stop: the panel with the tunnel down and the
                        instance's last failure
  4-overview-card.png   the card of Status -> Overview, tunnel up
The page drives itself (a script the server adds with ?drive=...), since
Chromium's --screenshot mode takes no input. The calls the stand-in
received are printed at the end (uci set of the form's values, start, stop),
with any call it had no answer for.
"""
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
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

DRIVE = {
    # Fill in the form, Save, then Start; the screenshot is taken after.
    "save-start": """
      function set(name, value) {
        // The widget's frame carries the option's id; the input is inside.
        var f = document.getElementById('cbid.ketctl.main.' + name);
        var e = f.querySelector('input[type=checkbox]') || f.querySelector('input');
        if (e.type == 'checkbox') e.checked = value; else e.value = value;
        e.dispatchEvent(new Event('input', { bubbles: true }));
        e.dispatchEvent(new Event('change', { bubbles: true }));
      }
      when('#ketctl-start', function() {
        set('enabled', true); set('server', 'vpn.example.net'); set('username', 'router1');
        set('password', 'correct horse'); set('dns', true);
        document.querySelector('.cbi-page-actions .cbi-button-save').click();
        setTimeout(function() { document.getElementById('ketctl-start').click(); }, 1000);
      });""",
    "stop": """
      when('#ketctl-stop', function() { document.getElementById('ketctl-stop').click(); });""",
}


def page(view, drive):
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
    script = ""
    if drive:
        script = """<script>
          function when(sel, fn) {
            var t = setInterval(function() {
              if (document.querySelector(sel)) { clearInterval(t); fn(); }
            }, 100);
          }
          %s</script>""" % DRIVE[drive]
    return """<!DOCTYPE html><html><head><meta charset="utf-8"><title>OpenWrt - ketctl - LuCI</title>
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<script src="/luci-static/resources/cbi.js"></script></head>
<body><header><a class="brand" href="#">OpenWrt</a></header>
<div id="maincontent" class="container"><div id="view"><div class="spinning">Loading view…</div></div></div>
<script src="/luci-static/resources/luci.js"></script>
<script>L = new LuCI(%s);</script>
<script>%s</script>%s</body></html>""" % (json.dumps(env), start, script)


class Router:
    """The router the stand-in answers for: /etc/config/ketctl, the run
    directory, the stand-in programs, and the log of calls."""

    def __init__(self, tmp):
        self.tmp = pathlib.Path(tmp)
        self.config = {"enabled": "0", "server": "", "username": "", "password": "", "dns": "0", "wan_interface": "wan"}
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
        tools = {
            # uci -q get ketctl.main.OPTION, from the form's saved values.
            "uci": "#!%s\nimport json, sys\nargs = [a for a in sys.argv[1:] if a != '-q']\n"
                   "c = json.load(open(%r))\nkey = args[1] if len(args) > 1 and args[0] == 'get' else ''\n"
                   "v = c.get(key[len('ketctl.main.'):]) if key.startswith('ketctl.main.') else None\n"
                   "print(v) if v else sys.exit(1)\n" % (py, str(self.conf)),
            "ipset": '#!/bin/sh\n[ -f "%s" ] || exit 1\nprintf "Name: ketctl\\nNumber of entries: 214\\n"\n' % up,
            "iptables": '#!/bin/sh\n[ -f "%s" ]\n' % up,
            "ip": '#!/bin/sh\n[ -f "%s" ] && echo "present"\nexit 0\n' % up,
            "logread": '#!/bin/sh\necho "Dec 17 02:00:01 router ketctl: connect failed (exit status 1)"\n',
            "init": '#!/bin/sh\ncase $1 in\nstart|restart) cp "%s" "%s" ;;\nstop) rm -f "%s" ;;\nesac\n'
                    % (self.tmp / "fixture.json", up, up),
        }
        for name, text in tools.items():
            p = self.bin / name
            p.write_text(text)
            p.chmod(0o755)
        (self.tmp / "fixture.json").write_text(json.dumps(FIXTURE))
        (self.tmp / "dnsmasq.d").mkdir()

    def save_conf(self):
        self.conf.write_text(json.dumps(self.config))

    def plugin(self, method):
        env = dict(os.environ, PATH="%s:%s" % (self.bin, os.environ["PATH"]),
                   KETCTL_RUN_DIR=str(self.run), KETCTL_INIT=str(self.bin / "init"),
                   KETCTL_DNSMASQ_CONFDIR=str(self.tmp / "dnsmasq.d"), KETCTL_NOW=str(NOW + 1))
        out = subprocess.run([str(PLUGIN), "call", method], input="{}", capture_output=True, text=True, env=env)
        return json.loads(out.stdout)

    def call(self, obj, method, args):
        with self.lock:
            self.calls.append("%s %s %s" % (obj, method, json.dumps(args, sort_keys=True)))
            if obj == "luci.ketctl":
                return [0, self.plugin(method)]
            if obj == "uci" and args.get("config") == "ketctl":
                if method == "get":
                    values = dict(self.config, **{".name": "main", ".type": "ketctl", ".anonymous": False, ".index": 0})
                    return [0, {"values": {"main": values}}]
                if method == "set":
                    self.config.update(args.get("values", {}))
                    self.save_conf()
                    return [0]
                if method == "delete":
                    for o in args.get("options", []):
                        self.config.pop(o, None)
                    self.save_conf()
                    return [0]
            if obj == "uci" and method == "changes":
                return [0, {"changes": {}}]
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
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            q = urllib.parse.parse_qs(url.query)
            if url.path == "/app":
                return self.send(200, page("ketctl/overview", q.get("drive", [None])[0]), "text/html; charset=utf-8")
            if url.path == "/card":
                return self.send(200, page(None, None), "text/html; charset=utf-8")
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
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"null")
            if not urllib.parse.urlparse(self.path).path.startswith("/ubus"):
                return self.send(200, "{}", "application/json")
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
        profile = pathlib.Path(tmp) / "profile"

        def shot(name, path):
            # --virtual-time-budget: the page's timers (the 5 s poll, the
            # drive script's waits) run on a virtual clock, not the wall's.
            subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            "--user-data-dir=%s" % profile, "--window-size=1280,1500",
                            "--virtual-time-budget=15000", "--screenshot=%s" % (out / name), base + path],
                           check=True, capture_output=True, timeout=120)
            print("wrote", out / name)

        shot("1-settings-down.png", "/app")
        shot("2-saved-started.png", "/app?drive=save-start")
        shot("4-overview-card.png", "/card")
        shot("3-stopped.png", "/app?drive=stop")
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
