'use strict';

// The reference Node client's side of bench/bench_socket_events: connects to
// the server given, takes a burst of small events and times echo round trips,
// then prints one JSON line with the figures. With --echoes 0 it takes the
// burst alone.
//
//   node socket_client_bench.js --url http://127.0.0.1:PORT [--events N] [--echoes N] [--event NAME]

const { io } = require('socket.io-client');

function parseArgs(argv) {
  const options = { url: '', events: 100000, echoes: 5000, event: 'bench_tick' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    options[key] = key === 'url' || key === 'event' ? argv[i + 1] : Number(argv[i + 1]);
  }
  return options;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const socket = io(options.url, {
    path: '/ws',
    transports: ['websocket'],
    query: { deviceId: 'bench-node', token: 'bench' },
    reconnection: false,
    forceNew: true,
    timeout: 8000,
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });

  const burst = () =>
    new Promise((resolve) => {
      let received = 0;
      const started = process.hrtime.bigint();
      const onEvent = () => {
        if (++received === options.events) {
          socket.off(options.event, onEvent);
          resolve(Number(process.hrtime.bigint() - started) / 1e9);
        }
      };
      socket.on(options.event, onEvent);
      socket.emit('bench_burst', { count: options.events, event: options.event });
    });
  const seconds = await burst();

  const roundTrips = [];
  for (let seq = 0; options.echoes > 0 && seq < options.echoes + 200; seq++) {
    const started = process.hrtime.bigint();
    await new Promise((resolve) => {
      socket.once('bench_echo_reply', resolve);
      socket.emit('bench_echo', { seq, text: 'hello' });
    });
    if (seq >= 200) roundTrips.push(Number(process.hrtime.bigint() - started) / 1000);
  }
  roundTrips.sort((a, b) => a - b);
  socket.disconnect();
  process.stdout.write(
    JSON.stringify({
      eventsPerSecond: options.events / seconds,
      p50Us: percentile(roundTrips, 50),
      p99Us: percentile(roundTrips, 99),
    }) + '\n',
  );
}

main().catch((err) => {
  console.error(`bench client failed: ${err.message || err}`);
  process.exit(1);
});
