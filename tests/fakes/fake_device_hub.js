#!/usr/bin/env node
// A device hub for the engine's tests: the launch contract and the loopback HTTP calls the
// engine relies on, over a small in-memory set of devices. Every call but /readyz needs the
// bearer token it prints.
'use strict';
const http = require('http');
const crypto = require('crypto');

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const port = Number(arg('--port'));
const host = arg('--host') || '127.0.0.1';
const token = crypto.randomBytes(16).toString('hex');

const simulators = [
  { id: 'UDID-IPHONE-16', name: 'iPhone 16', platform: 'ios', version: '18.0', booted: false },
  { id: 'UDID-IPAD-AIR', name: 'iPad Air', platform: 'ios', version: '18.0', booted: true },
];
const emulators = [
  { id: 'emulator-5556', name: 'Pixel', platform: 'android', version: '15', booted: true },
];
const errors = [
  {
    message:
      '[apple-utils] Failed to read CoreSimulator plist at /Users/x/Library/Developer/CoreSimulator/Devices/ABC/device.plist:',
    error: 'ENOENT: no such file or directory',
  },
];
// A 1x1 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64');

let breakNextList = false;
// For the tests: the answer the next device action gets in place of its own ({status, body,
// type, apply: whether the action still takes effect}), and the paths of the actions so far.
let nextAnswer = null;
const actions = [];

function reply(res, status, body, type = 'application/json') {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': data.length });
  res.end(data);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    const url = new URL(req.url, `http://${host}`);
    if (url.pathname === '/readyz') return reply(res, 200, { ok: true });
    if (req.headers.authorization !== `Bearer ${token}`) return reply(res, 401, { ok: false, error: 'bad token' });
    let input = {};
    if (body) {
      try { input = JSON.parse(body); } catch (e) { return reply(res, 400, { ok: false, error: 'bad json' }); }
    }
    if (req.method === 'GET' && url.pathname === '/api/devices') {
      if (breakNextList) {
        breakNextList = false;
        const data = Buffer.from(JSON.stringify({ simulators, emulators, errors }));
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': data.length });
        return res.write(data.subarray(0, 10), () => res.destroy());
      }
      return reply(res, 200, { simulators, emulators, errors });
    }
    // For the tests: the next device list breaks off after its head.
    if (req.method === 'POST' && url.pathname === '/test/break-next-list') {
      breakNextList = true;
      return reply(res, 200, { ok: true });
    }
    if (req.method === 'POST' && url.pathname === '/test/next-answer') {
      nextAnswer = input;
      return reply(res, 200, { ok: true });
    }
    if (req.method === 'GET' && url.pathname === '/test/actions') return reply(res, 200, actions);
    if (req.method !== 'POST') return reply(res, 404, { ok: false, error: 'not found' });
    actions.push(url.pathname);
    if (nextAnswer) {
      const given = nextAnswer;
      nextAnswer = null;
      if (given.apply) act(url, input, { writeHead() {}, end() {}, write() {} });
      return reply(res, given.status, Buffer.from(given.body), given.type || 'text/plain');
    }
    return act(url, input, res);
  });
});

// A device action: its effect on the devices, and its answer.
function act(url, input, res) {
  const all = simulators.concat(emulators);
  switch (url.pathname) {
    case '/api/devices/boot': {
      const found = all.find((d) => d.id === input.id && d.platform === input.platform);
      if (found) {
        found.booted = true;
        return reply(res, 200, { ok: true, id: found.id });
      }
      if (input.platform === 'android') {
        // A virtual device that was off: it now runs in a new emulator.
        const serial = 'emulator-5554';
        emulators.push({ id: serial, name: input.name, platform: 'android', version: '15', booted: true });
        return reply(res, 200, { ok: true, serial });
      }
      return reply(res, 200, { ok: false, error: `no device ${input.id}` });
    }
    case '/vendor/serve-sim/grid/api/start':
      return reply(res, 200, { ok: simulators.some((d) => d.id === input.udid && d.booted) });
    case '/vendor/serve-sim/grid/api/shutdown': {
      const found = simulators.find((d) => d.id === input.udid);
      if (found) found.booted = false;
      return reply(res, 200, { ok: !!found });
    }
    case '/api/devices/shutdown': {
      if (input.id === 'emulator-5556') {
        // Pixel's answer breaks off after its head.
        const data = Buffer.from(JSON.stringify({ ok: true }));
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': data.length });
        return res.write(data.subarray(0, 3), () => res.destroy());
      }
      const i = emulators.findIndex((d) => d.id === input.id);
      if (i >= 0) emulators.splice(i, 1);
      return reply(res, 200, { ok: i >= 0 });
    }
    case '/vendor/serve-sim/api/screenshot':
    case '/vendor/serve-emu/api/screenshot': {
      const found = all.find((d) => d.id === url.searchParams.get('device'));
      if (!found || !found.booted) return reply(res, 404, 'no such running device', 'text/plain');
      if (found.id === 'emulator-5556') {
        // Pixel's screen breaks off after its first bytes.
        res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length });
        return res.write(png.subarray(0, 8), () => res.destroy());
      }
      return reply(res, 200, png, 'image/png');
    }
    default:
      return reply(res, 404, { ok: false, error: 'not found' });
  }
}

server.listen(port, host, () => {
  console.log('Device hub starting');
  console.log(`Device hub ready at http://${host}:${port}/?token=${token}`);
});
process.on('SIGTERM', () => process.exit(0));
