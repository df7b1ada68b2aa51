'use strict';

// Health probes: "/health" on the server root (reachability check) and
// "/api/health" below the API base (checked before registration).
function register(app) {
  const health = (ctx) => ctx.reply(200, { status: 'ok', timestamp: new Date().toISOString() });
  app.route('GET', '/health', health);
  app.route('GET', '/api/health', health);
}

module.exports = { register };
