'use strict';
// The LuCI app's client code (the shared status panel, the app's page and
// the Status -> Overview card) under node, on jsdom's DOM, with LuCI's own
// E(), dom, _(), N_() and String.prototype.format: luci.js and cbi.js from
// the LuCI sources in ../shared/openwrt/src/luci.tar.gz ($KETCTL_SHARED
// moves ../shared), run in the page's window as a browser runs them. There
// E() and dom.append set a lone string child as innerHTML (so markup in it
// becomes elements) and strings in an array become text nodes. Without
// those sources the test says SKIP for them and uses a model of that
// behaviour (KETCTL_REQUIRE_ALL=1 makes it fail instead). The LuCI classes
// the app requires (rpc, ui, form, poll, view) are stand-ins: rpc.declare
// hands back a function that answers from the table `ubus` below, so each
// case decides what rpcd replies, or that it refuses.
//
//   node openwrt/luci_view_test.js
// Needs Debian's node-jsdom (scripts/install-deps.sh); without it the test
// says SKIP, or fails under KETCTL_REQUIRE_ALL=1.
const fs = require('fs');
const path = require('path');
const assert = require('assert');

// Debian's node modules are in /usr/share/nodejs, which a node from
// elsewhere does not search: then run again with it on NODE_PATH.
const DEBIAN_MODULES = '/usr/share/nodejs';
let JSDOM;
try {
	({ JSDOM } = require('jsdom'));
} catch (e) {
	const env = process.env.NODE_PATH || '';
	if (e.code == 'MODULE_NOT_FOUND' && !env.split(':').includes(DEBIAN_MODULES) && fs.existsSync(path.join(DEBIAN_MODULES, 'jsdom'))) {
		const r = require('child_process').spawnSync(process.execPath, [ __filename ], {
			stdio: 'inherit', env: Object.assign({}, process.env, { NODE_PATH: env ? env + ':' + DEBIAN_MODULES : DEBIAN_MODULES })
		});
		process.exit(r.status == null ? 1 : r.status);
	}
}
if (!JSDOM) {
	if (process.env.KETCTL_REQUIRE_ALL == '1') {
		console.error('luci view: jsdom is missing (node-jsdom) and KETCTL_REQUIRE_ALL=1');
		process.exit(1);
	}
	console.log('SKIP luci view: jsdom is not installed (node-jsdom)');
	process.exit(0);
}

const res = path.join(__dirname, 'luci-app-ketctl/htdocs/luci-static/resources');
const win = new JSDOM('<!DOCTYPE html><div id="maincontent"></div>', { runScripts: 'outside-only' }).window;
const document = win.document;
const requireAll = process.env.KETCTL_REQUIRE_ALL == '1';

// LuCI's own client code, when its sources are there.
function luciSource(file) {
	const tarball = path.join(process.env.KETCTL_SHARED || path.join(__dirname, '../../shared'), 'openwrt/src/luci.tar.gz');
	if (!fs.existsSync(tarball))
		return null;
	return require('child_process').execFileSync('tar', [ '-xzOf', tarball,
		'luci/modules/luci-base/htdocs/luci-static/resources/' + file ], { encoding: 'utf8', maxBuffer: 1 << 26 });
}
const luciJs = luciSource('luci.js'), cbiJs = luciJs && luciSource('cbi.js');
let E, dom;
if (luciJs && cbiJs) {
	win.eval(luciJs);
	// cbi.js's E() is L.dom.create; its start-up waits for classes that
	// never load here.
	win.L = { dom: win.LuCI.prototype.dom, require: () => new Promise(() => {}) };
	win.eval(cbiJs);
	E = win.E;
	dom = win.L.dom;
} else {
	if (requireAll) {
		console.error('luci view: LuCI\'s sources (../shared/openwrt/src/luci.tar.gz) are missing and KETCTL_REQUIRE_ALL=1');
		process.exit(1);
	}
	console.log('SKIP: LuCI\'s own E() and dom (../shared/openwrt/src/luci.tar.gz is missing): a model of them is used');
	win.eval(String.raw`
		String.prototype.format = function() {
			var args = arguments, i = 0;
			return this.replace(/%(\.(\d+))?([sdf%])/g, function(m, p, prec, conv) {
				if (conv == '%')
					return '%';
				var v = args[i++];
				if (conv == 'd')
					return String(Math.trunc(+v) || 0);
				if (conv == 'f')
					return (+v).toFixed(prec ? +prec : 6);
				return String(v);
			});
		};
		function _(s) { return s; }
		function N_(n, s, p) { return n == 1 ? s : p; }
		var dom = {
			append: function(node, children) {
				if (Array.isArray(children))
					children.forEach(function(c) {
						node.appendChild(c instanceof Node ? c : document.createTextNode('' + c));
					});
				else if (typeof children == 'function')
					this.append(node, children(node));
				else if (children instanceof Node)
					node.appendChild(children);
				else if (children != null)
					node.innerHTML = '' + children;
				return node;
			},
			content: function(node, children) {
				while (node.firstChild)
					node.removeChild(node.firstChild);
				return this.append(node, children);
			}
		};
		function E(tag, attrs, children) {
			if (!(attrs instanceof Object) || Array.isArray(attrs) || attrs instanceof Node)
				children = attrs, attrs = null;
			var node = document.createElement(tag);
			for (var k in attrs || {}) {
				var v = attrs[k];
				if (v == null)
					continue;
				if (typeof v == 'function')
					node.addEventListener(k, v);
				else
					node.setAttribute(k, typeof v == 'object' ? JSON.stringify(v) : v);
			}
			dom.append(node, children);
			return node;
		}
		window.dom = dom;
		window.E = E;
	`);
	E = win.E;
	dom = win.dom;
}

