'use strict';
'require baseclass';
'require rpc';

// The ubus object luci.ketctl (the rpcd plugin /usr/libexec/rpcd/luci.ketctl)
// and the status panel that the app's page and the card on Status ->
// Overview share. The reply's fields are described in the plugin's header.

var callStatus = rpc.declare({
	object: 'luci.ketctl',
	method: 'status',
	expect: { '': {} }
});

var callAction = {
	start: rpc.declare({ object: 'luci.ketctl', method: 'start', expect: { code: -1 } }),
	stop: rpc.declare({ object: 'luci.ketctl', method: 'stop', expect: { code: -1 } }),
	restart: rpc.declare({ object: 'luci.ketctl', method: 'restart', expect: { code: -1 } })
};

// Write-only: the password goes in, never comes back (status tells only
// whether one is set).
var callSetPassword = rpc.declare({
	object: 'luci.ketctl',
	method: 'set_password',
	params: [ 'password' ],
	expect: { '': {} }
});

var callAccess = rpc.declare({
	object: 'session',
	method: 'access',
	params: [ 'scope', 'object', 'function' ],
	expect: { access: false }
});

// Whether this session may act on the service, as rpcd itself decides: a
// read-only login gets the page with its buttons off.
function canAct() {
	return callAccess('ubus', 'luci.ketctl', 'start').then(function(ok) {
		return ok === true;
	}, function() {
		return false;
	});
}

// "12 s ago", "4 min ago", "3 h ago", "2 d ago"; 0 is never.
function ago(now, t) {
	if (!t)
		return _('never');
	var s = Math.max(0, now - t);
	if (s < 120)
		return _('%d s ago').format(s);
	if (s < 7200)
		return _('%d min ago').format(Math.floor(s / 60));
	if (s < 172800)
		return _('%d h ago').format(Math.floor(s / 3600));
	return _('%d d ago').format(Math.floor(s / 86400));
}

// Bytes in B, KiB, MiB or GiB.
function bytes(n) {
	var units = [ 'B', 'KiB', 'MiB', 'GiB', 'TiB' ], i = 0;
	n = +n || 0;
	while (n >= 1024 && i < units.length - 1) {
		n /= 1024;
		i++;
	}
	return (i ? n.toFixed(1) : String(n)) + ' ' + units[i];
}

function yesNo(v) {
	return v ? _('yes') : _('no');
}

// Every text of the panel goes in as a text node. LuCI's E() and dom.append
// set a lone string child as innerHTML, and most of what is shown here
// comes from outside: the instance's status file (a provider's endpoint and
// DoH URL, a resolver's protocol), the system log, uci.
function T(s) {
	return document.createTextNode(s == null ? '' : String(s));
}

function errorLine(text) {
	return E('div', { 'class': 'ketctl-error', 'style': 'color:#c00;font-weight:bold' }, [ T(text) ]);
}

function stateText(st) {
	var inst = st.instance;
	switch (st.state) {
	case 'running':
		return _('Running (%s, pid %d, started %s)').format(
			inst.origin == 'daemon' ? _('from the saved session') : _('logged in'),
			inst.pid, ago(st.now, inst.started_at));
	case 'crashed':
		return _('Crashed: the instance (pid %d) ended without cleaning up').format(inst.pid);
	default:
		if (inst)
			return _('Stopped: no update for %d s').format(st.status_age);
		return _('Stopped');
	}
}

function dohText(d) {
	if (!d.ready)
		return _('not ready (%s)').format(d.connected ? _('connected') : _('not connected'));
	var proto = d.protocol ? ' (' + d.protocol + ')' : '';
	// An idle resolver connection is closed: no address until the next query.
	if (!d.address)
		return _('ready, %s%s; no open connection').format(d.url, proto);
	return _('ready on %s, %s%s').format(d.address, d.url, proto);
}

function setText(n) {
	if (n == null)
		return _('no set');
	return N_(n, '%d entry', '%d entries').format(n);
}

