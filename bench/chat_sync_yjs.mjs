// The Yjs side of rovedizi_bench_chat_sync: a Y.Doc client of the benchmark's room stand-in,
// speaking the same room frames as the engine. Commands arrive one per line on stdin; each
// answer is one JSON line on stdout. An ES module, loading Yjs as a user's bundler or `import`
// does (Yjs's CommonJS build reaches every helper through property getters and runs several
// times slower); it runs from beside the npm folder's node_modules, where its imports resolve.
//
//   prepare <entries.json> <out dir>   build the chat as a Y.Doc, one update per entry (after
//                                      the meta update); write rows.bin (4-byte little-endian
//                                      length before each update) and merged.bin
//   cold <port> <chat>                 a fresh Y.Doc joins the room: rows after 0, or the
//                                      checkpoint when the state names one, then rows-done
//   relay <port> <chat> <count>        two Y.Docs in the room; <count> small text inserts in
//                                      one are applied by the other
//   memory <entries> <docs>            resident growth per Y.Doc synced from the first
//                                      <entries> entries' updates
import * as Y from 'yjs';
import WebSocket from 'ws';
import fs from 'fs';
import readline from 'readline';

let updates = [];  // the prepared chat's updates, meta first

function frame(kind, header, payload) {
  const h = Buffer.from(JSON.stringify(header));
  const p = payload ? Buffer.from(payload) : Buffer.alloc(0);
  const f = Buffer.alloc(5 + h.length + p.length);
  f[0] = kind;
  f.writeUInt32LE(h.length, 1);
  h.copy(f, 5);
  p.copy(f, 5 + h.length);
  return f;
}

function parse(data) {
  const h = data.readUInt32LE(1);
  return {
    kind: data[0],
    header: JSON.parse(data.subarray(5, 5 + h).toString()),
    payload: data.subarray(5 + h),
  };
}

function build(entries) {
  const doc = new Y.Doc();
  const made = [];
  doc.on('update', (u) => made.push(u));
  doc.transact(() => {
    const meta = doc.getMap('meta');
    meta.set('chatId', 'c1');
    meta.set('schemaVersion', 1);
  });
  const messages = doc.getArray('messages');
  for (const e of entries) {
    doc.transact(() => {
      const entry = new Y.Map();
      entry.set('id', e.id);
      entry.set('role', e.role);
      entry.set('createdAt', e.createdAt);
      entry.set('deviceId', e.deviceId);
      entry.set('status', 'complete');
      const part = new Y.Map();
      part.set('type', 'text');
      part.set('id', e.partId);
      part.set('text', new Y.Text(e.text));
      const parts = new Y.Array();
      parts.push([part]);
      entry.set('parts', parts);
      messages.push([entry]);
    });
  }
  return { doc, made };
}

function prepare(entriesPath, outDir) {
  const entries = JSON.parse(fs.readFileSync(entriesPath, 'utf8'));
  const { doc, made } = build(entries);
  updates = made;
  const lengths = made.map((u) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(u.length);
    return b;
  });
  const parts = [];
  made.forEach((u, i) => parts.push(lengths[i], Buffer.from(u)));
  fs.writeFileSync(outDir + '/rows.bin', Buffer.concat(parts));
  const merged = Y.encodeStateAsUpdate(doc);
  fs.writeFileSync(outDir + '/merged.bin', merged);
  const rowBytes = made.reduce((n, u) => n + u.length, 0);
  return { updates: made.length, rowBytes, mergedBytes: merged.length };
}

