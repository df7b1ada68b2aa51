'use strict';

// The version check. The reply comes from the "appVersion" section of the
// state, so a session can pretend a newer version exists; by default the
// client's own version is the latest.
function register(app) {
  app.route('GET', '/api/app/version-check', (ctx) => {
    const configured = app.state.section('appVersion', () => ({}));
    ctx.reply(200, {
      latest_version: ctx.query.get('current_version') || '1.1.0',
      latest_build_number: ctx.query.get('current_build') || '1',
      force_update: false,
      update_message: '',
      download_url: '',
      min_supported_version: '',
      app_store_config: {},
      ...configured,
    });
  });
}

module.exports = { register };
