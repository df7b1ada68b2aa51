'use strict';

const crypto = require('node:crypto');

// The devices, their sessions and their groups, kept in the persistent state so
// that a restarted backend still knows every session:
//   devices:  server id -> device record (with the local "deviceId" it registered with)
//   sessions: bearer token -> server id
//   groups:   group id -> { id, name, description, createdAt, ownerId, joinCode, deviceIds: [...],
//             joinedAt: { server id -> when that device joined } }
const ONLINE_WINDOW_MS = 15 * 60 * 1000;
// Join codes: 8 characters of capitals and digits, without the look-alikes 0, O, 1 and I.
const JOIN_CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const JOIN_CODE_LENGTH = 8;

class DeviceDirectory {
  constructor(state) {
    this.state = state;
  }

  get devices() {
    return this.state.section('devices', () => ({}));
  }

  get sessions() {
    return this.state.section('sessions', () => ({}));
  }

  get groups() {
    return this.state.section('groups', () => ({}));
  }

  newId(prefix) {
    return `${prefix}_${crypto.randomBytes(8).toString('hex')}`;
  }

  // Registers a device by its local id: the same local id keeps its server id.
  // Returns { device, token }; earlier sessions of that device end.
  register(info, now = new Date()) {
    let device = Object.values(this.devices).find((d) => d.deviceId === info.deviceId);
    if (!device) {
      device = { id: this.newId('dev'), createdAt: now.toISOString() };
      this.devices[device.id] = device;
    }
    Object.assign(device, {
      deviceId: info.deviceId,
      name: String(info.name || ''),
      type: String(info.type || ''),
      platform: String(info.platform || ''),
      model: String(info.model || ''),
      language: String(info.language || ''),
      lastActivity: now.toISOString(),
      isLoggedOut: false,
    });
    for (const [token, id] of Object.entries(this.sessions)) {
      if (id === device.id) delete this.sessions[token];
    }
    const token = crypto.randomBytes(24).toString('hex');
    this.sessions[token] = device.id;
    this.state.save();
    return { device, token };
  }

  // The device of a bearer token, or null.
  deviceForToken(token) {
    const id = token ? this.sessions[token] : undefined;
    return (id && this.devices[id]) || null;
  }

  touch(device, now = new Date()) {
    device.lastActivity = now.toISOString();
    this.state.save();
  }

  endSession(token) {
    const device = this.deviceForToken(token);
    delete this.sessions[token];
    if (device) device.isLoggedOut = true;
    this.state.save();
    return device;
  }

  groupsOf(device) {
    return Object.values(this.groups).filter((g) => g.deviceIds.includes(device.id));
  }

  // A device as the API sends it.
  describeDevice(device, group) {
    const { isLoggedOut, ...fields } = device;
    const online = !isLoggedOut && Date.now() - Date.parse(device.lastActivity || 0) < ONLINE_WINDOW_MS;
    const described = { ...fields, is_online: online, is_logged_out: Boolean(isLoggedOut) };
    if (group) {
      described.isOwner = group.ownerId === device.id;
      described.canRemove = group.ownerId !== device.id;
    }
    return described;
  }

  // A group as the API sends it, with its devices.
  describeGroup(group) {
    const devices = group.deviceIds.map((id) => this.devices[id]).filter(Boolean);
    return {
      id: group.id,
      name: group.name,
      description: group.description || '',
      createdAt: group.createdAt,
      ownerId: group.ownerId,
      deviceCount: devices.length,
      devices: devices.map((d) => this.describeDevice(d, group)),
    };
  }

  // Puts a device into a group, remembering when it joined.
  join(group, device, joinedAt) {
    group.deviceIds.push(device.id);
    group.joinedAt = { ...group.joinedAt, [device.id]: joinedAt };
    this.state.save();
  }

  // When the device joined the group; a group made without join times (a
  // test's state) gives its creation time, when it has one.
  joinedAtOf(group, deviceId) {
    return (group.joinedAt && group.joinedAt[deviceId]) || group.createdAt;
  }

  // Takes a device out of a group; an empty group is gone.
  leave(group, device) {
    group.deviceIds = group.deviceIds.filter((id) => id !== device.id);
    if (group.joinedAt) delete group.joinedAt[device.id];
    if (!group.deviceIds.length) delete this.groups[group.id];
    else if (group.ownerId === device.id) group.ownerId = group.deviceIds[0];
    this.state.save();
  }

  createGroup(name, owner, now = new Date()) {
    const group = {
      id: this.newId('grp'),
      name,
      description: '',
      createdAt: now.toISOString(),
      ownerId: owner.id,
      joinCode: this.newJoinCode(),
      deviceIds: [owner.id],
      joinedAt: { [owner.id]: now.toISOString() },
    };
    this.groups[group.id] = group;
    this.state.save();
    return group;
  }

  newJoinCode() {
    const taken = new Set(Object.values(this.groups).map((g) => g.joinCode));
    for (;;) {
      const bytes = crypto.randomBytes(JOIN_CODE_LENGTH);
      const code = [...bytes].map((b) => JOIN_CODE_ALPHABET[b % JOIN_CODE_ALPHABET.length]).join('');
      if (!taken.has(code)) return code;
    }
  }

  // The group's join code; a group made without one (a test's state) gets one now.
  joinCodeOf(group) {
    if (!group.joinCode) {
      group.joinCode = this.newJoinCode();
      this.state.save();
    }
    return group.joinCode;
  }

  groupForJoinCode(code) {
    Object.values(this.groups).forEach((g) => this.joinCodeOf(g));
    return Object.values(this.groups).find((g) => g.joinCode === code) || null;
  }
}

module.exports = { DeviceDirectory };