function connect(port, chat, device) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/chat2/${chat}/ws?token=t&device=${device}`);
    ws.binaryType = 'nodebuffer';
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

async function cold(port, chat) {
  const start = process.hrtime.bigint();
  const doc = new Y.Doc();
  const ws = await connect(port, chat, 'yjs-b');
  await new Promise((resolve, reject) => {
    let fetching = null;
    const pending = [];
    const apply = (f) => {
      if (f.kind === 4) Y.applyUpdate(doc, f.payload);
      if (f.kind === 5) resolve();
    };
    ws.on('message', (data) => {
      const f = parse(data);
      if (f.kind === 2) {
        let after = 0;
        if (f.header.checkpointSize > 0) {
          after = f.header.checkpointSeq;
          fetching = fetch(`http://127.0.0.1:${port}/chat2/${chat}/checkpoint`)
            .then((r) => r.arrayBuffer())
            .then((body) => {
              Y.applyUpdate(doc, new Uint8Array(body));
              fetching = null;
              for (const p of pending.splice(0)) apply(p);
            }, reject);
        }
        ws.send(frame(3, { after, excludeOwn: false }));
      } else if (fetching) {
        pending.push(f);
      } else {
        apply(f);
      }
    });
    ws.send(frame(1, { cursor: 0, device: 'yjs-b' }));
  });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const entries = doc.getArray('messages').length;
  ws.close();
  return { ms, entries };
}

async function join(port, chat, device) {
  const ws = await connect(port, chat, device);
  await new Promise((resolve) => {
    ws.on('message', function first(data) {
      const f = parse(data);
      if (f.kind === 2) ws.send(frame(3, { after: f.header.headSeq, excludeOwn: true }));
      if (f.kind === 5) {
        ws.off('message', first);
        resolve();
      }
    });
    ws.send(frame(1, { cursor: 0, device }));
  });
  return ws;
}

async function relay(port, chat, count) {
  const a = new Y.Doc();
  const b = new Y.Doc();
  const wsA = await join(port, chat, 'yjs-a');
  const wsB = await join(port, chat, 'yjs-b');
  const textB = b.getText('t');
  const chunk = 'abcdefgh';
  const expected = count * chunk.length;
  let batch = 0;
  a.on('update', (u) => wsA.send(frame(6, { batchId: `y${batch++}` }, u)));
  const done = new Promise((resolve) => {
    wsB.on('message', (data) => {
      const f = parse(data);
      if (f.kind !== 4) return;
      Y.applyUpdate(b, f.payload);
      if (textB.length === expected) resolve();
    });
  });
  const start = process.hrtime.bigint();
  const textA = a.getText('t');
  for (let i = 0; i < count; ++i) textA.insert(textA.length, chunk);
  await done;
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  wsA.close();
  wsB.close();
  return { ms, perSecond: count / (ms / 1000) };
}

function memory(entries, docs) {
  const rows = updates.slice(0, entries + 1);
  global.gc();
  const before = process.memoryUsage();
  const kept = [];
  for (let i = 0; i < docs; ++i) {
    const doc = new Y.Doc();
    for (const u of rows) Y.applyUpdate(doc, u);
    kept.push(doc);
  }
  global.gc();
  const after = process.memoryUsage();
  const perDoc = (after.rss - before.rss) / docs;
  const heapPerDoc = (after.heapUsed - before.heapUsed) / docs;
  if (kept[0].getArray('messages').length !== entries) throw new Error('memory: docs incomplete');
  kept.length = 0;
  global.gc();
  return { bytesPerDoc: perDoc, heapBytesPerDoc: heapPerDoc };
}

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
  queue = queue.then(async () => {
    const [command, ...args] = line.trim().split(/\s+/);
    let reply;
    try {
      if (command === 'prepare') reply = prepare(args[0], args[1]);
      else if (command === 'cold') reply = await cold(Number(args[0]), args[1]);
      else if (command === 'relay') reply = await relay(Number(args[0]), args[1], Number(args[2]));
      else if (command === 'memory') reply = memory(Number(args[0]), Number(args[1]));
      else reply = { error: `unknown command ${command}` };
    } catch (e) {
      reply = { error: String(e && e.stack ? e.stack : e) };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  });
});
lines.on('close', () => queue.then(() => process.exit(0)));