// A box for what a test renders: what it holds, as LuCI's dom.append puts
// it in.
function box(children) {
	const d = document.createElement('div');
	dom.append(d, children);
	return d;
}

// An element of the stand-ins, made directly: the object literals of this
// file belong to node's realm, not the window's that LuCI's E() checks.
function el(tag, cls, children) {
	const n = document.createElement(tag);
	if (cls)
		n.className = cls;
	dom.append(n, children);
	return n;
}

const notes = [];
const ui = {
	addNotification: (title, children, ...classes) => {
		const msg = el('div', 'alert-message ' + classes.join(' '));
		dom.append(msg, children);
		notes.push(msg);
		document.getElementById('maincontent').appendChild(msg);
		return msg;
	},
	createHandlerFn: (ctx, fn, ...args) => (ev) => (typeof fn == 'string' ? ctx[fn] : fn).apply(ctx, args.concat([ ev ]))
};

// What rpcd answers: 'object.method' -> function(args...) returning a value
// or throwing (a refused call).
let ubus = {};
const rpc = {
	declare: (o) => (...args) => {
		const h = ubus[o.object + '.' + o.method];
		return h ? Promise.resolve().then(() => h(...args)) : Promise.reject(new Error(`no ubus ${o.object}.${o.method}`));
	}
};

let viewPermission = true;
const L = {
	bind: (fn, ctx, ...args) => fn.bind(ctx, ...args),
	hasViewPermission: () => viewPermission
};

const polls = [];
const poll = { add: (fn, interval) => polls.push({ fn, interval }) };

// form: the Map records its sections and options and renders each option's
// description (as LuCI does, innerHTML: the app must put only its own text
// there) and whether it is read-only.
class Option {
	constructor(map, name, title, description) {
		Object.assign(this, { map, option: name, title, description });
	}
}
class Map {
	constructor(config) {
		this.config = config;
		this.options = {};
		this.readonly = null;
	}
	section() {
		return { option: (cls, name, title, descr) => (this.options[name] = new Option(this, name, title, descr)) };
	}
	render() {
		return Promise.resolve(el('div', 'cbi-map', Object.values(this.options).map((o) => {
			const v = el('div', 'cbi-value', [ el('div', 'cbi-value-description', o.description || '') ]);
			v.setAttribute('data-option', o.option);
			return v;
		})));
	}
}
let lastMap = null;
const form = {
	Map: function(config) { lastMap = new Map(config); return lastMap; },
	NamedSection: 'NamedSection', Flag: 'Flag', Value: 'Value'
};

Object.assign(win.L || (win.L = {}), L);