function dnsmasqText(dns) {
	dns = dns || {};
	var own = +dns.other_servers || 0;
	if (!dns.switched)
		return _('uses its own servers');
	if (own)
		return N_(own, 'forwards to ketctl, and also to %d server of its own: DNS does not go only through the tunnel',
			'forwards to ketctl, and also to %d servers of its own: DNS does not go only through the tunnel').format(own);
	return _('forwards to ketctl');
}

function rows(table, list) {
	list.forEach(function(r) {
		table.appendChild(E('tr', { 'class': 'tr' }, [
			E('td', { 'class': 'td left', 'style': 'width:33%' }, [ T(r[0]) ]),
			E('td', { 'class': 'td left' }, [ typeof r[1] == 'object' ? r[1] : T(r[1]) ])
		]));
	});
	return table;
}

// The panel for one reply of status. full adds the routing and DNS details
// the Overview card leaves out.
function render(st, full) {
	st = st || {};
	var inst = st.instance, now = st.now, nodes = [];
	var table = E('table', { 'class': 'table' });
	var list = [ [ _('Service'), E('strong', {
		'class': 'ketctl-state',
		'style': st.state == 'running' ? 'color:#080' : (st.state == 'crashed' ? 'color:#c00' : '')
	}, [ T(stateText(st)) ]) ] ];

	if (!st.configured)
		list.push([ _('Settings'), _('Not configured: set the server, user name and password') ]);
	else if (!st.enabled)
		list.push([ _('Settings'), _('Disabled: the service starts nothing until enabled') ]);

	if (st.running) {
		var t = inst.tunnel || {}, d = inst.dns || {};
		list.push([ _('Tunnel'), t.state == 'up' ? _('up, endpoint %s').format(t.endpoint) : _('connecting to %s').format(t.endpoint) ]);
		list.push([ _('Last handshake'), ago(now, t.latest_handshake) ]);
		list.push([ _('Traffic'), _('%s received, %s sent').format(bytes(t.rx_bytes), bytes(t.tx_bytes)) ]);
		list.push([ _('DNS over HTTPS'), dohText(d) ]);
		var g = inst.routing;
		if (g && typeof g == 'object') {
			list.push([ _('Split routing'), g.in_force ? _('in force') : _('not in force: being put back') ]);
			if (full)
				list.push([ _('Guard'), g.guard ? _('on: listed traffic leaves only through the tunnel') : _('off') ]);
		}
		if (full) {
			list.push([ _('DNS queries'), _('%d answered, %d failed, %d timed out; mean latency %.1f ms').format(
				d.answered, d.failed, d.timed_out, d.mean_latency_ms) ]);
			list.push([ _('Last answer'), ago(now, d.last_answer_at) ]);
		}
	}
	if (full) {
		var r = st.routing || {};
		list.push([ _('Routed networks'), setText(r.set_entries) ]);
		list.push([ _('Marking rules'), yesNo(r.mark_chain) ]);
		list.push([ _('Policy rule and route'), _('rule: %s, route: %s').format(yesNo(r.rule), yesNo(r.route)) ]);
		list.push([ _('dnsmasq'), dnsmasqText(st.dns) ]);
	}
	else if (st.dns && st.dns.switched && +st.dns.other_servers)
		list.push([ _('DNS'), _('also goes to dnsmasq\'s own servers') ]);
	nodes.push(rows(table, list));

	if (inst && inst.last_error && inst.last_error.message)
		nodes.push(errorLine(_('Last error (%s): %s').format(ago(now, inst.last_error.at), inst.last_error.message)));
	if (!st.running && st.service_error)
		nodes.push(errorLine(_('Service: %s').format(st.service_error)));

	return E('div', { 'class': 'ketctl-status' }, nodes);
}

return baseclass.extend({
	callStatus: callStatus,
	callAction: callAction,
	callSetPassword: callSetPassword,
	canAct: canAct,
	ago: ago,
	bytes: bytes,
	render: render,
	text: T
});
