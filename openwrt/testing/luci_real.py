#!/usr/bin/env python3
"""The browser side of openwrt/luci_real_test.sh: headless Chromium, driven
over --remote-debugging-pipe (the DevTools protocol; nothing beyond
Python's own library), against LuCI on the router that script booted, with
direct JSON-RPC calls to rpcd over uhttpd's /ubus beside it.

Steps, each printed with PASS or FAIL and its evidence:
  failed-login   a login through LuCI's form with a user name holding markup
                 and a wrong password: refused, and LuCI's own log line for
                 it is in the router's syslog
  login          root logs in through the form; Status -> Overview loads
  apply          the app's form filled in (enabled, server, user name,
                 password) and Save & Apply: rpcd's uci apply/confirm
                 commits it, /etc/config/ketctl* stay 0600, procd's reload
                 trigger starts the instance, which logs in at the lab
  start          Start: the page shows it running, and its figures (traffic,
                 handshake, DNS queries) change between polls while traffic
                 goes through the tunnel and the forwarder
  kill           kill -9 of the instance (the pid its status file names; the
                 provider's next login is held back meanwhile): the page
                 reads it as crashed or stopped, never as running
  stop           Stop: the page shows it stopped, no instance is left
  read-only      the read-only login: the password is nowhere in the page,
                 Start/Stop/Restart are disabled with a line saying why, or
                 a click is refused with a notification, and no ubus call it
                 may make (uci get ketctl and ketctl_auth, luci.ketctl
                 status, file read of both files) returns the password;
                 luci.ketctl start/stop/restart are refused
  hostile-provider  the provider's DoH URL with markup in its fragment,
                 through a real login with no saved session to fall back on:
                 the instance runs with it (shown as text) or refuses it (its
                 error line shown as text)
  hostile-status markup in the instance's endpoint, DoH URL, address,
                 protocol and last error (a status file kept fresh by a live
                 process), then, crashed, in the service's own error line
                 (daemon.err, tag ketctl[PID]) after the failed login's
  In every hostile check, on the app's page and on Status -> Overview: no
  element carrying a payload's mark was ever attached (a MutationObserver
  from before the page's scripts), none is in the page, no payload's
  onerror ran (window.__kx), and each field expected is on the page as
  text. The failed-login name is checked the same way after login.
Screenshots go to --shots.
"""
import argparse
import base64
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

# A payload per field: it makes an element with data-kx=FIELD and, should
# the element load, records FIELD in window.__kx.
def payload(field):
    return "<img src=x data-kx=%s onerror=top.__kx.push('%s')>" % (field, field)


# Before any of the page's own scripts: the record of what the payloads did,
# and an observer that sees any element of theirs however briefly attached.
PRELUDE = """
window.__kx = [];
window.__kxSeen = [];
new MutationObserver(function(ms) {
  ms.forEach(function(m) {
    m.addedNodes.forEach(function(n) {
      if (n.nodeType != 1) return;
      var all = [n].concat(Array.prototype.slice.call(n.querySelectorAll('[data-kx]')));
      all.forEach(function(e) {
        if (e.hasAttribute && e.hasAttribute('data-kx')) window.__kxSeen.push(e.getAttribute('data-kx'));
      });
    });
  });
}).observe(document, { childList: true, subtree: true });
"""

WAIT_JS = """new Promise(function(done) {
  var t0 = Date.now(), t = setInterval(function() {
    var r = (function() { %s })();
    if (r || Date.now() - t0 > %d) { clearInterval(t); done(!!r); }
  }, 200);
})"""