// LuCI runs a class file as the body of a function, its 'require NAME [as
// ALIAS]' lines naming the arguments.
function load(rel, classes) {
	const src = fs.readFileSync(path.join(res, rel), 'utf8');
	const names = [], values = [];
	for (const m of src.matchAll(/^'require ([\w.]+)(?: as (\w+))?';$/mg)) {
		names.push(m[2] || m[1].split('.').pop());
		values.push(classes[m[1]]);
	}
	return new win.Function(...names, src)(...values);
}
const baseclass = { extend: (o) => o };
const ketctl = load('ketctl/status.js', { baseclass, rpc });
const classes = { baseclass, rpc, ui, dom, poll, form, view: { extend: (o) => o }, 'ketctl.status': ketctl };
const page = () => Object.assign({}, load('view/ketctl/overview.js', classes));
const card = () => load('view/status/include/70_ketctl.js', classes);

const settle = () => new Promise((r) => setTimeout(r, 0));
// Elements the app builds itself; anything else came from markup.
const OWN = new Set([ 'DIV', 'TABLE', 'TR', 'TD', 'STRONG', 'P', 'BUTTON', 'H2', 'H3' ]);
function foreign(node) {
	return [ ...node.querySelectorAll('*') ].filter((e) => !OWN.has(e.tagName) || e.classList.contains('pwn'))
		.map((e) => e.outerHTML);
}

// Each case runs, whatever the one before did; all failures are told.
const failures = [];
function run(cases) {
	return cases.reduce((p, c) => p.then(c).catch((err) => failures.push(err)), Promise.resolve());
}

// --- ages and sizes -------------------------------------------------------
const now = 1765950000;
[
	[ 0, 'never' ], [ now, '0 s ago' ], [ now - 12, '12 s ago' ], [ now - 119, '119 s ago' ],
	[ now - 120, '2 min ago' ], [ now - 7199, '119 min ago' ], [ now - 7200, '2 h ago' ],
	[ now - 172800, '2 d ago' ], [ now + 30, '0 s ago' ]
].forEach(([ t, want ]) => assert.strictEqual(ketctl.ago(now, t), want, `ago(${t - now})`));
[
	[ 0, '0 B' ], [ 1023, '1023 B' ], [ 1024, '1.0 KiB' ], [ 1572864, '1.5 MiB' ],
	[ 5 * 1024 ** 3, '5.0 GiB' ]
].forEach(([ n, want ]) => assert.strictEqual(ketctl.bytes(n), want, `bytes(${n})`));

// --- the panel for replies of luci.ketctl status --------------------------
const instance = {
	version: 1, pid: 1234, written_at: now - 1, started_at: now - 7200, origin: 'connect',
	tunnel: { state: 'up', endpoint: '198.51.100.7:51820', latest_handshake: now - 12, rx_bytes: 1572864, tx_bytes: 2048 },
	dns: { url: 'https://doh.example/dns-query', address: '10.99.0.53', protocol: 'HTTP/2', connected: true,
		answered: 40, failed: 1, timed_out: 0, mean_latency_ms: 23.46, last_answer_at: now - 3, ready: true },
	last_error: { message: 'login: expired', at: now - 30 }
};
const routing = { set_entries: 3, mark_chain: true, rule: true, route: true };
const none = { set_entries: null, mark_chain: false, rule: false, route: false };
const reply = (o) => Object.assign({ schema: 1, now, enabled: true, configured: true, password_set: true, server: 'vpn.example.net',
	status_age: null, instance: null, routing: none, dns: { switched: false, file: '', other_servers: 0 }, service_error: null }, o);
const up = (o) => reply(Object.assign({ state: 'running', running: true, status_age: 1, instance, routing,
	dns: { switched: true, file: '/tmp/dnsmasq.d/ketctl.conf', other_servers: 0 } }, o));
const withDns = (d) => Object.assign({}, instance, { dns: Object.assign({}, instance.dns, d) });

