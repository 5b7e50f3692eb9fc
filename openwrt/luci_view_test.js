'use strict';
// The LuCI app's status panel (htdocs/.../ketctl/status.js) under node, with
// stand-ins for the few LuCI globals it uses: E() builds plain element
// records, _() returns its text, String.prototype.format knows %s, %d and
// %.Nf, and rpc.declare and baseclass.extend hand back what they are given.
// LuCI itself runs the file the same way, as the body of a function.
//
//   node openwrt/luci_view_test.js
const fs = require('fs');
const path = require('path');
const assert = require('assert');

const file = path.join(__dirname, 'luci-app-ketctl/htdocs/luci-static/resources/ketctl/status.js');

String.prototype.format = function(...args) {
	let i = 0;
	return this.replace(/%(\.(\d+))?([sdf%])/g, (m, _p, prec, conv) => {
		if (conv == '%')
			return '%';
		const v = args[i++];
		if (conv == 'd')
			return String(Math.trunc(+v));
		if (conv == 'f')
			return (+v).toFixed(prec ? +prec : 6);
		return String(v);
	});
};

function E(tag, attrs, children) {
	if (Array.isArray(attrs) || typeof attrs == 'string') {
		children = attrs;
		attrs = {};
	}
	const node = { tag, attrs: attrs || {}, children: [] };
	node.appendChild = (c) => node.children.push(c);
	[].concat(children == null ? [] : children).forEach(node.appendChild);
	return node;
}

function text(node) {
	if (node == null)
		return '';
	if (typeof node != 'object')
		return String(node);
	return node.children.map(text).join(node.tag == 'tr' ? ' | ' : (node.tag == 'table' || node.tag == 'div' ? '\n' : ''));
}

function find(node, pred, out = []) {
	if (node && typeof node == 'object') {
		if (pred(node))
			out.push(node);
		node.children.forEach((c) => find(c, pred, out));
	}
	return out;
}

const mod = new Function('_', 'E', 'baseclass', 'rpc', fs.readFileSync(file, 'utf8'))(
	(s) => s, E, { extend: (o) => o }, { declare: (o) => o });

// --- ages and sizes -------------------------------------------------------
const now = 1765950000;
[
	[ 0, 'never' ], [ now, '0 s ago' ], [ now - 12, '12 s ago' ], [ now - 119, '119 s ago' ],
	[ now - 120, '2 min ago' ], [ now - 7199, '119 min ago' ], [ now - 7200, '2 h ago' ],
	[ now - 172800, '2 d ago' ], [ now + 30, '0 s ago' ]
].forEach(([ t, want ]) => assert.strictEqual(mod.ago(now, t), want, `ago(${t - now})`));
[
	[ 0, '0 B' ], [ 1023, '1023 B' ], [ 1024, '1.0 KiB' ], [ 1572864, '1.5 MiB' ],
	[ 5 * 1024 ** 3, '5.0 GiB' ]
].forEach(([ n, want ]) => assert.strictEqual(mod.bytes(n), want, `bytes(${n})`));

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
const reply = (o) => Object.assign({ schema: 1, now, enabled: true, configured: true, server: 'vpn.example.net',
	status_age: null, instance: null, routing: none, dns: { switched: false, file: '' }, service_error: null }, o);

// name, reply, full panel?, lines it shows, red lines
[
	[ 'up', reply({ state: 'running', running: true, status_age: 1, instance, routing, dns: { switched: true, file: '/tmp/dnsmasq.d/ketctl.conf' } }), true,
		[ 'Running (logged in, pid 1234, started 2 h ago)', 'up, endpoint 198.51.100.7:51820', 'Last handshake | 12 s ago',
			'1.5 MiB received, 2.0 KiB sent', 'ready on 10.99.0.53, https://doh.example/dns-query (HTTP/2)',
			'40 answered, 1 failed, 0 timed out; mean latency 23.5 ms', 'Last answer | 3 s ago',
			'Routed networks | 3 entries', 'rule: yes, route: yes', 'dnsmasq | forwards to ketctl' ],
		[ 'Last error (30 s ago): login: expired' ] ],
	[ 'up, Overview card', reply({ state: 'running', running: true, status_age: 1, instance: Object.assign({}, instance, { origin: 'daemon', last_error: { message: '', at: 0 } }), routing }), false,
		[ 'Running (from the saved session, pid 1234', 'Last handshake | 12 s ago' ], [] ],
	[ 'never configured', reply({ state: 'stopped', running: false, enabled: false, configured: false, server: '' }), true,
		[ 'Service | Stopped', 'Not configured', 'Routed networks | no set', 'Marking rules | no', 'dnsmasq | uses its own servers' ], [] ],
	[ 'stopped, disabled', reply({ state: 'stopped', running: false, enabled: false, service_error: 'ketctl: connect failed (exit status 1)' }), true,
		[ 'Disabled' ], [ 'Service: ketctl: connect failed (exit status 1)' ] ],
	[ 'crashed', reply({ state: 'crashed', running: false, status_age: 40, instance, routing,
		service_error: 'ketctl: instance 9 did not stop; killing it' }), true,
		[ 'Crashed: the instance (pid 1234) ended without cleaning up', 'Routed networks | 3 entries' ],
		[ 'Last error (30 s ago): login: expired', 'Service: ketctl: instance 9 did not stop; killing it' ] ],
	[ 'hung', reply({ state: 'stopped', running: false, status_age: 6, instance }), true,
		[ 'Stopped: no update for 6 s' ], [ 'Last error (30 s ago): login: expired' ] ]
].forEach(([ name, st, full, lines, errors ]) => {
	const panel = mod.render(st, full);
	const shown = text(panel);
	lines.forEach((l) => assert.ok(shown.includes(l), `${name}: "${l}" not in\n${shown}`));
	if (!st.running)
		assert.ok(!shown.includes('Tunnel |'), `${name}: a stopped service shows tunnel figures`);
	const red = find(panel, (n) => /color:#c00/.test(n.attrs.style || '') && n.attrs.class == 'ketctl-error').map(text);
	assert.deepStrictEqual(red, errors, `${name}: red lines`);
	const state = find(panel, (n) => n.attrs.class == 'ketctl-state')[0];
	assert.strictEqual(/color:#c00/.test(state.attrs.style), st.state == 'crashed', `${name}: state in red`);
});

console.log('luci view: all checks passed');
