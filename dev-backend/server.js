'use strict';

// Local stand-in of the Palimo backend: the REST API below "/api", the health
// probes, the Socket.IO channel on "/ws", and a control API for tests.
//
//   node server.js [--port N] [--data DIR] [--transports websocket,polling]
//                  [--ping-interval MS] [--ping-timeout MS]
//
// It listens on 127.0.0.1 only; port 0 picks a free port. The first line on
// standard output is "PORT=<port>".

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { Server } = require('socket.io');

const { Router } = require('./lib/router');
const { State } = require('./lib/state');
const { Control, CONTROL_PREFIX } = require('./lib/control');
const { Presence } = require('./lib/presence');

const MAX_BODY_BYTES = 100 * 1024 * 1024;

function parseArgs(argv) {
  const options = {
    port: 8900,
    data: path.join(os.tmpdir(), 'palimo-dev-backend'),
    transports: ['websocket', 'polling'],
    pingInterval: 25000,
    pingTimeout: 20000,
  };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--port': options.port = Number(value); i++; break;
      case '--data': options.data = value; i++; break;
      case '--transports': options.transports = value.split(','); i++; break;
      case '--ping-interval': options.pingInterval = Number(value); i++; break;
      case '--ping-timeout': options.pingTimeout = Number(value); i++; break;
      default:
        console.error(`unknown argument: ${argv[i]}`);
        process.exit(2);
    }
  }
  return options;
}

function sendJson(res, status, body, headers = {}) {
  if (res.writableEnded) return;
  const payload = Buffer.isBuffer(body)
    ? body
    : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body === undefined ? {} : body));
  const type = typeof body === 'string' || Buffer.isBuffer(body) ? 'text/plain; charset=utf-8' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': payload.length, ...headers });
  res.end(payload);
}

// Like sendJson, but the body goes out one byte every `intervalMs`, as from a
// server that answers and then stalls.
function trickleJson(res, status, body, headers, intervalMs) {
  const payload = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body === undefined ? {} : body));
  const type = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': payload.length, ...headers });
  // The status and headers go at once; only the body trickles.
  res.flushHeaders();
  let sent = 0;
  const timer = setInterval(() => {
    if (res.writableEnded || res.destroyed) {
      clearInterval(timer);
      return;
    }
    res.write(payload.subarray(sent, sent + 1));
    sent += 1;
    if (sent >= payload.length) {
      clearInterval(timer);
      res.end();
    }
  }, intervalMs);
  res.on('close', () => clearInterval(timer));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    // An error or a close before the whole body is there: the client left.
    const left = (err) => reject(Object.assign(err || new Error('client left'), { abandoned: true }));
    req.on('error', left);
    req.on('close', () => {
      if (!req.complete) left();
    });
  });
}

function parseJson(buffer) {
  if (!buffer.length) return undefined;
  try {
    return JSON.parse(buffer.toString('utf8'));
  } catch {
    return undefined;
  }
}

function bearerToken(headers) {
  const value = headers.authorization || '';
  return value.startsWith('Bearer ') ? value.slice(7) : null;
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const state = new State(options.data);
  const control = new Control();
  const router = new Router();
  const socketHandlers = [];

  const httpServer = http.createServer();
  const io = new Server(httpServer, {
    path: '/ws',
    transports: options.transports,
    pingInterval: options.pingInterval,
    pingTimeout: options.pingTimeout,
    cors: { origin: true },
  });

  const app = {
    state,
    control,
    io,
    route: (method, pattern, handler) => router.add(method, pattern, handler),
    onSocket: (handler) => socketHandlers.push(handler),
    sendJson,
    bearerToken,
  };
  app.presence = new Presence(app);

  const routesDir = path.join(__dirname, 'routes');
  for (const file of fs.readdirSync(routesDir).filter((f) => f.endsWith('.js')).sort()) {
    require(path.join(routesDir, file)).register(app);
  }
  require('./lib/control_routes').register(app, { sendJson, parseJson });

  httpServer.on('request', async (req, res) => {
    // Socket.IO answers its own path.
    if (req.url.startsWith('/ws/')) return;
    const url = new URL(req.url, 'http://127.0.0.1');
    const rawQuery = url.search.startsWith('?') ? url.search.slice(1) : url.search;
    const isControl = url.pathname.startsWith(CONTROL_PREFIX + '/');
    // A held request is recorded at once and its body read only once it is let go.
    const entry = isControl ? null : control.recordRequest(req, url.pathname, rawQuery, Buffer.alloc(0));
    if (entry && !(await control.holdIfAsked(req, res, url.pathname, entry))) return;
    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      if (!err.abandoned) sendJson(res, 413, { success: false, message: err.message });
      else if (entry) entry.abandoned = true;
      return;
    }

    if (!isControl) {
      control.recordBody(entry, body);
      const script = control.takeScript(req.method, url.pathname);
      if (script) {
        if (script.stream) {
          control.streamEndlessly(res, entry, script.stream);
          return;
        }
        if (script.hang) {
          control.hung.add(res);
          res.on('close', () => control.hung.delete(res));
          return;
        }
        const body = script.rawBody !== undefined ? String(script.rawBody) : script.body;
        const reply = () =>
          script.trickleMs > 0
            ? trickleJson(res, script.status, body, script.headers, script.trickleMs)
            : sendJson(res, script.status, body, script.headers);
        if (script.delayMs > 0) setTimeout(reply, script.delayMs);
        else reply();
        return;
      }
    }

    const match = router.match(req.method, url.pathname);
    if (!match) {
      sendJson(res, 404, { success: false, message: `no route for ${req.method} ${url.pathname}` });
      return;
    }
    const ctx = {
      req,
      res,
      method: req.method,
      path: url.pathname,
      params: match.params,
      query: url.searchParams,
      rawQuery,
      headers: req.headers,
      body,
      json: parseJson(body),
      token: bearerToken(req.headers),
      reply: (status, payload, headers) => sendJson(res, status, payload, headers),
      app,
    };
    try {
      await match.handler(ctx);
    } catch (err) {
      console.error(`handler ${match.pattern} failed: ${err.stack || err}`);
      sendJson(res, 500, { success: false, message: String(err.message || err) });
    }
  });

  io.engine.on('connection', (conn) => {
    conn.on('packet', (packet) => control.recordEnginePacket(conn.id, packet));
    if (!control.pings) control.silence(conn);
  });

  io.use((socket, next) => {
    control.handshakes.push({
      time: Date.now(),
      url: socket.request.url,
      query: { ...socket.handshake.query },
      transport: socket.conn.transport.name,
      connectionId: socket.conn.id,
    });
    if (control.shouldRefuse()) {
      const err = new Error(control.refuse.message);
      err.data = { reason: control.refuse.message };
      next(err);
      return;
    }
    next();
  });

  io.on('connection', (socket) => {
    socket.onAny((event, ...args) => {
      control.socketEvents.push({ time: Date.now(), socketId: socket.id, event, args });
    });
    socket.on('disconnect', (reason) => {
      control.disconnects.push({ time: Date.now(), socketId: socket.id, reason });
    });
    for (const handler of socketHandlers) handler(socket, app);
    app.presence.attach(socket);
  });

  httpServer.listen(options.port, '127.0.0.1', () => {
    const { port } = httpServer.address();
    process.stdout.write(`PORT=${port}\n`);
    console.log(`dev-backend listening on http://127.0.0.1:${port} (data: ${options.data})`);
  });

  const shutdown = () => {
    state.saveNow();
    process.exit(0);
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
}

main();
