'use strict';

// Test control: scripted replies, the record of requests and of Socket.IO
// traffic, and commands that act on connected sockets. Reached below
// CONTROL_PREFIX, a path the application never uses.

const { Transfers } = require('./transfers');

const CONTROL_PREFIX = '/__control';
const RECORDED_BODY_LIMIT = 64 * 1024;
// Engine.IO packets from clients: the first ones of each connection, within a total.
const ENGINE_PACKETS_PER_CONNECTION = 100;
const ENGINE_PACKETS_TOTAL = 5000;
const ENGINE_PACKET_DATA_LIMIT = 512;

class Control {
  constructor() {
    this.reset();
  }

  reset() {
    this.scripts = [];
    this.requests = [];
    this.handshakes = [];
    this.socketEvents = [];
    this.disconnects = [];
    this.refuse = { count: 0, always: false, message: 'refused by test' };
    this.enginePackets = [];
    this.enginePacketCounts = new Map();
    // false: the server stops sending heartbeats, as a peer that went silent.
    this.pings = true;
    // How the test requests are answered: 'number' (the id as sent), 'text' (the id as a string), 'none'.
    this.testReplies = 'number';
    // How presence is sent: 'dedicated', 'message', 'both' or 'none' (see lib/presence.js).
    this.presenceForm = 'dedicated';
    this.seq = 0;
    for (const res of this.hung || []) {
      try {
        res.destroy();
      } catch {
        // already gone
      }
    }
    this.hung = new Set();
    // Endless bodies waiting for a test's word before they start.
    this.heldStreams = [];
    this.holds = [];
    for (const held of this.heldRequests || []) held.drop();
    // Requests waiting for a test's word before they are answered.
    this.heldRequests = new Set();
    if (this.transfers) this.transfers.reset();
    else this.transfers = new Transfers();
  }

  addScript(script) {
    this.scripts.push({
      method: script.method ? String(script.method).toUpperCase() : null,
      path: String(script.path || ''),
      status: Number(script.status || 200),
      body: script.body,
      rawBody: script.rawBody,
      headers: script.headers || {},
      delayMs: Number(script.delayMs || 0),
      // >0: the body is sent one byte every trickleMs.
      trickleMs: Number(script.trickleMs || 0),
      hang: Boolean(script.hang),
      // An endless body: {chunkBytes, intervalMs, held}; 0 ms writes as fast as the client reads.
      // A held one sends its status and first bytes, and the rest once released.
      stream: script.stream
        ? {
            chunkBytes: Number(script.stream.chunkBytes || 65536),
            intervalMs: Number(script.stream.intervalMs || 0),
            held: Boolean(script.stream.held),
          }
        : null,
      times: script.times === undefined ? Infinity : Number(script.times),
    });
  }

  // The first script for this request that has uses left, or null.
  takeScript(method, path) {
    const script = this.scripts.find(
      (s) => s.times > 0 && s.path === path && (s.method === null || s.method === method),
    );
    if (script) script.times -= 1;
    return script || null;
  }

  // {method?, path, times?}: the next matching requests wait, their bodies
  // unread, until the test releases them; a client that gives up meanwhile is
  // never answered and its request never handled.
  addHold(rule) {
    this.holds.push({
      method: rule.method ? String(rule.method).toUpperCase() : null,
      path: String(rule.path || ''),
      times: rule.times === undefined ? Infinity : Number(rule.times),
    });
  }

  // Resolves true once the request is released, false when its client is
  // seen to close the connection first: the request's record then says
  // "abandoned", as it does when the client leaves before its body is read.
  holdIfAsked(req, res, path, entry) {
    const hold = this.holds.find((h) => h.times > 0 && h.path === path && (h.method === null || h.method === req.method));
    if (!hold) return Promise.resolve(true);
    hold.times -= 1;
    entry.held = true;
    return new Promise((resolve) => {
      const held = { path };
      const end = (released) => {
        res.off('close', onClose);
        this.heldRequests.delete(held);
        resolve(released);
      };
      const onClose = () => {
        entry.abandoned = true;
        end(false);
      };
      held.release = () => end(true);
      held.drop = () => {
        end(false);
        res.destroy();
      };
      res.on('close', onClose);
      this.heldRequests.add(held);
    });
  }

  // Lets the held requests (of one path, when given) go on; answers how many were released.
  releaseRequests(path) {
    const held = [...this.heldRequests].filter((h) => !path || h.path === path);
    held.forEach((h) => h.release());
    return held.length;
  }

  // Writes a 200 with a body that never ends, until the client closes the
  // connection; the request's record then holds how much was sent and when it closed.
  streamEndlessly(res, entry, stream) {
    const chunk = Buffer.alloc(stream.chunkBytes, 'x');
    entry.streamedBytes = 0;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('{"padding":"');
    this.hung.add(res);
    let timer = null;
    const writeMore = () => {
      if (res.destroyed) return;
      entry.streamedBytes += chunk.length;
      const drained = res.write(chunk);
      if (stream.intervalMs > 0) timer = setTimeout(writeMore, stream.intervalMs);
      else if (drained) setImmediate(writeMore);
      else res.once('drain', writeMore);
    };
    res.on('close', () => {
      clearTimeout(timer);
      this.hung.delete(res);
      entry.streamClosedAt = Date.now();
    });
    if (stream.held) this.heldStreams.push(writeMore);
    else writeMore();
  }

  // Starts the endless bodies held so far.
  releaseStreams() {
    const held = this.heldStreams;
    this.heldStreams = [];
    held.forEach((start) => start());
    return held.length;
  }

  recordRequest(req, path, rawQuery, body) {
    const entry = {
      seq: ++this.seq,
      time: Date.now(),
      method: req.method,
      path,
      rawQuery,
      headers: req.headers,
      // Names and values as sent, in order: [name, value, name, value, ...].
      rawHeaders: req.rawHeaders,
    };
    this.recordBody(entry, body);
    this.requests.push(entry);
    return entry;
  }

  recordBody(entry, body) {
    entry.bodySize = body.length;
    entry.body = body.subarray(0, RECORDED_BODY_LIMIT).toString('utf8');
  }

  recordEnginePacket(connectionId, packet) {
    const seen = this.enginePacketCounts.get(connectionId) || 0;
    if (seen >= ENGINE_PACKETS_PER_CONNECTION || this.enginePackets.length >= ENGINE_PACKETS_TOTAL) return;
    this.enginePacketCounts.set(connectionId, seen + 1);
    const data = typeof packet.data === 'string' ? packet.data.slice(0, ENGINE_PACKET_DATA_LIMIT) : undefined;
    this.enginePackets.push({ time: Date.now(), connectionId, type: packet.type, data });
  }

  // Stops the heartbeat of one Engine.IO connection: no more pings, so the
  // server expects no pongs either and the client must notice the silence.
  silence(conn) {
    clearTimeout(conn.pingIntervalTimer);
    clearTimeout(conn.pingTimeoutTimer);
    conn.schedulePing = () => {};
    conn.resetPingTimeout = () => {};
  }

  // Decides whether a handshake is refused; counts down a limited refusal.
  shouldRefuse() {
    if (this.refuse.always) return true;
    if (this.refuse.count > 0) {
      this.refuse.count -= 1;
      return true;
    }
    return false;
  }
}

module.exports = { Control, CONTROL_PREFIX };
