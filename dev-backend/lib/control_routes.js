'use strict';

const fs = require('node:fs');

const { CONTROL_PREFIX } = require('./control');
const { DeviceDirectory } = require('./devices');
const { MessageStore } = require('./messages');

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

  app.route('POST', at('/holds'), (ctx) => {
    (Array.isArray(ctx.json) ? ctx.json : [ctx.json || {}]).forEach((h) => control.addHold(h));
    ctx.reply(200, { ok: true });
  });
  // {path?}: lets the held requests of that path, or all of them, go on.
  app.route('POST', at('/holds/release'), (ctx) =>
    ctx.reply(200, { ok: true, released: control.releaseRequests(ctx.json && ctx.json.path) }),
  );

  app.route('POST', at('/streams/release'), (ctx) => ctx.reply(200, { ok: true, released: control.releaseStreams() }));

  app.route('GET', at('/requests'), (ctx) => {
    const wanted = ctx.query.get('path');
    ctx.reply(200, control.requests.filter((r) => !wanted || r.path === wanted));
  });

  app.route('GET', at('/state'), (ctx) => ctx.reply(200, state.data));
  app.route('POST', at('/state'), (ctx) => {
    state.replace(ctx.json || {});
    ctx.reply(200, { ok: true });
  });

  // File transfers: rules for the next downloads and uploads, and the log of downloads.
  app.route('POST', at('/downloads'), (ctx) => {
    (Array.isArray(ctx.json) ? ctx.json : [ctx.json || {}]).forEach((r) => control.transfers.addDownloadRule(r));
    ctx.reply(200, { ok: true });
  });
  // {senderId, groupId, fileName, size}: a file message of `size` generated
  // bytes from a member of the group, without an upload; answers the record.
  app.route('POST', at('/files'), (ctx) => {
    const json = ctx.json || {};
    const directory = new DeviceDirectory(state);
    const store = new MessageStore(state, directory);
    const sender = directory.devices[json.senderId];
    const group = directory.groups[json.groupId];
    const size = Number(json.size);
    if (!sender || !group || !Number.isInteger(size) || size < 0) {
      ctx.reply(400, { ok: false, message: 'senderId, groupId and size are needed' });
      return;
    }
    const id = store.newId('file');
    const out = fs.openSync(store.filePath(id), 'w');
    const chunk = Buffer.alloc(1024 * 1024);
    for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 31) % 251;
    for (let written = 0; written < size; written += chunk.length) {
      fs.writeSync(out, chunk, 0, Math.min(chunk.length, size - written));
    }
    fs.closeSync(out);
    const fileName = String(json.fileName || 'file.bin');
    const record = store.add({ sender, group, file: { id, fileName, fileType: 'other', partFileName: fileName, size } });
    ctx.reply(200, MessageStore.describe(record));
  });
  app.route('GET', at('/downloads'), (ctx) => ctx.reply(200, control.transfers.downloads));
  app.route('POST', at('/uploads'), (ctx) => {
    (Array.isArray(ctx.json) ? ctx.json : [ctx.json || {}]).forEach((r) => control.transfers.addUploadRule(r));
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
