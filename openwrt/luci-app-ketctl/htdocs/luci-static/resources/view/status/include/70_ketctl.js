'use strict';
'require baseclass';
'require ketctl.status as ketctl';

// The ketctl card on Status -> Overview, refreshed with the page.

return baseclass.extend({
	title: _('ketctl'),

	load: function() {
		return ketctl.callStatus();
	},

	render: function(st) {
		return ketctl.render(st, false);
	}
});
