'use strict';

// Answers to the application's test requests on the channel: each comes back
// with its test_id as a number, as a string, or not at all, as
// POST /__control/socket/test-replies chooses.
function register(app) {
  const reply = (socket, event, payload) => {
    const mode = app.control.testReplies;
    if (mode === 'none' || !payload || typeof payload !== 'object') return;
    const testId = mode === 'text' ? String(payload.test_id) : payload.test_id;
    socket.emit(event, { test_id: testId, timestamp: new Date().toISOString() });
  };

  app.onSocket((socket) => {
    socket.on('message_receive_test', (payload) => reply(socket, 'message_receive_test_response', payload));
    socket.on('connection_test', (payload) => reply(socket, 'connection_test_response', payload));
  });
}

module.exports = { register };
