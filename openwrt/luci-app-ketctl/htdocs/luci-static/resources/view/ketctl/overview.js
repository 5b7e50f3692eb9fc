'use strict';
'require view';
'require form';
'require poll';
'require ui';
'require dom';
'require ketctl.status as ketctl';

// Services -> ketctl: the live status (polled every 5 s), the service's
// start, stop and restart, and the settings in /etc/config/ketctl.

return view.extend({
	load: function() {
		return ketctl.callStatus();
	},

	refresh: function(panel) {
		return ketctl.callStatus().then(function(st) {
			dom.content(panel, ketctl.render(st, true));
		});
	},

	action: function(panel, name) {
		return ketctl.callAction[name]().then(L.bind(function(code) {
			if (code != 0)
				ui.addNotification(null, E('p', _('/etc/init.d/ketctl %s failed (exit status %d)').format(name, code)), 'error');
			return this.refresh(panel);
		}, this));
	},

	render: function(st) {
		var panel = E('div', { 'id': 'ketctl-status' }, ketctl.render(st, true));
		var button = L.bind(function(name, label, style) {
			return E('button', {
				'class': 'btn cbi-button cbi-button-' + style,
				'id': 'ketctl-' + name,
				'click': ui.createHandlerFn(this, 'action', panel, name)
			}, label);
		}, this);

		poll.add(L.bind(this.refresh, this, panel), 5);

		// The page's title and description are the view's own, above the
		// status: the Map's would come a second time, under it.
		var m = new form.Map('ketctl');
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

		o = s.option(form.Value, 'password', _('Password'));
		o.password = true;

		o = s.option(form.Flag, 'dns', _('DNS through ketctl'),
			_('dnsmasq forwards to ketctl\'s DNS-over-HTTPS forwarder while the tunnel is up, and gets its own servers back when it stops.'));
		o.rmempty = false;

		o = s.option(form.Value, 'wan_interface', _('WAN interface'),
			_('The network whose coming up (re)starts the tunnel.'));
		o.datatype = 'network';
		o.placeholder = 'wan';

		return m.render().then(function(settings) {
			return E('div', {}, [
				E('h2', {}, _('ketctl')),
				E('div', { 'class': 'cbi-map-descr' },
					_('A split-routed WireGuard tunnel with its own DNS over HTTPS. Saving and applying a change restarts the service.')),
				E('div', { 'class': 'cbi-section' }, [
					E('h3', {}, _('Status')),
					panel,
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
