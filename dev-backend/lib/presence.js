'use strict';

const { DeviceDirectory } = require('./devices');

// Which devices have a socket up, and what the other members of their groups
// are told about it: presence ("group_devices_status", "online_devices") and
// group changes (a device joined, left or was removed, a group renamed or
// deleted, a device renamed).
//
// A socket counts for a device when its handshake's token is that device's
// session and its deviceId that device's server id.
//
// Presence goes out in the form that POST /__control/socket/presence chooses:
// 'dedicated' (the event of that name, payload as its argument), 'message' (the
// generic "message" event with a flat {type, ...payload}), 'both' or 'none'. Joined and
// left devices go out as their dedicated events; the other group changes exist
// only inside "message".
class Presence {
  constructor(app) {
    this.app = app;
    this.directory = new DeviceDirectory(app.state);
    // socket id -> server device id
    this.socketDevices = new Map();
  }

  attach(socket) {
    const device = this.directory.deviceForToken(socket.handshake.query.token);
    if (!device || device.id !== socket.handshake.query.deviceId) return;
    const wasOnline = this.isOnline(device.id);
    this.socketDevices.set(socket.id, device.id);
    socket.on('disconnect', () => {
      this.socketDevices.delete(socket.id);
      if (!this.isOnline(device.id)) this.announcePresence(device.id);
    });
    socket.on('request_group_devices_status', () => this.sendGroupStatuses(socket, device.id));
    socket.on('get_online_devices', () => this.sendOnlineDevices(socket, device.id));
    if (!wasOnline) this.announcePresence(device.id);
  }

  isOnline(deviceId) {
    for (const id of this.socketDevices.values()) if (id === deviceId) return true;
    return false;
  }

  socketsOf(deviceIds) {
    return [...this.app.io.of('/').sockets.values()].filter((s) => deviceIds.includes(this.socketDevices.get(s.id)));
  }

  // A device of a group as the viewer sees it: live online flags and whether it is the viewer.
  describeMember(device, group, viewerId) {
    const online = this.isOnline(device.id);
    return {
      ...this.directory.describeDevice(device, group),
      is_online: online,
      isOnline: online,
      isCurrentDevice: device.id === viewerId,
    };
  }

  describeGroupFor(group, viewerId) {
    const described = this.directory.describeGroup(group);
    const devices = group.deviceIds.map((id) => this.directory.devices[id]).filter(Boolean);
    described.devices = devices.map((d) => this.describeMember(d, group, viewerId));
    return described;
  }

  emitPresence(socket, type, payload) {
    const form = this.app.control.presenceForm;
    if (form === 'dedicated' || form === 'both') socket.emit(type, payload);
    if (form === 'message' || form === 'both') socket.emit('message', { type, ...payload });
  }

  sendGroupStatuses(socket, viewerId) {
    const viewer = this.directory.devices[viewerId];
    if (!viewer) return;
    for (const group of this.directory.groupsOf(viewer)) {
      this.emitPresence(socket, 'group_devices_status', {
        groupId: group.id,
        devices: this.describeGroupFor(group, viewerId).devices,
      });
    }
  }

  sendOnlineDevices(socket, viewerId) {
    const viewer = this.directory.devices[viewerId];
    if (!viewer) return;
    const ids = new Set();
    for (const group of this.directory.groupsOf(viewer)) group.deviceIds.forEach((id) => ids.add(id));
    const devices = [...ids]
      .filter((id) => this.isOnline(id))
      .map((id) => ({ id, isOnline: true, is_online: true }));
    this.emitPresence(socket, 'online_devices', { devices });
  }

  // Tells every device that shares a group with `deviceId` (itself included)
  // the state of its groups.
  announcePresence(deviceId) {
    const device = this.directory.devices[deviceId];
    if (!device) return;
    const peers = new Set();
    for (const group of this.directory.groupsOf(device)) group.deviceIds.forEach((id) => peers.add(id));
    for (const socket of this.socketsOf([...peers])) {
      const viewerId = this.socketDevices.get(socket.id);
      this.sendGroupStatuses(socket, viewerId);
      this.sendOnlineDevices(socket, viewerId);
    }
  }

  // --- group changes, each to the members other than the one who acted -----

  deviceJoined(group, device, joinedAt) {
    const payload = {
      group: { id: group.id, name: group.name, deviceCount: group.deviceIds.length },
      device: { id: device.id, name: device.name, type: device.type, platform: device.platform, model: device.model },
      joinedAt,
    };
    this.socketsOf(group.deviceIds.filter((id) => id !== device.id)).forEach((s) => s.emit('device_joined_group', payload));
  }

  deviceLeft(group, device, remainingIds) {
    const payload = { groupId: group.id, groupName: group.name, deviceId: device.id, deviceName: device.name };
    this.socketsOf(remainingIds).forEach((s) => s.emit('device_left_group', payload));
  }

  deviceRemoved(group, target, remainingIds) {
    this.deviceLeft(group, target, remainingIds);
    this.socketsOf([target.id]).forEach((s) =>
      s.emit('message', { type: 'removed_from_group', group: { id: group.id, name: group.name } }),
    );
  }

  groupRenamed(group, actorId) {
    const payload = { type: 'group_renamed', groupId: group.id, newName: group.name };
    this.socketsOf(group.deviceIds.filter((id) => id !== actorId)).forEach((s) => s.emit('message', payload));
  }

  groupDeleted(group, memberIds) {
    const payload = { type: 'group_deleted', groupId: group.id, groupName: group.name };
    this.socketsOf(memberIds).forEach((s) => s.emit('message', payload));
  }

  deviceRenamed(device) {
    const peers = new Set();
    for (const group of this.directory.groupsOf(device)) group.deviceIds.forEach((id) => peers.add(id));
    peers.delete(device.id);
    const payload = { type: 'device_renamed', deviceId: device.id, newName: device.name };
    this.socketsOf([...peers]).forEach((s) => s.emit('message', payload));
  }
}

module.exports = { Presence };
