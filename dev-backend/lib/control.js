'use strict';

// Test control: scripted replies, the record of requests and of Socket.IO
// traffic, and commands that act on connected sockets. Reached below
// CONTROL_PREFIX, a path the application never uses.

const CONTROL_PREFIX = '/__control';
const RECORDED_BODY_LIMIT = 64 * 1024;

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
    this.seq = 0;
    for (const res of this.hung || []) {
      try {
        res.destroy();
      } catch {
        // already gone
      }
    }
    this.hung = new Set();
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
      hang: Boolean(script.hang),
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

  recordRequest(req, path, rawQuery, body) {
    const entry = {
      seq: ++this.seq,
      time: Date.now(),
      method: req.method,
      path,
      rawQuery,
      headers: req.headers,
      bodySize: body.length,
      body: body.subarray(0, RECORDED_BODY_LIMIT).toString('utf8'),
    };
    this.requests.push(entry);
    return entry;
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