// name, reply, full panel?, lines it shows, red lines, lines it must not show
const panelCases = [];
[
	[ 'up', up(), true,
		[ 'Running (logged in, pid 1234, started 2 h ago)', 'up, endpoint 198.51.100.7:51820', 'Last handshake12 s ago',
			'1.5 MiB received, 2.0 KiB sent', 'ready on 10.99.0.53, https://doh.example/dns-query (HTTP/2)',
			'40 answered, 1 failed, 0 timed out; mean latency 23.5 ms', 'Last answer3 s ago',
			'Routed networks3 entries', 'rule: yes, route: yes', 'dnsmasqforwards to ketctl' ],
		[ 'Last error (30 s ago): login: expired' ], [ 'own server' ] ],
	[ 'up, Overview card', up({ instance: Object.assign({}, instance, { origin: 'daemon', last_error: { message: '', at: 0 } }) }), false,
		[ 'Running (from the saved session, pid 1234', 'Last handshake12 s ago' ], [], [ 'Routed networks' ] ],
	[ 'one routed network', up({ routing: Object.assign({}, routing, { set_entries: 1 }) }), true,
		[ 'Routed networks1 entry' ], [ 'Last error (30 s ago): login: expired' ], [ 'entries' ] ],
	[ 'resolver connection closed for idleness', up({ instance: withDns({ address: '', connected: false }) }), true,
		[ 'ready, https://doh.example/dns-query (HTTP/2); no open connection' ], [ 'Last error (30 s ago): login: expired' ],
		[ 'ready on ,', 'ready on' ] ],
	[ 'dnsmasq has servers of its own', up({ dns: { switched: true, file: '/tmp/dnsmasq.d/ketctl.conf', other_servers: 2 } }), true,
		[ 'forwards to ketctl, and also to 2 servers of its own: DNS does not go only through the tunnel' ],
		[ 'Last error (30 s ago): login: expired' ], [] ],
	[ 'the same on the Overview card', up({ dns: { switched: true, file: '', other_servers: 1 } }), false,
		[ "DNSalso goes to dnsmasq's own servers" ], [ 'Last error (30 s ago): login: expired' ], [] ],
	[ 'guard on, split routing being put back after a firewall flush',
		up({ instance: Object.assign({}, instance, { routing: { in_force: false, guard: true } }) }), true,
		[ 'Split routingnot in force: being put back', 'Guardon: listed traffic leaves only through the tunnel' ],
		[ 'Last error (30 s ago): login: expired' ], [ 'Split routingin force' ] ],
	[ 'guard off, on the Overview card', up({ instance: Object.assign({}, instance, { routing: { in_force: true, guard: false } }) }), false,
		[ 'Split routingin force' ], [ 'Last error (30 s ago): login: expired' ], [ 'Guard' ] ],
	[ 'never configured', reply({ state: 'stopped', running: false, enabled: false, configured: false, password_set: false, server: '' }), true,
		[ 'ServiceStopped', 'Not configured', 'Routed networksno set', 'Marking rulesno', 'dnsmasquses its own servers' ], [], [] ],
	[ 'stopped, disabled', reply({ state: 'stopped', running: false, enabled: false, service_error: 'ketctl[812]: connect failed (exit status 1)' }), true,
		[ 'Disabled' ], [ 'Service: ketctl[812]: connect failed (exit status 1)' ], [] ],
	[ 'crashed', reply({ state: 'crashed', running: false, status_age: 40, instance, routing,
		service_error: 'ketctl[9]: instance 9 did not stop; killing it' }), true,
		[ 'Crashed: the instance (pid 1234) ended without cleaning up', 'Routed networks3 entries' ],
		[ 'Last error (30 s ago): login: expired', 'Service: ketctl[9]: instance 9 did not stop; killing it' ], [ 'Running' ] ],
	[ 'hung', reply({ state: 'stopped', running: false, status_age: 6, instance }), true,
		[ 'Stopped: no update for 6 s' ], [ 'Last error (30 s ago): login: expired' ], [] ]
].forEach(([ name, st, full, lines, errors, absent ]) => panelCases.push(() => {
	const panel = ketctl.render(st, full);
	const text = panel.textContent;
	lines.forEach((l) => assert.ok(text.includes(l), `${name}: "${l}" not in\n${text}`));
	absent.forEach((l) => assert.ok(!text.includes(l), `${name}: "${l}" in\n${text}`));
	if (!st.running)
		assert.ok(!text.includes('Tunnel'), `${name}: a stopped service shows tunnel figures`);
	const red = [ ...panel.querySelectorAll('.ketctl-error') ].filter((n) => /color:#c00/.test(n.getAttribute('style'))).map((n) => n.textContent);
	assert.deepStrictEqual(red, errors, `${name}: red lines`);
	const state = panel.querySelector('.ketctl-state');
	assert.strictEqual(/color:#c00/.test(state.getAttribute('style')), st.state == 'crashed', `${name}: state in red`);
	assert.deepStrictEqual(foreign(panel), [], `${name}: elements the app did not make`);
}));

// --- texts from outside stay text -----------------------------------------
// Markup in every field that comes from a provider, a resolver, the log or
// a login, on the panel, the app's page and the Overview card: none of it
// may become an element, and each must be shown as it was written.
const hostile = (where) => `<img class="pwn" src="x" onerror="window.pwned='${where}'"><b class="pwn">${where}</b>`;
const evil = up({
	state: 'running',
	server: hostile('server'),
	instance: Object.assign({}, instance, {
		pid: hostile('pid'), started_at: hostile('started'), origin: hostile('origin'),
		tunnel: { state: 'up', endpoint: hostile('endpoint'), latest_handshake: hostile('handshake'), rx_bytes: hostile('rx'), tx_bytes: 1 },
		dns: { url: 'https://doh.test/dns-query#' + hostile('url'), address: hostile('address'), protocol: hostile('protocol'),
			connected: true, answered: hostile('answered'), failed: 0, timed_out: 0, mean_latency_ms: 1, last_answer_at: now, ready: true },
		last_error: { message: hostile('last error'), at: now - 1 }
	}),
	routing: { set_entries: hostile('set'), mark_chain: true, rule: true, route: true },
	dns: { switched: true, file: hostile('file'), other_servers: 1 }
});
const stoppedEvil = reply({ state: 'crashed', running: false, status_age: 9, instance: evil.instance, routing: evil.routing,
	service_error: 'luci: failed login on / for ketctl ' + hostile('service error') });
const evilUp = [ 'endpoint', 'url', 'address', 'protocol', 'last error' ];
const evilDown = [ 'last error', 'service error' ];

function noMarkup(name, node, fields) {
	assert.deepStrictEqual(foreign(node), [], `${name}: elements made from outside text`);
	assert.strictEqual(win.pwned, undefined, `${name}: script ran`);
	fields.forEach((f) => assert.ok(node.textContent.includes(hostile(f)), `${name}: the ${f} is not shown as text:\n${node.textContent}`));
}

const hostileCases = [
	[ 'panel, up', evil, true, evilUp ], [ 'panel, crashed', stoppedEvil, true, evilDown ],
	[ 'card, up', evil, false, evilUp ], [ 'card, crashed', stoppedEvil, false, evilDown ]
].map(([ name, st, full, fields ]) => () => noMarkup(name, box(ketctl.render(st, full)), fields));

// The app's page and the card, rendered as LuCI does, and the page's poll.
function renderPage(st, access, permission = true) {
	ubus = {
		'luci.ketctl.status': () => st,
		'session.access': (scope, obj, fn) => {
			if (access instanceof Error)
				throw access;
			return scope == 'ubus' && obj == 'luci.ketctl' && access;
		}
	};
	viewPermission = permission;
	polls.length = 0;
	notes.length = 0;
	const v = page();
	return v.load().then((data) => v.render(data)).then((node) => {
		document.getElementById('maincontent').replaceChildren(node);
		return { v, node };
	});
}

hostileCases.push(
	() => renderPage(evil, true).then(({ node }) => noMarkup('page, up', node, evilUp)),
	() => renderPage(stoppedEvil, true).then(({ node }) => noMarkup('page, crashed', node, evilDown)),
	// The poll redraws the panel from a new reply.
	() => renderPage(up(), true).then(({ node }) => {
		ubus['luci.ketctl.status'] = () => evil;
		return polls[0].fn().then(() => noMarkup('page after a poll', node, evilUp));
	}),
	() => {
		ubus = { 'luci.ketctl.status': () => stoppedEvil };
		const c = card();
		return c.load().then((st) => noMarkup('Overview card', box(c.render(st)), evilDown));
	},
	// A refused status call on the card: rpcd's message is text as well.
	() => {
		ubus = { 'luci.ketctl.status': () => { throw new Error('Access denied ' + hostile('rpc')); } };
		const c = card();
		return c.load().then((st) => noMarkup('Overview card, refused', box(c.render(st)), [ 'rpc' ]));
	}
);

// --- who may act ------------------------------------------------------------
const buttons = (node) => [ 'start', 'stop', 'restart' ].map((n) => node.querySelector('#ketctl-' + n));
const accessCases = [
	// rpcd's access answer | LuCI's view permission | may act
	[ true, true, true ], [ false, true, false ], [ new Error('Access denied'), true, false ], [ true, false, false ]
].map(([ access, permission, may ]) => () => renderPage(up(), access, permission).then(({ node }) => {
	const name = `access ${access}, view permission ${permission}`;
	buttons(node).forEach((b) => assert.strictEqual(b.disabled, !may, `${name}: ${b.id} disabled`));
	assert.strictEqual(lastMap.readonly, may ? null : true, `${name}: the settings read-only`);
	assert.strictEqual(!!node.querySelector('.ketctl-readonly'), !may, `${name}: the page says it may only look`);
	// A click on a disabled button does nothing; an enabled one calls rpcd.
	let called = 0;
	ubus['luci.ketctl.start'] = () => (called++, 0);
	buttons(node)[0].dispatchEvent(new win.MouseEvent('click'));
	return settle().then(() => assert.strictEqual(called, may ? 1 : 0, `${name}: start called`));
}));

// --- refused and failed calls are told ------------------------------------------
const callCases = [
	// what rpcd does with restart | the notification
	[ () => { throw new Error('RPC call to luci.ketctl/restart failed with ubus code 6: Permission denied'); },
		'restart was refused: RPC call to luci.ketctl/restart failed with ubus code 6: Permission denied' ],
	[ () => 1, '/etc/init.d/ketctl restart failed (exit status 1)' ],
	[ () => { throw new Error(hostile('rpc error')); }, 'restart was refused: ' + hostile('rpc error') ]
].map(([ answer, want ]) => () => renderPage(up(), true).then(({ v, node }) => {
	ubus['luci.ketctl.restart'] = answer;
	return v.action(node.querySelector('#ketctl-status'), 'restart').then(() => {
		assert.deepStrictEqual(notes.map((n) => n.textContent), [ want ], 'notification');
		assert.deepStrictEqual(foreign(notes[0]), [], 'notification: elements from outside text');
	});
}));
callCases.push(() => renderPage(up(), true).then(({ node }) => {
	// A failing poll is told once, not at every poll.
	ubus['luci.ketctl.status'] = () => { throw new Error('Session expired'); };
	return polls[0].fn().then(() => polls[0].fn()).then(() => {
		assert.deepStrictEqual(notes.map((n) => n.textContent), [ 'The status could not be read: Session expired' ], 'poll failure');
		assert.ok(node.textContent.includes('Running'), 'the last panel stays');
	});
}));
callCases.push(() => renderPage(up(), true).then(() =>
	assert.ok(polls[0].interval <= 2, `a killed instance shows as running for up to ${polls[0].interval} s`)));

// --- the password: write-only ---------------------------------------------
const passwordCases = [
	[ true, 'A password is set' ], [ false, 'No password is set.' ]
].map(([ set, descr ]) => () => renderPage(reply({ state: 'stopped', running: false, password_set: set }), true).then(({ node }) => {
	const o = lastMap.options.password;
	assert.ok(o.password, 'a password field');
	assert.strictEqual(o.cfgvalue('main'), null, 'the field starts empty');
	assert.ok(node.querySelector('[data-option="password"]').textContent.startsWith(descr), `password_set ${set}: description`);
	// Emptied, it keeps what is stored; a new one goes to the plugin alone.
	let sent = [];
	ubus['luci.ketctl.set_password'] = (pw) => (sent.push(pw), { code: 0 });
	o.remove('main');
	return Promise.resolve(o.write('main', 'n"ew<p>')).then(() => {
		assert.deepStrictEqual(sent, [ 'n"ew<p>' ], 'set_password');
		assert.ok(o.description.startsWith('A password is set'), 'set after writing');
		ubus['luci.ketctl.set_password'] = () => ({ code: 1, error: 'the password holds a control character' });
		return o.write('main', 'a\nb').then(() => assert.fail('a refused password saves'), (err) => {
			assert.match(err.message, /control character/);
			assert.deepStrictEqual(notes.map((n) => n.textContent), [ 'The password was not saved: the password holds a control character' ]);
		});
	});
}));

run([].concat(panelCases, hostileCases, accessCases, callCases, passwordCases)).then(() => {
	if (failures.length) {
		failures.forEach((err) => console.error(err.message, '\n'));
		console.error(`luci view: ${failures.length} case(s) failed`);
		process.exit(1);
	}
	console.log('luci view: all checks passed');
});
