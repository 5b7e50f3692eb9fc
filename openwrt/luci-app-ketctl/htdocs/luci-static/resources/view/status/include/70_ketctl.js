'use strict';
'require baseclass';
'require ketctl.status as ketctl';

// The ketctl card on Status -> Overview, refreshed with the page.

return baseclass.extend({
	title: _('ketctl'),

	load: function() {
		return ketctl.callStatus().catch(function(err) {
			return { error: (err && err.message) ? err.message : String(err) };
		});
	},

	render: function(st) {
		if (st && st.error != null)
			return E('div', { 'class': 'ketctl-error' },
				[ ketctl.text(_('The status could not be read: %s').format(st.error)) ]);
		return ketctl.render(st, false);
	}
});
