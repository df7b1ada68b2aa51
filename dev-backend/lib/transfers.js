'use strict';

const fs = require('node:fs');

// Scripted behaviour of file transfers for tests, reached through the control
// API: downloads that are throttled, stall, break off or fail, uploads that
// are answered late or refused, and a log of every download's connection.
class Transfers {
  constructor() {
    this.stalled = new Set();
    this.reset();
  }

  reset() {
    this.downloadRules = [];
    this.uploadRules = [];
    this.downloads = [];
    for (const res of this.stalled) {
      try {
        res.destroy();
      } catch {
        // already gone
      }
    }
    this.stalled = new Set();
  }

  // {path?, throttleBytesPerSecond?, stallAfterBytes?, cutAfterBytes?, status?, times?}
  addDownloadRule(rule) {
    this.downloadRules.push({
      path: rule.path ? String(rule.path) : null,
      throttle: Number(rule.throttleBytesPerSecond || 0),
      stallAfter: rule.stallAfterBytes === undefined ? null : Number(rule.stallAfterBytes),
      cutAfter: rule.cutAfterBytes === undefined ? null : Number(rule.cutAfterBytes),
      status: Number(rule.status || 0),
      times: rule.times === undefined ? Infinity : Number(rule.times),
    });
  }

  // {delayMs?, status?, times?}
  addUploadRule(rule) {
    this.uploadRules.push({
      delayMs: Number(rule.delayMs || 0),
      status: Number(rule.status || 0),
      times: rule.times === undefined ? Infinity : Number(rule.times),
    });
  }

  static take(rules, match) {
    const rule = rules.find((r) => r.times > 0 && match(r));
    if (rule) rule.times -= 1;
    return rule || null;
  }

  // Streams a stored file as the body of `res`, as the first matching rule says.
  sendFile(ctx, filePath, size, headers) {
    const rule = Transfers.take(this.downloadRules, (r) => !r.path || r.path === ctx.path);
    const entry = { seq: this.downloads.length + 1, path: ctx.path, size, bytesSent: 0, outcome: 'sending', clientClosed: false };
    this.downloads.push(entry);
    const { res } = ctx;
    if (rule && rule.status) {
      entry.outcome = 'status';
      ctx.reply(rule.status, { success: false, message: 'download refused by test' });
      return;
    }
    res.writeHead(200, headers);
    // Small chunks keep a throttled body even; large ones keep a plain one fast.
    const stream = fs.createReadStream(filePath, { highWaterMark: rule && rule.throttle ? 16 * 1024 : 256 * 1024 });
    const started = Date.now();
    const limit = rule && rule.stallAfter !== null ? rule.stallAfter : rule && rule.cutAfter !== null ? rule.cutAfter : Infinity;
    res.on('finish', () => {
      if (entry.outcome === 'sending') entry.outcome = 'complete';
    });
    res.on('close', () => {
      stream.destroy();
      this.stalled.delete(res);
      // A client that has every byte may close before the file's stream has
      // ended the response: the body went out whole all the same.
      const whole = res.writableFinished || (entry.outcome === 'sending' && entry.bytesSent >= size);
      if (entry.outcome === 'sending' || entry.outcome === 'stalled') entry.clientClosed = !whole;
      if (entry.outcome === 'sending') entry.outcome = whole ? 'complete' : 'closed';
    });
    stream.on('data', (chunk) => {
      const room = limit - entry.bytesSent;
      const part = room < chunk.length ? chunk.subarray(0, Math.max(room, 0)) : chunk;
      entry.bytesSent += part.length;
      const flowing = res.write(part);
      if (entry.bytesSent >= limit) {
        stream.destroy();
        if (rule.stallAfter !== null) {
          // The connection stays open and silent until the client gives up.
          entry.outcome = 'stalled';
          this.stalled.add(res);
        } else {
          // Broken off once the bytes are out, so the client has seen the answer begin.
          entry.outcome = 'cut';
          res.write('', () => res.destroy());
        }
        return;
      }
      let wait = 0;
      if (rule && rule.throttle > 0) wait = (entry.bytesSent / rule.throttle) * 1000 - (Date.now() - started);
      if (!flowing || wait > 0) {
        stream.pause();
        const resume = () => setTimeout(() => stream.resume(), Math.max(wait, 0));
        if (flowing) resume();
        else res.once('drain', resume);
      }
    });
    stream.on('end', () => res.end());
    stream.on('error', () => res.destroy());
  }

  // Applies an upload rule; true when it has answered the request itself.
  async beforeUpload(ctx) {
    const rule = Transfers.take(this.uploadRules, () => true);
    if (!rule) return false;
    if (rule.delayMs > 0) await new Promise((done) => setTimeout(done, rule.delayMs));
    if (!rule.status) return false;
    ctx.reply(rule.status, { success: false, message: 'upload refused by test' });
    return true;
  }
}

module.exports = { Transfers };
