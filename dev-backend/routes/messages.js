'use strict';

const fs = require('node:fs');
const busboy = require('busboy');

const { DeviceDirectory } = require('../lib/devices');
const { MessageStore } = require('../lib/messages');

const MAX_PAGE = 500;
const MAX_BATCH = 100;
const MAX_UPLOAD_BYTES = 100 * 1024 * 1024;

// Messages: sending text and files into a group or to one device, history pages,
// the offline sync, deleting, revoking, batch deletion and file downloads. New
// messages also reach the other devices' sockets.
function register(app) {
  const directory = new DeviceDirectory(app.state);
  const store = new MessageStore(app.state, directory);
  const base = '/api/messages';

  const authenticated = (ctx) => {
    const device = directory.deviceForToken(ctx.token);
    if (!device) ctx.reply(401, { success: false, message: '认证失败，请重新登录' });
    return device;
  };

  // The group of the path when `device` belongs to it; answers the refusal itself otherwise.
  const memberGroup = (ctx, device) => {
    const group = directory.groups[ctx.params.groupId];
    if (!group) {
      ctx.reply(404, { success: false, message: '群组不存在' });
      return null;
    }
    if (!group.deviceIds.includes(device.id)) {
      ctx.reply(403, { success: false, message: '您不是该群组成员' });
      return null;
    }
    return group;
  };

  const peerDevice = (ctx) => {
    const peer = directory.devices[ctx.params.deviceId];
    if (!peer) ctx.reply(404, { success: false, message: '目标设备不存在' });
    return peer;
  };

  // Sockets of the given devices, by the server device id of their handshake.
  const socketsOf = (deviceIds) =>
    [...app.io.of('/').sockets.values()].filter((s) => deviceIds.includes(s.handshake.query.deviceId));

  const announce = (record, sender, group, recipient) => {
    const message = MessageStore.describe(record);
    if (group) {
      const others = group.deviceIds.filter((id) => id !== sender.id);
      socketsOf(others).forEach((s) => s.emit('new_group_message', { message }));
    } else {
      socketsOf([recipient.id]).forEach((s) => s.emit('new_message', { message }));
    }
  };

  const sendText = (ctx, sender, target) => {
    const content = ctx.json && ctx.json.content;
    if (typeof content !== 'string' || !content) {
      ctx.reply(400, { success: false, message: '消息内容不能为空' });
      return;
    }
    const record = store.add({ sender, content, ...target });
    announce(record, sender, target.group, target.recipient);
    ctx.reply(201, { success: true, messageId: record.id, message: MessageStore.describe(record) });
  };

  const sendFile = async (ctx, sender, target) => {
    if (await app.control.transfers.beforeUpload(ctx)) return;
    let upload;
    try {
      upload = await parseUpload(ctx, store);
    } catch (err) {
      ctx.reply(err.status || 400, { success: false, message: err.message });
      return;
    }
    const record = store.add({ sender, file: upload, ...target });
    announce(record, sender, target.group, target.recipient);
    ctx.reply(201, {
      success: true,
      messageId: record.id,
      fileUrl: record.fileUrl,
      fileName: record.fileName,
      fileSize: record.fileSize,
      fileType: record.fileType,
      message: MessageStore.describe(record),
    });
  };

  // {limit, before?, fromTime?} of a history request, or null after answering 400.
  const pageQuery = (ctx) => {
    const limit = ctx.query.has('limit') ? Number(ctx.query.get('limit')) : 50;
    if (!Number.isInteger(limit) || limit < 1 || limit > MAX_PAGE) {
      ctx.reply(400, { success: false, message: 'limit 参数无效' });
      return null;
    }
    const times = {};
    for (const key of ['before', 'fromTime']) {
      if (!ctx.query.has(key)) continue;
      times[key] = Date.parse(ctx.query.get(key));
      if (Number.isNaN(times[key])) {
        ctx.reply(400, { success: false, message: `${key} 参数无效` });
        return null;
      }
    }
    return { limit, ...times };
  };

  // The newest `limit` records that pass `filter` and the page bounds, oldest first.
  const page = (filter, query) => {
    const matching = store.select(
      (m) =>
        filter(m) &&
        (query.before === undefined || Date.parse(m.createdAt) < query.before) &&
        (query.fromTime === undefined || Date.parse(m.createdAt) > query.fromTime),
    );
    const messages = matching.slice(-query.limit);
    const hasMore = matching.length > messages.length;
    return {
      messages: messages.map(MessageStore.describe),
      pagination: { total: matching.length, hasMore, nextCursor: hasMore ? messages[0].createdAt : null },
    };
  };

  // Routes with fixed segments first: the router takes the first pattern that matches.
  app.route('POST', `${base}/batch/delete`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const ids = ctx.json && ctx.json.messageIds;
    if (!Array.isArray(ids) || !ids.length || ids.some((id) => typeof id !== 'string')) {
      ctx.reply(400, { success: false, message: 'messageIds 参数无效' });
      return;
    }
    if (ids.length > MAX_BATCH) {
      ctx.reply(400, { success: false, message: `一次最多删除${MAX_BATCH}条消息` });
      return;
    }
    const deleted = [];
    const failed = [];
    for (const id of ids) {
      const record = store.messages[id];
      if (record && record.sourceDeviceId === device.id) {
        store.remove(record);
        deleted.push(id);
      } else {
        failed.push(id);
      }
    }
    ctx.reply(200, { success: true, deletedCount: deleted.length, deletedIds: deleted, failedIds: failed });
  });

  app.route('GET', `${base}/sync/offline/:deviceId`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    if (ctx.params.deviceId !== device.id) {
      ctx.reply(403, { success: false, message: '设备ID与令牌不符' });
      return;
    }
    const fromTime = Date.parse(ctx.query.get('fromTime') || '');
    const limit = ctx.query.has('limit') ? Number(ctx.query.get('limit')) : MAX_PAGE;
    if (Number.isNaN(fromTime) || !Number.isInteger(limit) || limit < 1 || limit > MAX_PAGE) {
      ctx.reply(400, { success: false, message: 'fromTime 或 limit 参数无效' });
      return;
    }
    const missed = store.select(
      (m) => m.sourceDeviceId !== device.id && store.visibleTo(m, device) && Date.parse(m.createdAt) > fromTime,
    );
    const messages = missed.slice(0, limit).map(MessageStore.describe);
    ctx.reply(200, {
      success: true,
      data: {
        deviceId: device.id,
        messages,
        syncInfo: {
          total: missed.length,
          returned: messages.length,
          fromTime: new Date(fromTime).toISOString(),
          syncedAt: new Date().toISOString(),
        },
      },
    });
  });

  app.route('GET', `${base}/files/:fileId`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const upload = store.uploads[ctx.params.fileId];
    const record = upload && store.messages[upload.messageId];
    if (!record || !store.visibleTo(record, device)) {
      ctx.reply(404, { success: false, message: '文件不存在' });
      return;
    }
    app.control.transfers.sendFile(ctx, store.filePath(ctx.params.fileId), upload.size, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': upload.size,
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(upload.fileName)}`,
    });
  });

  app.route('POST', `${base}/group/:groupId/text`, (ctx) => {
    const device = authenticated(ctx);
    const group = device && memberGroup(ctx, device);
    if (group) sendText(ctx, device, { group });
  });

  app.route('POST', `${base}/group/:groupId/file`, async (ctx) => {
    const device = authenticated(ctx);
    const group = device && memberGroup(ctx, device);
    if (group) await sendFile(ctx, device, { group });
  });

  app.route('GET', `${base}/group/:groupId`, (ctx) => {
    const device = authenticated(ctx);
    const group = device && memberGroup(ctx, device);
    const query = group && pageQuery(ctx);
    if (!query) return;
    const result = page((m) => m.groupId === group.id, query);
    ctx.reply(200, { success: true, groupId: group.id, groupName: group.name, ...result });
  });

  app.route('POST', `${base}/:deviceId/text`, (ctx) => {
    const device = authenticated(ctx);
    const recipient = device && peerDevice(ctx);
    if (recipient) sendText(ctx, device, { recipient });
  });

  app.route('POST', `${base}/:deviceId/file`, async (ctx) => {
    const device = authenticated(ctx);
    const recipient = device && peerDevice(ctx);
    if (recipient) await sendFile(ctx, device, { recipient });
  });

  app.route('GET', `${base}/:deviceId`, (ctx) => {
    const device = authenticated(ctx);
    const peer = device && peerDevice(ctx);
    const query = peer && pageQuery(ctx);
    if (!query) return;
    const between = (m) =>
      !m.groupId &&
      ((m.sourceDeviceId === device.id && m.targetDeviceId === peer.id) ||
        (m.sourceDeviceId === peer.id && m.targetDeviceId === device.id));
    ctx.reply(200, { success: true, deviceId: peer.id, ...page(between, query) });
  });

  // The sender's own message, or null after answering 404 or 403.
  const ownMessage = (ctx, device, refusal) => {
    const record = store.messages[ctx.params.messageId];
    if (!record) {
      ctx.reply(404, { success: false, message: '消息不存在' });
      return null;
    }
    if (record.sourceDeviceId !== device.id) {
      ctx.reply(403, { success: false, message: refusal });
      return null;
    }
    return record;
  };

  app.route('DELETE', `${base}/:messageId`, (ctx) => {
    const device = authenticated(ctx);
    const record = device && ownMessage(ctx, device, '只能删除自己发送的消息');
    if (!record) return;
    store.remove(record);
    ctx.reply(200, { success: true, message: '消息已删除', messageId: record.id });
  });

  app.route('POST', `${base}/:messageId/revoke`, (ctx) => {
    const device = authenticated(ctx);
    const record = device && ownMessage(ctx, device, '只能撤回自己发送的消息');
    if (!record) return;
    record.isRevoked = true;
    record.content = '';
    app.state.save();
    ctx.reply(200, { success: true, message: '消息已撤回', messageId: record.id });
  });

  // The socket's catch-up request: everything since a time, answered as "offline_messages".
  app.onSocket((socket) => {
    socket.on('sync_messages_since', (payload) => {
      const device = directory.deviceForToken(socket.handshake.query.token);
      const since = Date.parse((payload && payload.since) || '');
      if (!device || device.id !== socket.handshake.query.deviceId || Number.isNaN(since)) return;
      const messages = store.select(
        (m) => m.sourceDeviceId !== device.id && store.visibleTo(m, device) && Date.parse(m.createdAt) > since,
      );
      socket.emit('offline_messages', { messages: messages.slice(0, MAX_PAGE).map(MessageStore.describe) });
    });
  });
}

// The multipart form of a file send, parsed from the request body: the fields
// "fileName" and "fileType" and one file part "file", whose bytes are written
// to the uploads folder. Resolves to {id, fileName, fileType, partFileName, size}.
function parseUpload(ctx, store) {
  return new Promise((resolve, reject) => {
    const refuse = (status, message) => Object.assign(new Error(message), { status });
    let parser;
    try {
      parser = busboy({
        headers: ctx.headers,
        defParamCharset: 'utf8',
        limits: { files: 1, fields: 10, fileSize: MAX_UPLOAD_BYTES },
      });
    } catch (err) {
      reject(refuse(400, `无法解析上传内容: ${err.message}`));
      return;
    }
    const fields = {};
    let file = null;
    let writing = Promise.resolve();
    parser.on('field', (name, value) => {
      fields[name] = value;
    });
    parser.on('file', (name, stream, info) => {
      if (name !== 'file' || file) {
        stream.resume();
        return;
      }
      file = { id: store.newId('file'), partFileName: info.filename, size: 0, truncated: false };
      const target = store.filePath(file.id);
      const out = fs.createWriteStream(target);
      stream.on('data', (chunk) => {
        file.size += chunk.length;
      });
      stream.on('limit', () => {
        file.truncated = true;
      });
      writing = new Promise((done, failed) => {
        out.on('finish', done);
        out.on('error', failed);
      });
      stream.pipe(out);
    });
    parser.on('error', (err) => reject(refuse(400, `无法解析上传内容: ${err.message}`)));
    parser.on('close', async () => {
      try {
        await writing;
      } catch (err) {
        reject(refuse(500, `保存文件失败: ${err.message}`));
        return;
      }
      if (!file) {
        reject(refuse(400, '缺少文件'));
        return;
      }
      if (file.truncated) {
        fs.rm(store.filePath(file.id), { force: true }, () => {});
        reject(refuse(413, '文件过大'));
        return;
      }
      resolve({
        id: file.id,
        fileName: fields.fileName || file.partFileName || 'file',
        fileType: fields.fileType || 'other',
        partFileName: file.partFileName,
        size: file.size,
      });
    });
    parser.end(ctx.body);
  });
}

module.exports = { register };
