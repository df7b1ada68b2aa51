'use strict';

const { CONTROL_PREFIX } = require('./control');

// The control API for tests, below CONTROL_PREFIX.
function register(app) {
  const { control, io, state } = app;
  const at = (p) => CONTROL_PREFIX + p;

  const socketsFor = (json) => {
    const all = [...io.of('/').sockets.values()];
    if (!json || (!json.socketId && !json.deviceId)) return all;
    return all.filter(
      (s) => (json.socketId && s.id === json.socketId) || (json.deviceId && s.handshake.query.deviceId === json.deviceId),
    );
  };

  app.route('GET', at('/health'), (ctx) => ctx.reply(200, { ok: true }));

  app.route('POST', at('/reset'), (ctx) => {
    control.reset();
    if (ctx.json && ctx.json.state === true) state.replace({});
    ctx.reply(200, { ok: true });
  });

  app.route('POST', at('/script'), (ctx) => {
    const scripts = Array.isArray(ctx.json) ? ctx.json : [ctx.json || {}];
    scripts.forEach((s) => control.addScript(s));
    ctx.reply(200, { ok: true, count: control.scripts.length });
  });

  app.route('POST', at('/scripts/clear'), (ctx) => {
    control.scripts = [];
    ctx.reply(200, { ok: true });
  });

  app.route('GET', at('/requests'), (ctx) => {
    const wanted = ctx.query.get('path');
    ctx.reply(200, control.requests.filter((r) => !wanted || r.path === wanted));
  });

  app.route('GET', at('/state'), (ctx) => ctx.reply(200, state.data));
  app.route('POST', at('/state'), (ctx) => {
    state.replace(ctx.json || {});
    ctx.reply(200, { ok: true });
  });

  app.route('GET', at('/socket/handshakes'), (ctx) => ctx.reply(200, control.handshakes));
  app.route('GET', at('/socket/events'), (ctx) => ctx.reply(200, control.socketEvents));
  app.route('GET', at('/socket/disconnects'), (ctx) => ctx.reply(200, control.disconnects));
  app.route('GET', at('/socket/clients'), (ctx) =>
    ctx.reply(
      200,
      [...io.of('/').sockets.values()].map((s) => ({
        socketId: s.id,
        query: { ...s.handshake.query },
        transport: s.conn.transport.name,
      })),
    ),
  );

  // {event, args: [...], socketId?, deviceId?}: emits to the chosen sockets, or to all.
  app.route('POST', at('/socket/emit'), (ctx) => {
    const json = ctx.json || {};
    const args = Array.isArray(json.args) ? json.args : [];
    const sockets = socketsFor(json);
    sockets.forEach((s) => s.emit(json.event, ...args));
    ctx.reply(200, { ok: true, count: sockets.length });
  });

  // A server-side disconnect: the client sees "io server disconnect".
  app.route('POST', at('/socket/kick'), (ctx) => {
    const sockets = socketsFor(ctx.json);
    sockets.forEach((s) => s.disconnect(true));
    ctx.reply(200, { ok: true, count: sockets.length });
  });

  // The transport closes under the session: the client sees "transport close".
  app.route('POST', at('/socket/drop'), (ctx) => {
    const sockets = socketsFor(ctx.json);
    sockets.forEach((s) => s.conn.close());
    ctx.reply(200, { ok: true, count: sockets.length });
  });

  // A message that is no Socket.IO packet: the client sees "parse error".
  app.route('POST', at('/socket/garble'), (ctx) => {
    const sockets = socketsFor(ctx.json);
    sockets.forEach((s) => s.conn.write('not a packet'));
    ctx.reply(200, { ok: true, count: sockets.length });
  });

  // Engine.IO packets received from clients (the first ones of each connection).
  app.route('GET', at('/socket/packets'), (ctx) => ctx.reply(200, control.enginePackets));

  // {enabled: false} silences the heartbeat of current and later connections.
  app.route('POST', at('/socket/pings'), (ctx) => {
    control.pings = !(ctx.json && ctx.json.enabled === false);
    if (!control.pings) Object.values(io.engine.clients).forEach((conn) => control.silence(conn));
    ctx.reply(200, { ok: true });
  });

  // {mode: 'number' | 'text' | 'none'}: how test requests are answered.
  app.route('POST', at('/socket/test-replies'), (ctx) => {
    const mode = ctx.json && ctx.json.mode;
    control.testReplies = ['number', 'text', 'none'].includes(mode) ? mode : 'number';
    ctx.reply(200, { ok: true });
  });

  // {form: 'dedicated' | 'message' | 'both' | 'none'}: how presence is sent
  // ('none': not at all, for tests that send their own).
  app.route('POST', at('/socket/presence'), (ctx) => {
    const form = ctx.json && ctx.json.form;
    control.presenceForm = ['dedicated', 'message', 'both', 'none'].includes(form) ? form : 'dedicated';
    ctx.reply(200, { ok: true });
  });

  // {groupId}: dissolves a group as an administrator would; its members are told.
  app.route('POST', at('/groups/delete'), (ctx) => {
    const groups = state.section('groups', () => ({}));
    const group = ctx.json && groups[ctx.json.groupId];
    if (!group) {
      ctx.reply(404, { ok: false });
      return;
    }
    delete groups[group.id];
    state.save();
    app.presence.groupDeleted(group, group.deviceIds);
    ctx.reply(200, { ok: true });
  });

  // {count: N} refuses the next N handshakes, {always: true|false} all of them.
  app.route('POST', at('/socket/refuse'), (ctx) => {
    const json = ctx.json || {};
    control.refuse = {
      count: Number(json.count || 0),
      always: Boolean(json.always),
      message: json.message || 'refused by test',
    };
    ctx.reply(200, { ok: true });
  });
}

module.exports = { register };
