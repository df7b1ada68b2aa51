'use strict';

const { DeviceDirectory } = require('../lib/devices');

const MAX_GROUP_NAME = 100;

// The group endpoints: this device's groups, one group and its devices, joining
// by join code, creating and renaming a group, renaming this device and
// removing a device from a group. Leaving is in device_auth.js. Every change
// is told to the other members on the channel (lib/presence.js).
function register(app) {
  const directory = new DeviceDirectory(app.state);
  const { presence } = app;
  const base = '/api/device-auth';

  const authenticated = (ctx) => {
    const device = directory.deviceForToken(ctx.token);
    if (!device) ctx.reply(401, { success: false, message: '认证失败，请重新登录' });
    return device;
  };

  // The group `groupId` when `device` belongs to it; answers the refusal itself otherwise.
  const memberGroup = (ctx, device, groupId) => {
    const group = typeof groupId === 'string' ? directory.groups[groupId] : undefined;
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

  const text = (value) => (typeof value === 'string' ? value.trim() : '');

  app.route('GET', `${base}/groups`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    ctx.reply(200, {
      success: true,
      groups: directory.groupsOf(device).map((g) => presence.describeGroupFor(g, device.id)),
    });
  });

  app.route('GET', `${base}/groups/:groupId`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const group = memberGroup(ctx, device, ctx.params.groupId);
    if (!group) return;
    ctx.reply(200, { success: true, group: presence.describeGroupFor(group, device.id) });
  });

  app.route('GET', `${base}/groups/:groupId/devices`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const group = memberGroup(ctx, device, ctx.params.groupId);
    if (!group) return;
    // A member list names each device by "deviceId" (its id), marks the asking
    // device ("isMe") and gives each member's presence ("status") and the time
    // it joined ("joinedAt").
    const devices = presence.describeGroupFor(group, device.id).devices.map((member) => ({
      ...member,
      deviceId: member.id,
      isMe: member.id === device.id,
      status: member.isOnline ? 'online' : 'offline',
      joinedAt: directory.joinedAtOf(group, member.id),
    }));
    ctx.reply(200, { success: true, devices });
  });

  // {joinCode, groupId?}: the code of a group; a groupId, when sent, must be that group's.
  app.route('POST', `${base}/join-group`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const body = ctx.json || {};
    const code = typeof body.joinCode === 'string' ? body.joinCode : '';
    if (!code) {
      ctx.reply(400, { success: false, message: '缺少邀请码' });
      return;
    }
    const group = directory.groupForJoinCode(code);
    if (!group || (body.groupId !== undefined && body.groupId !== group.id)) {
      ctx.reply(404, { success: false, message: '邀请码无效或已过期' });
      return;
    }
    if (group.deviceIds.includes(device.id)) {
      ctx.reply(409, { success: false, message: '您已在该群组中' });
      return;
    }
    const joinedAt = new Date().toISOString();
    directory.join(group, device, joinedAt);
    ctx.reply(200, { success: true, message: '成功加入群组', group: presence.describeGroupFor(group, device.id) });
    presence.deviceJoined(group, device, joinedAt);
    presence.announcePresence(device.id);
  });

  app.route('POST', `${base}/create-group`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const name = text(ctx.json && ctx.json.groupName);
    if (!name || name.length > MAX_GROUP_NAME) {
      ctx.reply(400, { success: false, message: '群组名称无效' });
      return;
    }
    const group = directory.createGroup(name, device);
    console.log(`group "${group.name}" (${group.id}) created, join code ${group.joinCode}`);
    ctx.reply(201, { success: true, message: '群组创建成功', group: presence.describeGroupFor(group, device.id) });
  });

  app.route('PUT', `${base}/rename-group`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const body = ctx.json || {};
    const name = text(body.newName);
    if (typeof body.groupId !== 'string' || !body.groupId || !name || name.length > MAX_GROUP_NAME) {
      ctx.reply(400, { success: false, message: '群组ID或名称无效' });
      return;
    }
    const group = memberGroup(ctx, device, body.groupId);
    if (!group) return;
    const oldName = group.name;
    group.name = name;
    app.state.save();
    ctx.reply(200, {
      success: true,
      message: '群组重命名成功',
      oldName,
      group: presence.describeGroupFor(group, device.id),
    });
    presence.groupRenamed(group, device.id);
  });

  app.route('PUT', `${base}/rename-device`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const name = text(ctx.json && ctx.json.newName);
    if (!name || name.length > MAX_GROUP_NAME) {
      ctx.reply(400, { success: false, message: '设备名称无效' });
      return;
    }
    device.name = name;
    app.state.save();
    ctx.reply(200, { success: true, message: '设备重命名成功', device: directory.describeDevice(device) });
    presence.deviceRenamed(device);
  });

  // {groupId, targetDeviceId}: only the group's owner removes, and never itself.
  app.route('DELETE', `${base}/remove-device`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const body = ctx.json || {};
    if (typeof body.targetDeviceId !== 'string' || !body.targetDeviceId) {
      ctx.reply(400, { success: false, message: '缺少目标设备ID' });
      return;
    }
    const group = memberGroup(ctx, device, body.groupId);
    if (!group) return;
    if (group.ownerId !== device.id || body.targetDeviceId === device.id) {
      ctx.reply(403, { success: false, message: '只有群主才能移除其他设备' });
      return;
    }
    const target = directory.devices[body.targetDeviceId];
    if (!target || !group.deviceIds.includes(target.id)) {
      ctx.reply(404, { success: false, message: '该设备不在群组中' });
      return;
    }
    directory.leave(group, target);
    ctx.reply(200, { success: true, message: '设备已移除' });
    presence.deviceRemoved(group, target, group.deviceIds.filter((id) => id !== device.id));
  });
}

module.exports = { register };
