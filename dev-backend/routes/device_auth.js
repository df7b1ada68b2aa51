'use strict';

const { DeviceDirectory } = require('../lib/devices');

// Device registration and session: register, profile, the devices of a group,
// leaving a group, log-out and the migration of a changed local device id.
function register(app) {
  const directory = new DeviceDirectory(app.state);
  const base = '/api/device-auth';

  // The device of the request's bearer token; answers 401 itself when there is none.
  const authenticated = (ctx) => {
    const device = directory.deviceForToken(ctx.token);
    if (!device) ctx.reply(401, { success: false, message: '认证失败，请重新登录' });
    return device;
  };

  app.route('POST', `${base}/register`, (ctx) => {
    const info = ctx.json;
    if (!info || typeof info !== 'object' || typeof info.deviceId !== 'string' || !info.deviceId) {
      ctx.reply(400, { success: false, message: '缺少设备ID' });
      return;
    }
    const { device, token } = directory.register(info);
    const groups = directory.groupsOf(device);
    ctx.reply(200, {
      success: true,
      message: '设备注册成功',
      token,
      device: directory.describeDevice(device),
      group: groups.length ? directory.describeGroup(groups[0]) : null,
    });
  });

  app.route('GET', `${base}/profile`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    directory.touch(device);
    ctx.reply(200, {
      success: true,
      device: directory.describeDevice(device),
      groups: directory.groupsOf(device).map((g) => directory.describeGroup(g)),
    });
  });

  app.route('GET', `${base}/group-devices/:groupId`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const group = directory.groups[ctx.params.groupId];
    if (!group) {
      ctx.reply(404, { success: false, message: '群组不存在' });
      return;
    }
    if (!group.deviceIds.includes(device.id)) {
      ctx.reply(403, { success: false, message: '您不是该群组成员' });
      return;
    }
    ctx.reply(200, { success: true, devices: directory.describeGroup(group).devices });
  });

  app.route('POST', `${base}/leave-group`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const groupId = ctx.json && ctx.json.groupId;
    if (typeof groupId !== 'string' || !groupId) {
      ctx.reply(400, { success: false, message: '缺少群组ID' });
      return;
    }
    const group = directory.groups[groupId];
    if (!group || !group.deviceIds.includes(device.id)) {
      ctx.reply(404, { success: false, message: '群组不存在或您不是该群组成员' });
      return;
    }
    directory.leave(group, device);
    ctx.reply(200, { success: true, message: '已退出群组' });
    app.presence.deviceLeft(group, device, group.deviceIds);
  });

  app.route('POST', `${base}/logout`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    directory.endSession(ctx.token);
    ctx.reply(200, { success: true, message: '登出成功' });
  });

  app.route('POST', `${base}/migrate-device-id`, (ctx) => {
    const device = authenticated(ctx);
    if (!device) return;
    const { oldDeviceId, newDeviceId } = ctx.json || {};
    if (typeof newDeviceId !== 'string' || !newDeviceId || oldDeviceId !== device.deviceId) {
      ctx.reply(400, { success: false, message: '设备ID迁移参数错误' });
      return;
    }
    device.deviceId = newDeviceId;
    app.state.save();
    ctx.reply(200, { success: true, message: '设备ID已迁移' });
  });
}

module.exports = { register };
