// Another device's preview side played by libwebrtc (@roamhq/wrtc): one peer connection whose
// data channel carries the preview stream frames (a type byte, a 4-byte big-endian stream id,
// at most 8,192 payload bytes). The test relays its signals through the preview coordinator
// as JSON lines on standard input and output; only its UDP candidates on 127.0.0.1 are sent.
//
//   node wrtc_preview_device.js <offer|answer> [options]
//
// options, a JSON object (offer only): "channels", the data channels it creates, in order, each
// {label, ordered, maxRetransmits, maxPacketLifeTime} as RTCDataChannelInit has them (default:
// one "rovedizi-preview-v1"; the first carries the frames); "wrongFingerprint": true sends its
// offer with a DTLS fingerprint that is not its certificate's.
//
// In: {"type":"offer"|"answer","sdp"} the other side's description; {"type":"open","stream",
// "service","request"} opens a stream (OPEN) and sends the request; once the answer ends with
// the other side's CLOSE it sends its own and reports the answer ("stream": result "closed"
// with the body, or "reset"); {"type":"report"} reports every frame size and CREDIT increment
// seen out of bounds.
// Out: {"type":"offer"|"answer","sdp"}, {"type":"channel","index",...} when a channel opens and
// {"type":"channel-closed","index","label"} when one closes, {"type":"state","state"} for each
// connection state,
// {"type":"opened","stream","service"} for each stream the other side opens (answered with
// OPEN_OK and, once its request's head is in, an HTTP answer naming the service and CLOSE),
// "stream" results and the report.
const readline = require('readline');
const { RTCPeerConnection } = require(process.env.ROVEDIZI_WRTC_MODULE);
const { loopbackOnly, gathered, takeDescription } =
    require('../../preview/webrtc/testdata/wrtc_loopback.js');

const OPEN = 1, DATA = 2, CLOSE = 3, RESET = 4, UPGRADE_OPEN = 5, UPGRADE_DATA = 6,
      UPGRADE_CLOSE = 7, CREDIT = 8, OPEN_OK = 9;
const role = process.argv[2];
const options = JSON.parse(process.argv[3] || '{}');
const pc = new RTCPeerConnection({ iceServers: [] });
let channel = null;
const streams = new Map();  // id -> {chunks, opener, service or request}
const report = { type: 'report', frames: 0, badFrames: [], badCredits: [] };

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// The offer's sha-256 fingerprint with its first byte changed.
function wrongFingerprint(sdp) {
  return sdp.replace(/a=fingerprint:sha-256 ([0-9A-Fa-f]{2})/, (line, first) =>
    'a=fingerprint:sha-256 ' + ((parseInt(first, 16) + 1) % 256).toString(16).padStart(2, '0')
        .toUpperCase());
}

function frame(type, id, payload = Buffer.alloc(0)) {
  const out = Buffer.alloc(5 + payload.length);
  out[0] = type;
  out.writeUInt32BE(id, 1);
  payload.copy(out, 5);
  channel.send(out);
}

function sendBody(id, body) {
  for (let at = 0; at < body.length; at += 8192) frame(DATA, id, body.subarray(at, at + 8192));
  frame(CLOSE, id);
}

function credit(id, length) {
  const increment = Buffer.alloc(4);
  increment.writeUInt32BE(length, 0);
  frame(CREDIT, id, increment);
}

function onFrame(bytes) {
  report.frames += 1;
  if (bytes.length < 5 || bytes.length > 8197) {
    report.badFrames.push(bytes.length);
    return;
  }
  const type = bytes[0];
  const id = bytes.readUInt32BE(1);
  const payload = bytes.subarray(5);
  if (type === OPEN || type === UPGRADE_OPEN) {
    const service = payload.toString('utf8');
    streams.set(id, { chunks: [], opener: false, service });
    emit({ type: 'opened', stream: id, service });
    frame(OPEN_OK, id);
    return;
  }
  const stream = streams.get(id);
  if (!stream) return;
  if (type === DATA || type === UPGRADE_DATA) {
    stream.chunks.push(Buffer.from(payload));
    credit(id, payload.length);
    // The acceptor answers once the request's head is in (the browser keeps its side open).
    if (!stream.opener && !stream.answered &&
        Buffer.concat(stream.chunks).includes('\r\n\r\n')) {
      stream.answered = true;
      const text = 'served by the other device: ' + stream.service;
      const answer = 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ' +
                     Buffer.byteLength(text) + '\r\nConnection: close\r\n\r\n' + text;
      sendBody(id, Buffer.from(answer));
    }
  } else if (type === CLOSE || type === UPGRADE_CLOSE) {
    streams.delete(id);
    if (stream.opener) {
      frame(CLOSE, id);
      emit({ type: 'stream', stream: id, result: 'closed',
             body: Buffer.concat(stream.chunks).toString('utf8') });
    }
  } else if (type === RESET) {
    streams.delete(id);
    if (stream.opener) emit({ type: 'stream', stream: id, result: 'reset' });
  } else if (type === CREDIT) {
    const increment = payload.length === 4 ? payload.readUInt32BE(0) : -1;
    if (increment < 1 || increment > 65536) report.badCredits.push(increment);
  } else if (type === OPEN_OK) {
    // Like a browser, the opener keeps its side open until the answer has ended.
    const request = Buffer.from(stream.request);
    for (let at = 0; at < request.length; at += 8192) {
      frame(DATA, id, request.subarray(at, at + 8192));
    }
  }
}

// Reports the channel's opening and closing with its index (the order it was created or
// taken in); the first one carries the frames.
let attached = 0;
function attach(dataChannel) {
  const index = attached++;
  if (!channel) {
    channel = dataChannel;
    channel.binaryType = 'arraybuffer';
    channel.onmessage = (event) => onFrame(Buffer.from(event.data));
  }
  const opened = () => emit({
    type: 'channel', index, label: dataChannel.label, ordered: dataChannel.ordered,
    id: dataChannel.id, maxRetransmits: dataChannel.maxRetransmits,
    maxPacketLifeTime: dataChannel.maxPacketLifeTime });
  if (dataChannel.readyState === 'open') opened();
  else dataChannel.onopen = opened;
  dataChannel.onclose = () => emit({ type: 'channel-closed', index, label: dataChannel.label });
}

pc.onconnectionstatechange = () => emit({ type: 'state', state: pc.connectionState });
pc.ondatachannel = (event) => attach(event.channel);

async function main() {
  if (role === 'offer') {
    for (const init of options.channels || [{ label: 'rovedizi-preview-v1' }]) {
      const { label, ...rest } = init;
      attach(pc.createDataChannel(label, rest));
    }
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const sdp = loopbackOnly(pc.localDescription.sdp);
    emit({ type: 'offer', sdp: options.wrongFingerprint ? wrongFingerprint(sdp) : sdp });
  }
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const message = JSON.parse(line);
    if (await takeDescription(pc, message, emit)) continue;
    if (message.type === 'open') {
      streams.set(message.stream, { chunks: [], opener: true, request: message.request });
      frame(OPEN, message.stream, Buffer.from(message.service, 'utf8'));
    } else if (message.type === 'report') {
      emit(report);
    }
  }
  pc.close();
  process.exit(0);
}

main().catch((error) => {
  emit({ type: 'error', message: String(error) });
  process.exit(1);
});
