'use strict';

// Load for the benchmark programs: a burst of small events on request, and an
// echo for round trips. Used by bench/ and by the flood test of the sync manager.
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
    // {count, durationMs, groupId, senderId, prefix}: `count` live group messages
    // spread evenly over `durationMs`, sent as "message" events in small slices.
    socket.on('bench_flood', (payload) => {
      const count = Math.min(Math.max(Number(payload && payload.count) || 0, 0), MAX_BURST);
      const durationMs = Math.max(Number(payload && payload.durationMs) || 0, 1);
      const prefix = String((payload && payload.prefix) || 'flood');
      const start = Date.now();
      let sent = 0;
      const tick = () => {
        const due = Math.min(count, Math.ceil(((Date.now() - start) / durationMs) * count));
        for (; sent < due; sent++) {
          socket.emit('message', {
            type: 'message',
            id: `${prefix}-${sent}`,
            groupId: payload.groupId,
            senderId: payload.senderId,
            content: `flood ${sent}`,
            timestamp: new Date(start + Math.floor((sent * durationMs) / count)).toISOString(),
          });
        }
        if (sent < count) setTimeout(tick, 5);
      };
      tick();
    });
  });
}

module.exports = { register };
