'use strict';

// A raw Engine.IO 4 / Socket.IO 5 server over websocket for ingest benchmarks:
// it takes a client's handshake and, when asked with "bench_burst", writes a
// burst of small events that it encoded into websocket frames once at start,
// in one write. So it costs almost nothing per event, and what a benchmark
// measures is the client alone.
//
//   node engine_blaster.js [--events N] [--event NAME]
// prints "port PORT" once it listens on 127.0.0.1.

const crypto = require('node:crypto');
const http = require('node:http');

const WEBSOCKET_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function parseArgs(argv) {
  const options = { events: 100000, event: 'bench_tick' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    options[key] = key === 'event' ? argv[i + 1] : Number(argv[i + 1]);
  }
  return options;
}

// One unmasked text frame, as a server sends it.
function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

// Reads the client's masked frames; calls onText for each text frame.
function frameReader(onText, onClose) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const maskAt = at;
      if (masked) at += 4;
      if (pending.length < at + length) return;
      const payload = Buffer.from(pending.subarray(at, at + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= pending[maskAt + (i & 3)];
      pending = pending.subarray(at + length);
      if (opcode === 0x8) return onClose();
      if (opcode === 0x1) onText(payload.toString('utf8'));
    }
  };
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const frames = [];
  for (let seq = 0; seq < options.events; seq++)
    frames.push(textFrame(`42${JSON.stringify([options.event, { seq, text: 'hello' }])}`));
  const burst = Buffer.concat(frames);
  const open = textFrame(
    `0${JSON.stringify({ sid: 'blaster', upgrades: [], pingInterval: 300000, pingTimeout: 300000, maxPayload: 1e6 })}`,
  );

  const server = http.createServer((req, res) => {
    res.writeHead(400);
    res.end();
  });
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    const accept = crypto.createHash('sha1').update(key + WEBSOCKET_GUID).digest('base64');
    socket.setNoDelay(true);
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    socket.write(open);
    socket.on(
      'data',
      frameReader(
        (text) => {
          if (text === '40') socket.write(textFrame('40{"sid":"blaster-socket"}'));
          else if (text.startsWith('42["bench_burst"')) socket.write(burst);
          else if (text === '41' || text === '1') socket.end();
        },
        () => socket.end(),
      ),
    );
    socket.on('error', () => socket.destroy());
  });
  server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
}

main();
