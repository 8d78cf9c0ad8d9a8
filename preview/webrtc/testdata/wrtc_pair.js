// Two libwebrtc peers (@roamhq/wrtc), each in a node process of its own (this one forks the
// serving peer, "serve"), linked over 127.0.0.1 by one data channel
// "rovedizi-preview-v1", carrying GETs as the preview multiplexer would: a stream's bytes in
// frames of a type byte, a 4-byte stream id and at most 8,192 payload bytes, each direction at
// most 65,536 bytes ahead of the receiver's CREDIT. The benchmark's anchor for the engine's
// remote previews.
//
//   node wrtc_pair.js
//
// Commands on standard input, one JSON line back for each:
//   "large <bytes>"  one GET whose answer is <bytes> long: {"ms"} from the request to the end
//   "small <count>"  <count> GETs of 1 KiB one after another: {"us": [...]} each
// "ready" is printed once the channel is open.
const readline = require('readline');
const { RTCPeerConnection } = require(process.env.ROVEDIZI_WRTC_MODULE);
const { loopbackOnly, gathered } = require('./wrtc_loopback.js');

const OPEN = 1, DATA = 2, CLOSE = 3, CREDIT = 8, OPEN_OK = 9;
const PAYLOAD = 8192;
const WINDOW = 65536;
const REQUEST = Buffer.from('GET /large HTTP/1.1\r\nHost: mac-2.shop.localhost:7331\r\n\r\n');

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function frame(type, id, payload) {
  const out = Buffer.allocUnsafe(5 + (payload ? payload.length : 0));
  out[0] = type;
  out.writeUInt32BE(id, 1);
  if (payload) payload.copy(out, 5);
  return out;
}

function creditFrame(id, length) {
  const increment = Buffer.allocUnsafe(4);
  increment.writeUInt32BE(length, 0);
  return frame(CREDIT, id, increment);
}

// The serving side: answers each stream's request with `size` bytes, within the window.
function server(channel) {
  const streams = new Map();  // id -> {body, at, credit}
  const pump = (id, stream) => {
    while (stream.at < stream.body.length && stream.credit > 0) {
      const n = Math.min(PAYLOAD, stream.credit, stream.body.length - stream.at);
      channel.send(frame(DATA, id, stream.body.subarray(stream.at, stream.at + n)));
      stream.at += n;
      stream.credit -= n;
    }
    if (stream.at === stream.body.length && !stream.closed) {
      stream.closed = true;
      channel.send(frame(CLOSE, id));
    }
  };
  channel.onmessage = (event) => {
    const bytes = Buffer.from(event.data);
    const type = bytes[0];
    const id = bytes.readUInt32BE(1);
    if (type === OPEN) {
      const size = Number(bytes.subarray(5).toString('utf8'));
      streams.set(id, { body: Buffer.alloc(size, 'x'), at: 0, credit: WINDOW, head: false });
      channel.send(frame(OPEN_OK, id));
    } else if (type === DATA) {
      const stream = streams.get(id);
      channel.send(creditFrame(id, bytes.length - 5));
      if (!stream.head) {
        stream.head = true;
        pump(id, stream);
      }
    } else if (type === CREDIT) {
      const stream = streams.get(id);
      if (!stream) return;
      stream.credit += bytes.readUInt32BE(5);
      pump(id, stream);
    } else if (type === CLOSE) {
      streams.delete(id);
    }
  };
}

// The browser's side: one stream per GET, crediting every DATA it takes.
function client(channel) {
  let next = 1;
  const waiting = new Map();  // id -> {received, done}
  channel.onmessage = (event) => {
    const bytes = Buffer.from(event.data);
    const type = bytes[0];
    const id = bytes.readUInt32BE(1);
    const stream = waiting.get(id);
    if (!stream) return;
    if (type === OPEN_OK) {
      channel.send(frame(DATA, id, REQUEST));
    } else if (type === DATA) {
      stream.received += bytes.length - 5;
      channel.send(creditFrame(id, bytes.length - 5));
    } else if (type === CLOSE) {
      waiting.delete(id);
      channel.send(frame(CLOSE, id));
      stream.done(stream.received);
    }
  };
  return (size) => new Promise((resolve) => {
    const id = next;
    next += 2;
    waiting.set(id, { received: 0, done: resolve });
    channel.send(frame(OPEN, id, Buffer.from(String(size), 'utf8')));
  });
}

// The serving peer, a child process of its own: descriptions over the IPC channel.
async function serve() {
  const answerer = new RTCPeerConnection({ iceServers: [] });
  answerer.ondatachannel = (event) => {
    event.channel.binaryType = 'arraybuffer';
    server(event.channel);
  };
  process.on('message', async (offer) => {
    await answerer.setRemoteDescription({ type: 'offer', sdp: offer });
    await answerer.setLocalDescription(await answerer.createAnswer());
    await gathered(answerer);
    process.send(loopbackOnly(answerer.localDescription.sdp));
  });
  process.on('disconnect', () => {
    answerer.close();
    process.exit(0);
  });
}

async function main() {
  const peer = require('child_process').fork(__filename, ['serve'], { stdio: 'ignore' });
  const offerer = new RTCPeerConnection({ iceServers: [] });
  const channel = offerer.createDataChannel('rovedizi-preview-v1');
  channel.binaryType = 'arraybuffer';
  const opened = new Promise((resolve) => { channel.onopen = resolve; });

  await offerer.setLocalDescription(await offerer.createOffer());
  await gathered(offerer);
  const answer = new Promise((resolve) => peer.once('message', resolve));
  peer.send(loopbackOnly(offerer.localDescription.sdp));
  await offerer.setRemoteDescription({ type: 'answer', sdp: await answer });
  await opened;
  const get = client(channel);
  emit({ type: 'ready' });

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, argument] = line.trim().split(' ');
    if (command === 'large') {
      const size = Number(argument);
      const start = process.hrtime.bigint();
      const received = await get(size);
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      emit(received === size ? { ms } : { error: `short body: ${received} of ${size}` });
    } else if (command === 'small') {
      const us = [];
      for (let i = 0; i < Number(argument); ++i) {
        const start = process.hrtime.bigint();
        await get(1024);
        us.push(Number(process.hrtime.bigint() - start) / 1e3);
      }
      emit({ us });
    } else {
      emit({ error: `unknown command ${command}` });
    }
  }
  offerer.close();
  peer.disconnect();
  process.exit(0);
}

(process.argv[2] === 'serve' ? serve() : main()).catch((error) => {
  emit({ error: String(error) });
  process.exit(1);
});
