'use strict';
'require view';
'require form';
'require poll';
'require ui';
'require dom';
'require ketctl.status as ketctl';

// Services -> ketctl: the live status, the service's start, stop and
// restart, and the settings in /etc/config/ketctl. The password is not
// among them: it lives in /etc/config/ketctl_auth, which this page may only
// write, through luci.ketctl set_password.

// Seconds between two status calls: a killed instance reads as crashed at
// the next one, so this is how long a dead pid can still show as running.
var POLL_S = 2;

function notify(msg) {
	ui.addNotification(null, E('p', {}, [ ketctl.text(msg) ]), 'error');
}

function errorText(err) {
	return (err && err.message) ? err.message : String(err);
}

return view.extend({
	load: function() {
		return Promise.all([ ketctl.callStatus(), ketctl.canAct() ]);
	},

	refresh: function(panel) {
		return ketctl.callStatus().then(L.bind(function(st) {
			this.pollFailed = false;
			this.status = st;
			dom.content(panel, ketctl.render(st, true));
		}, this), L.bind(function(err) {
			// Once per run of failures, not at every poll.
			if (!this.pollFailed)
				notify(_('The status could not be read: %s').format(errorText(err)));
			this.pollFailed = true;
		}, this));
	},

	action: function(panel, name) {
		return ketctl.callAction[name]().then(function(code) {
			if (code != 0)
				notify(_('/etc/init.d/ketctl %s failed (exit status %d)').format(name, code));
		}, function(err) {
			notify(_('%s was refused: %s').format(name, errorText(err)));
		}).then(L.bind(this.refresh, this, panel));
	},

	render: function(data) {
		var st = data[0] || {};
		// rpcd's answer for this session, and LuCI's own for the menu entry.
		var writable = data[1] === true && L.hasViewPermission() !== false;
		var panel = E('div', { 'id': 'ketctl-status' }, [ ketctl.render(st, true) ]);
		var button = L.bind(function(name, label, style) {
			return E('button', {
				'class': 'btn cbi-button cbi-button-' + style,
				'id': 'ketctl-' + name,
				'disabled': writable ? null : '',
				'click': writable ? ui.createHandlerFn(this, 'action', panel, name) : null
			}, [ label ]);
		}, this);

		this.status = st;
		poll.add(L.bind(this.refresh, this, panel), POLL_S);

		// The page's title and description are the view's own, above the
		// status: the Map's would come a second time, under it.
		var m = new form.Map('ketctl');
		// Left unset, the Map asks rpcd whether uci ketctl may be written.
		if (!writable)
			m.readonly = true;
		var s = m.section(form.NamedSection, 'main', 'ketctl', _('Settings'));
		s.addremove = false;

		var o = s.option(form.Flag, 'enabled', _('Enabled'),
			_('The service starts nothing until this is set.'));
		o.rmempty = false;

		o = s.option(form.Value, 'server', _('Server'),
			_('The provisioning service, a host name or address.'));
		o.datatype = 'host';
		o.placeholder = 'vpn.example.net';

		o = s.option(form.Value, 'username', _('User name'));

		var isSet = function() {
			return st.password_set ? _('A password is set: leave this empty to keep it, or type a new one to replace it.')
				: _('No password is set.');
		};
		o = s.option(form.Value, 'password', _('Password'), isSet());
		o.password = true;
		// Write-only: the field starts empty whatever is stored, an empty
		// field keeps the stored password, and a new one goes to the plugin.
		o.cfgvalue = function() { return null; };
		o.remove = function() {};
		o.write = function(section_id, value) {
			var self = this;
			return ketctl.callSetPassword(value).then(function(reply) {
				if (!reply || reply.code !== 0)
					throw new Error(reply && reply.error ? reply.error : _('no answer'));
				st.password_set = true;
				self.description = isSet();
			}).catch(function(err) {
				notify(_('The password was not saved: %s').format(errorText(err)));
				throw err;
			});
		};

		o = s.option(form.Flag, 'dns', _('DNS through ketctl'),
			_('dnsmasq forwards to ketctl\'s DNS-over-HTTPS forwarder while the tunnel is up, and gets its own servers back when it stops. Servers set in dnsmasq\'s own settings stay in use beside it.'));
		o.rmempty = false;

		o = s.option(form.Flag, 'guard', _('Guard'),
			_('While the service is enabled, traffic to the listed networks leaves only through the tunnel: while the tunnel is down (starting, restarting, after a WAN change or a crash) it is refused, never sent by the WAN in clear. Stopping or disabling the service removes the guard.'));
		o.default = '1';
		o.rmempty = false;

		o = s.option(form.Value, 'wan_interface', _('WAN interface'),
			_('The network whose coming up (re)starts the tunnel.'));
		o.datatype = 'network';
		o.placeholder = 'wan';

		return m.render().then(function(settings) {
			return E('div', {}, [
				E('h2', {}, [ _('ketctl') ]),
				E('div', { 'class': 'cbi-map-descr' },
					[ _('A split-routed WireGuard tunnel with its own DNS over HTTPS. Saving and applying a change restarts the service.') ]),
				E('div', { 'class': 'cbi-section' }, [
					E('h3', {}, [ _('Status') ]),
					panel,
					writable ? '' : E('p', { 'class': 'ketctl-readonly' },
						[ _('This login may only look: starting, stopping and the settings need the write rights of luci-app-ketctl.') ]),
					E('div', { 'class': 'right' }, [
						button('start', _('Start'), 'apply'), ' ',
						button('stop', _('Stop'), 'reset'), ' ',
						button('restart', _('Restart'), 'reload')
					])
				]),
				settings
			]);
		});
	}
});
