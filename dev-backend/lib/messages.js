'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The messages of groups and of device pairs, kept in the persistent state:
//   messages: message id -> record in the API's form
//   uploads:  file id -> { fileName, partFileName, size, messageId }
// Uploaded bytes live in the state's uploads folder under their file id.
class MessageStore {
  constructor(state, directory) {
    this.state = state;
    this.directory = directory;
    this.seq = 0;
  }

  get messages() {
    return this.state.section('messages', () => ({}));
  }

  get uploads() {
    return this.state.section('uploads', () => ({}));
  }

  newId(prefix) {
    return this.directory.newId(prefix);
  }

  // A new message from `sender`, either into `group` or to `recipient`.
  add({ sender, group, recipient, content, file }, now = new Date()) {
    // The backend's documented form: a group message names its group, a
    // message between two devices the receiving one.
    const record = {
      id: this.newId('msg'),
      sourceDeviceId: sender.id,
      content: content || '',
      createdAt: now.toISOString(),
      status: 'sent',
      seq: ++this.seq,
    };
    if (group) record.groupId = group.id;
    if (recipient) record.targetDeviceId = recipient.id;
    if (file) {
      Object.assign(record, {
        fileName: file.fileName,
        fileType: file.fileType,
        fileSize: file.size,
        fileUrl: `/api/messages/files/${file.id}`,
      });
      this.uploads[file.id] = {
        fileName: file.fileName,
        partFileName: file.partFileName,
        size: file.size,
        messageId: record.id,
      };
    }
    this.messages[record.id] = record;
    this.state.save();
    return record;
  }

  // Whether `device` may read the message: a member of its group, or one of its two devices.
  visibleTo(record, device) {
    if (record.groupId) {
      const group = this.directory.groups[record.groupId];
      return Boolean(group && group.deviceIds.includes(device.id));
    }
    return record.sourceDeviceId === device.id || record.targetDeviceId === device.id;
  }

  // The records that pass `filter`, oldest first.
  select(filter) {
    return Object.values(this.messages)
      .filter(filter)
      .sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt) || (a.seq || 0) - (b.seq || 0));
  }

  // Removes a message and its uploaded file.
  remove(record) {
    delete this.messages[record.id];
    const fileId = record.fileUrl && record.fileUrl.split('/').pop();
    if (fileId && this.uploads[fileId]) {
      delete this.uploads[fileId];
      fs.rm(this.filePath(fileId), { force: true }, () => {});
    }
    this.state.save();
  }

  filePath(fileId) {
    return path.join(this.state.uploadsDir(), fileId);
  }

  // A record as the API sends it.
  static describe(record) {
    const { seq, ...fields } = record;
    return fields;
  }
}

module.exports = { MessageStore };