class Chromium:
    """Headless Chromium over --remote-debugging-pipe (NUL-terminated JSON on
    its fds 3 and 4)."""

    def __init__(self, browser, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def fds():
            # Out of the way of 3 and 4 first; dup2 onto itself would keep
            # the close-on-exec flag.
            r, w = os.dup(to_r), os.dup(from_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        args = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--hide-scrollbars", "--user-data-dir=%s" % profile, "--window-size=1280,1600",
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses root otherwise
        self.proc = subprocess.Popen(args, preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.id = 0
        self.session = None
        self.console = []
        target = [t for t in self.send("Target.getTargets")["targetInfos"] if t["type"] == "page"][0]
        self.session = self.send("Target.attachToTarget", targetId=target["targetId"], flatten=True)["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Page.addScriptToEvaluateOnNewDocument", source=PRELUDE)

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
            if reply.get("method") == "Runtime.exceptionThrown":
                d = reply["params"]["exceptionDetails"]
                self.console.append("uncaught: %s" % (d.get("exception", {}).get("description") or d.get("text")))
            if reply.get("id") == self.id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def open(self, url):
        self.send("Page.navigate", url=url)

    def run(self, js):
        r = self.send("Runtime.evaluate", expression=js, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("in the page: %s" % r["exceptionDetails"].get("exception", {}).get("description"))
        return r["result"].get("value")

    def wait(self, cond, what, timeout=30):
        """Waits until the JavaScript expression cond is true in the page
        (navigations in between are waited out)."""
        deadline = time.monotonic() + timeout
        while True:
            left = int((deadline - time.monotonic()) * 1000)
            try:
                if self.run(WAIT_JS % ("return " + cond + ";", max(left, 0))):
                    return
            except RuntimeError as e:
                if "went away" in str(e):
                    raise
            if time.monotonic() >= deadline:
                raise Failure("no %s in the page after %d s; it shows: %s" % (what, timeout, self.text()[:600]))
            time.sleep(0.3)

    def text(self):
        try:
            return self.run("document.body ? document.body.innerText : ''") or ""
        except RuntimeError:
            return ""

    def shot(self, path):
        # The last render's paint: two animation frames.
        self.run("new Promise(function(d) { requestAnimationFrame(function() { requestAnimationFrame(d); }); })")
        path.write_bytes(base64.b64decode(self.send("Page.captureScreenshot", format="png")["data"]))

    def close(self):
        try:
            self.send("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_w)
        os.close(self.from_r)


class Failure(Exception):
    pass


class Run:
    def __init__(self, a):
        self.a = a
        self.url = a.url
        self.shots = pathlib.Path(a.shots)
        self.failed = []
        self.fields = {}  # hostile field -> where it was checked

    # --- the router ------------------------------------------------------
    def router(self, script, check=True):
        """A command on the router: in its PID and mount namespaces, chrooted."""
        p = subprocess.run(self.in_router(script),
                           capture_output=True, text=True, timeout=120)
        if check and p.returncode != 0:
            raise Failure("on the router: %s: exit %d: %s" % (script, p.returncode, p.stderr.strip()))
        return p.stdout

    def in_router(self, script):
        return ["nsenter", "-t", str(self.a.router_pid), "-m", "-p", "-n", "-r", "-w", "/bin/env", "-i",
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "/bin/sh", "-c", script]

    def status_file(self):
        try:
            return json.loads(self.router("cat /var/run/ketctl/status.json 2>/dev/null", check=False) or "null")
        except ValueError:
            return None

    def wait_router(self, script, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if subprocess.run(self.in_router(script), capture_output=True).returncode == 0:
                return
            time.sleep(0.3)
        raise Failure("on the router, %s did not happen in %d s" % (what, timeout))

    # --- rpcd over /ubus ---------------------------------------------------
    def ubus(self, sid, obj, method, args=None):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                           "params": [sid, obj, method, args or {}]}).encode()
        req = urllib.request.Request(self.url + "/ubus", data=body, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def session(self, user, password):
        r = self.ubus("0" * 32, "session", "login", {"username": user, "password": password})
        try:
            return r["result"][1]["ubus_rpc_session"]
        except (KeyError, IndexError, TypeError):
            raise Failure("rpcd login of %s: %s" % (user, json.dumps(r)))

    # --- steps ---------------------------------------------------------------
    def step(self, name, fn):
        t0 = time.monotonic()
        try:
            note = fn()
            print("PASS %-22s %5.1f s %s" % (name, time.monotonic() - t0, note or ""), flush=True)
        except Failure as e:
            self.failed.append(name)
            print("FAIL %-22s %5.1f s %s" % (name, time.monotonic() - t0, e), flush=True)
            try:
                self.b.shot(self.shots / ("fail-%s.png" % name))
            except (RuntimeError, OSError):
                pass

    def shot(self, name):
        self.b.shot(self.shots / name)

    def login_form(self, user, password):
        # The login form LuCI answers for any page below admin/ without a
        # session.
        self.b.open(self.url + "/cgi-bin/luci/admin/")
        self.b.wait("document.querySelector('input[name=luci_username]')", "login form")
        self.b.run("""(function(u, p) {
          var f = document.querySelector('input[name=luci_username]');
          f.value = u;
          document.querySelector('input[name=luci_password]').value = p;
          f.form.submit();
        })(%s, %s)""" % (json.dumps(user), json.dumps(password)))

    def logged_in(self):
        # The form's post, its redirect and the page LuCI sends after it.
        self.b.wait("document.readyState == 'complete' && !document.querySelector('input[name=luci_username]')"
                    " && !!document.querySelector('#maincontent, #view')", "a page after the login", 30)

    def logout(self):
        self.b.open(self.url + "/cgi-bin/luci/admin/logout")
        self.b.wait("document.querySelector('input[name=luci_username]')", "login form after logout")

    def app(self):
        self.b.open(self.url + "/cgi-bin/luci/admin/services/ketctl")
        self.b.wait("document.querySelector('.ketctl-state') && document.querySelector('.cbi-map')", "app page")

    def overview(self):
        self.b.open(self.url + "/cgi-bin/luci/admin/status/overview")
        self.b.wait("document.querySelector('.ketctl-state')", "ketctl card on Status -> Overview")
        # The card is below the system's; in view for the screenshots.
        self.b.run("document.querySelector('.ketctl-status').closest('.cbi-section, div').scrollIntoView()")

    def state(self):
        return self.b.run("(document.querySelector('.ketctl-state') || {}).textContent || ''") or ""

    def button(self, label):
        """The service action button with this label: its JS expression."""
        return ("Array.prototype.filter.call(document.querySelectorAll('button'), function(b) {"
                " return b.textContent.trim() == %s; })[0]" % json.dumps(label))

    def check_hostile(self, fields, where):
        """No element of the payloads exists or existed, none ran; each of
        fields is on the page as text."""
        r = self.b.run("({ran: window.__kx, seen: window.__kxSeen,"
                       " now: Array.prototype.map.call(document.querySelectorAll('[data-kx]'),"
                       " function(e) { return e.getAttribute('data-kx'); }), text: document.body.innerText})")
        bad = []
        if r["ran"]:
            bad.append("script ran for %s" % sorted(set(r["ran"])))
        if r["seen"] or r["now"]:
            bad.append("elements made from %s" % sorted(set(r["seen"] + r["now"])))
        missing = [f for f in fields if "data-kx=%s " % f not in r["text"]]
        if missing:
            bad.append("not shown as text: %s" % missing)
        for f in fields:
            self.fields.setdefault(f, []).append(where)
        if bad:
            raise Failure("%s: %s" % (where, "; ".join(bad)))

    # 1
    def failed_login(self):
        self.login_form("ketctl " + payload("login"), "wrong-password")
        self.b.wait("document.querySelector('input[name=luci_username]') && "
                    "document.body.innerText.indexOf('Invalid username') >= 0", "refused login")
        self.shot("01-login-refused.png")
        log = self.router("logread")
        if not re.search(r"luci: failed login on /\S* for ketctl <img src=x data-kx=login", log):
            raise Failure("no failed-login line in the log: %s" % log[-400:])
        return "LuCI logged: " + [l for l in log.splitlines() if "failed login" in l][-1].split(": ", 1)[-1]

    # 2
    def login(self):
        self.login_form("root", self.a.root_password)
        self.logged_in()
        self.overview()
        self.shot("02-overview-stopped.png")
        # The failed login's line is in the log the app reads while stopped.
        self.check_hostile([], "Status -> Overview, stopped, after the failed login")
        self.app()
        self.check_hostile([], "app page, stopped, after the failed login")
        self.shot("03-app-stopped.png")

    # 3
    def apply(self):
        self.app()
        pw = self.a.lab_password
        r = self.b.run("""(function(v) {
          function field(names) {
            for (var i = 0; i < names.length; i++) {
              var f = document.getElementById(names[i]);
              if (f) return f.querySelector('input[type=checkbox]') || f.querySelector('input') || f;
            }
            return null;
          }
          var missing = [];
          [['enabled', true], ['server', v.server], ['username', v.user], ['password', v.password]].forEach(function(o) {
            var e = field(['cbid.ketctl.main.' + o[0], 'cbid.ketctl_auth.main.' + o[0], 'widget.cbid.ketctl.main.' + o[0]]);
            if (!e) { missing.push(o[0]); return; }
            if (e.type == 'checkbox') e.checked = o[1]; else e.value = o[1];
            e.dispatchEvent(new Event('input', { bubbles: true }));
            e.dispatchEvent(new Event('change', { bubbles: true }));
          });
          if (missing.length) return missing;
          document.querySelector('.cbi-page-actions .cbi-button-apply').click();
          return [];
        })(%s)""" % json.dumps({"server": self.a.lab_server, "user": self.a.lab_user, "password": pw}))
        if r:
            raise Failure("no form fields for %s" % r)
        self.b.wait("document.querySelector('#modal_overlay .alert-message, .alert-message')", "apply notice")
        self.shot("04-save-apply.png")
        self.wait_router("grep -q \"server '%s'\" /etc/config/ketctl" % self.a.lab_server, "the commit", 60)
        # LuCI confirms the apply and loads the page again.
        self.b.wait("document.querySelector('.ketctl-state') && !document.querySelector('#modal_overlay .alert-message')"
                    " || /applied/.test(document.body.innerText)", "applied", 60)
        modes = self.router("for f in /etc/config/ketctl /etc/config/ketctl_auth; do"
                            " [ -e $f ] && echo \"$f $(stat -c %a $f)\"; done; true")
        bad = [l for l in modes.splitlines() if not l.endswith(" 600")]
        if bad:
            raise Failure("modes after the apply: %s" % modes.strip())
        # procd's reload trigger started the service; the instance logs in.
        self.wait_router("[ -s /var/run/ketctl/status.json ] && grep -q '\"state\": *\"up\"' /var/run/ketctl/status.json",
                         "the tunnel's coming up", 90)
        return "files: %s; instance pid %s" % (modes.strip().replace("\n", ", "), (self.status_file() or {}).get("pid"))

    # 4
    def start(self):
        self.app()
        self.b.run(self.button("Start") + ".click()")
        self.b.wait("/^Running/.test(document.querySelector('.ketctl-state').textContent)", "Running", 60)
        counters = ("(document.getElementById('ketctl-status') || document.querySelector('.ketctl-status')).innerText"
                    ".split('\\n').filter(function(l) { return /received|answered/.test(l); }).join('\\n')")
        before = self.b.run(counters)
        # Traffic through the tunnel and names through the forwarder.
        for _ in range(3):
            subprocess.run(["ping", "-c", "2", "-W", "2", "10.77.0.1"], capture_output=True)
            subprocess.run(["dig", "+time=2", "+tries=1", "-p", "15353", "@127.0.0.1", "www.example.lab"],
                           capture_output=True)
        # The traffic and DNS counters, not just the ages, on a later poll.
        self.b.wait("%s != %s" % (counters, json.dumps(before)), "a poll with new traffic or DNS counters", 30)
        changed = self.b.run(counters)
        self.shot("05-app-running.png")
        self.overview()
        self.b.wait("/^Running/.test(document.querySelector('.ketctl-state').textContent)", "Running on the card", 30)
        self.shot("06-overview-running.png")
        return "counters before: %s; after: %s" % (before.replace("\n", " | "), changed.replace("\n", " | "))

    # 5
    def kill(self):
        self.app()
        pid = (self.status_file() or {}).get("pid")
        if not pid:
            raise Failure("no instance to kill")
        # The next login waits, so the instance procd or the service starts
        # again is not up before the page has polled.
        self.delay_login(12)
        self.router("kill -9 %d" % pid)
        self.b.wait("/^(Crashed|Stopped)/.test(document.querySelector('.ketctl-state').textContent)",
                    "the killed instance read as crashed or stopped", 30)
        st = self.state()
        self.shot("07-app-killed.png")
        self.delay_login(0)
        if str(pid) in st and st.startswith("Running"):
            raise Failure("still running: %s" % st)
        return "pid %d: %s" % (pid, st)

    def delay_login(self, seconds):
        p = pathlib.Path(self.a.lab_dir) / "scenario.json"
        sc = json.loads(p.read_text())
        for rule in sc["rules"]:
            if rule.get("path") == "/cpe/getinfo":
                if seconds:
                    rule["delay"] = seconds
                else:
                    rule.pop("delay", None)
        tmp = p.with_suffix(".tmp")
        tmp.write_text(json.dumps(sc))
        tmp.rename(p)

    # 6
    def stop(self):
        self.app()
        # The service's own restart after the kill, or a stop without one.
        self.b.wait(self.button("Stop") + " && !" + self.button("Stop") + ".disabled", "Stop button")
        self.b.run(self.button("Stop") + ".click()")
        self.b.wait("/^Stopped/.test(document.querySelector('.ketctl-state').textContent)", "Stopped", 60)
        self.wait_router("! pidof ketctl ketctl-service", "the instance's end", 30)
        self.shot("08-app-stopped.png")
        return self.state()

    # 7
    def read_only(self):
        self.logout()
        self.login_form("viewer", self.a.viewer_password)
        self.logged_in()
        self.app()
        pw = self.a.lab_password
        r = self.b.run("""(function(pw) {
          var inputs = Array.prototype.map.call(document.querySelectorAll('input, textarea'), function(e) { return e.value; });
          return { html: document.documentElement.outerHTML.indexOf(pw) >= 0, values: inputs.indexOf(pw) >= 0 };
        })(%s)""" % json.dumps(pw))
        bad = []
        if r["html"] or r["values"]:
            bad.append("the password is in the page (%s)" % r)
        told = []
        for label in ("Start", "Stop", "Restart"):
            if not self.b.run("!!(" + self.button(label) + ")"):
                told.append("%s: no button" % label)
                continue
            if self.b.run(self.button(label) + ".disabled"):
                told.append("%s: disabled" % label)
                continue
            n = self.b.run("document.querySelectorAll('.alert-message').length")
            self.b.run(self.button(label) + ".click()")
            try:
                self.b.wait("document.querySelectorAll('.alert-message').length > %d" % n,
                            "a notification after %s" % label, 15)
                told.append("%s: %s" % (label, self.b.run(
                    "document.querySelectorAll('.alert-message')[document.querySelectorAll('.alert-message').length-1]"
                    ".innerText").strip()[:80]))
            except Failure:
                bad.append("%s is enabled and a click tells nothing" % label)
        if told and all(t.endswith("disabled") for t in told):
            # Disabled buttons alone say nothing: the page must say why.
            line = self.b.run("(document.querySelector('.ketctl-readonly') || {}).innerText || ''").strip()
            if not line:
                bad.append("the actions are disabled and nothing says why")
            else:
                told.append("the page says: %s" % line[:100])
        self.shot("09-read-only.png")
        # Every ubus call open to this login.
        sid = self.session("viewer", self.a.viewer_password)
        calls = [("uci", "get", {"config": "ketctl"}), ("uci", "get", {"config": "ketctl_auth"}),
                 ("luci.ketctl", "status", {}), ("file", "read", {"path": "/etc/config/ketctl"}),
                 ("file", "read", {"path": "/etc/config/ketctl_auth"}), ("uci", "changes", {})]
        for obj, method, args in calls:
            reply = json.dumps(self.ubus(sid, obj, method, args))
            if pw in reply:
                bad.append("%s %s %s returns the password" % (obj, method, json.dumps(args)))
        for method in ("start", "stop", "restart"):
            reply = self.ubus(sid, "luci.ketctl", method)
            # uhttpd's /ubus answers a call the session's ACL does not
            # grant with "Access denied" before rpcd sees it.
            if (reply.get("error") or {}).get("code") != -32002 and reply.get("result", [None])[0] != 6:
                bad.append("luci.ketctl %s not refused: %s" % (method, json.dumps(reply)))
        if bad:
            raise Failure("; ".join(bad))
        return "; ".join(told)

    # 8
    def hostile_provider(self):
        """The provider's DoH URL with markup in its fragment (never sent),
        through a real login: the instance either runs with it, and the page
        shows it as text, or refuses it, and the page shows its error line
        as text."""
        self.logout()
        self.login_form("root", self.a.root_password)
        self.logged_in()
        p = pathlib.Path(self.a.lab_dir) / "scenario.json"
        plain = p.read_text()
        p.write_text(plain.replace('"https://doh.test/dns-query"',
                                   json.dumps("https://doh.test/dns-query#" + payload("doh"))))
        # Without a saved session to fall back on, the service has only
        # this answer.
        self.router("rm -f /etc/ketctl/session.json /etc/ketctl/token.json"
                    " /var/run/ketctl/session.json /var/run/ketctl/token.json")
        try:
            self.app()
            self.b.run(self.button("Start") + ".click()")
            seen = ("document.body.innerText.indexOf('data-kx=doh') >= 0 || /invalid doh url/i.test(document.body.innerText)"
                    " || window.__kx.length || window.__kxSeen.length")
            self.b.wait(seen, "the provider's DoH URL or the instance's error about it", 60)
            how = self.state()
            # Shown when the instance runs with it; refused, only its error.
            shown = ["doh"] if "data-kx=doh" in self.b.text() else []
            self.check_hostile(shown, "app page, the provider's DoH URL")
            self.shot("10-hostile-provider-app.png")
            self.overview()
            self.b.wait(seen, "the provider's DoH URL or the instance's error on the card", 30)
            self.check_hostile(shown, "Status -> Overview, the provider's DoH URL")
            self.shot("10-hostile-provider-overview.png")
        finally:
            p.write_text(plain)
            self.router("/etc/init.d/ketctl stop", check=False)
        log = [l for l in self.router("logread").splitlines() if "doh" in l.lower() and "ketctl" in l][-1:]
        return "%s; %s" % (how, log[0].split(": ", 1)[-1][:160] if log else "")

    def hostile(self):
        self.overview()
        # An instance's status file with markup where the provider, the
        # resolver and the instance's errors speak, kept fresh by a process
        # that is alive (so it reads as running).
        st = {"version": 1, "pid": 0, "written_at": 0, "started_at": 0, "origin": "connect",
              "tunnel": {"state": "up", "endpoint": payload("endpoint"), "latest_handshake": 0,
                         "rx_bytes": 1, "tx_bytes": 2},
              "dns": {"url": "https://doh.test/dns-query#" + payload("url"), "address": payload("address"),
                      "protocol": payload("protocol"), "connected": True, "answered": 1, "failed": 0,
                      "timed_out": 0, "mean_latency_ms": 1.0, "last_answer_at": 0, "ready": True},
              "last_error": {"message": "resolver: " + payload("last_error"), "at": 0}}
        h = pathlib.Path(self.a.root) / "rr"
        (h / "hostile.json").write_text(json.dumps(st).replace('"pid": 0', '"pid": @PID@')
                                        .replace('"written_at": 0', '"written_at": @NOW@'))
        (h / "writer.sh").write_text('echo $$ >/rr/writer.pid\nmkdir -p /var/run/ketctl\nwhile :; do\n'
                                     '  sed "s/@PID@/$$/; s/@NOW@/$(date +%s)/" /rr/hostile.json >/var/run/ketctl/.st\n'
                                     '  mv /var/run/ketctl/.st /var/run/ketctl/status.json\n  sleep 1\ndone\n')
        self.router("setsid sh /rr/writer.sh </dev/null >/dev/null 2>&1 &")
        fields = ["endpoint", "url", "address", "protocol", "last_error"]
        bad = []
        for where, go in (("app page", self.app), ("Status -> Overview", self.overview)):
            go()
            try:
                self.b.wait("/^Running/.test(document.querySelector('.ketctl-state').textContent)", "Running", 30)
                time.sleep(0)  # the panel is drawn with the state
                self.check_hostile(fields if where == "app page" else ["endpoint", "url", "address", "protocol"],
                                   where + ", a running instance's texts")
            except Failure as e:
                bad.append(str(e))
            self.shot("11-hostile-running-%s.png" % ("app" if where == "app page" else "overview"))
        # Crashed: the writer gone, its file left; the service's own error
        # line (daemon.err, its tag) with markup, after the failed login's.
        self.router("kill $(cat /rr/writer.pid)")
        self.router("logger -p daemon.err -t \"ketctl[$$]\" \"connect failed: provider said: %s\"" % payload("service"))
        for where, go in (("app page", self.app), ("Status -> Overview", self.overview)):
            go()
            try:
                self.b.wait("/^(Crashed|Stopped)/.test(document.querySelector('.ketctl-state').textContent)",
                            "Crashed", 30)
                self.b.wait("document.body.innerText.indexOf('data-kx=service') >= 0 || window.__kx.length ||"
                            " window.__kxSeen.length", "the service's error line", 15)
                self.check_hostile(["service", "last_error"] if where == "app page" else ["service"],
                                   where + ", crashed, the service's error line")
            except Failure as e:
                bad.append(str(e))
            self.shot("12-hostile-crashed-%s.png" % ("app" if where == "app page" else "overview"))
        self.router("rm -f /var/run/ketctl/status.json")
        if bad:
            raise Failure(" || ".join(bad))
        return "fields: %s" % ", ".join("%s (%d pages)" % (k, len(v)) for k, v in sorted(self.fields.items()))

    def main(self):
        self.shots.mkdir(parents=True, exist_ok=True)
        for old in self.shots.glob("*.png"):
            old.unlink()
        with tempfile.TemporaryDirectory(prefix="ketctl-chromium.", dir=self.a.work) as profile:
            self.b = Chromium(self.a.browser, profile)
            try:
                self.step("failed-login", self.failed_login)
                self.step("login", self.login)
                self.step("apply", self.apply)
                ok = "apply" not in self.failed
                if ok:
                    self.step("start", self.start)
                    self.step("kill", self.kill)
                    self.step("stop", self.stop)
                self.step("read-only", self.read_only)
                self.step("hostile-provider", self.hostile_provider)
                self.step("hostile-status", self.hostile)
            finally:
                for c in self.b.console:
                    print("console: " + c)
                self.b.close()
        print("screenshots in %s" % self.shots)
        if self.failed:
            print("FAILED: %s" % " ".join(self.failed))
            return 1
        return 0


def main():
    ap = argparse.ArgumentParser()
    for o in ("browser", "url", "root", "router-pid", "lab-dir", "lab-user", "lab-password", "lab-server",
              "root-password", "viewer-password", "shots", "work"):
        ap.add_argument("--" + o, required=True)
    return Run(ap.parse_args()).main()


if __name__ == "__main__":
    sys.exit(main())
