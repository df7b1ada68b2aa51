'use strict';

// Load for the benchmark programs: a burst of small events on request, and an
// echo for round trips. Used by bench/ only.
const MAX_BURST = 1000000;

function register(app) {
  app.onSocket((socket) => {
    // {count, event?}: `count` small events, then "bench_burst_done".
    socket.on('bench_burst', (payload) => {
      const count = Math.min(Math.max(Number(payload && payload.count) || 0, 0), MAX_BURST);
      const event = (payload && payload.event) || 'bench_tick';
      for (let seq = 0; seq < count; seq++) socket.emit(event, { seq, text: 'hello' });
      socket.emit('bench_burst_done', { count });
    });
    socket.on('bench_echo', (payload) => socket.emit('bench_echo_reply', payload));
  });
}

module.exports = { register };
