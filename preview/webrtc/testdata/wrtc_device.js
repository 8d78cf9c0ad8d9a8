// A device played by libwebrtc (@roamhq/wrtc): one peer connection, signalled over standard
// input and output as JSON lines. Only its UDP candidates on 127.0.0.1 are sent.
//
//   node wrtc_device.js <offer|answer> <bytes to receive> <bytes to send>
//
// The offering side creates "rovedizi-preview-v1"; the answering side takes the channel the
// other side opens. Once the channel is open it sends its bytes in 8,197-byte frames and
// reports their sha-256 ("sent"), and reports the sha-256 of what it received ("received").
const crypto = require('crypto');
const readline = require('readline');
const { RTCPeerConnection } = require(process.env.ROVEDIZI_WRTC_MODULE);
const { loopbackOnly, gathered, takeDescription } = require('./wrtc_loopback.js');

const [role, receiveText, sendText] = process.argv.slice(2);
const toReceive = Number(receiveText);
const toSend = Number(sendText);
const pc = new RTCPeerConnection({ iceServers: [] });

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function serve(channel) {
  channel.binaryType = 'arraybuffer';
  const received = crypto.createHash('sha256');
  let count = 0;
  const opened = () => {
    emit({ type: 'channel', label: channel.label, ordered: channel.ordered, id: channel.id,
           maxRetransmits: channel.maxRetransmits, maxPacketLifeTime: channel.maxPacketLifeTime });
    const body = crypto.randomBytes(toSend);
    for (let at = 0; at < body.length; at += 8197) channel.send(body.subarray(at, at + 8197));
    emit({ type: 'sent', sha256: crypto.createHash('sha256').update(body).digest('hex') });
    if (toReceive === 0) emit({ type: 'received', sha256: received.digest('hex') });
  };
  channel.onmessage = (event) => {
    const bytes = Buffer.from(event.data);
    received.update(bytes);
    count += bytes.length;
    if (count === toReceive) emit({ type: 'received', sha256: received.digest('hex') });
  };
  channel.onclose = () => emit({ type: 'closed' });
  if (channel.readyState === 'open') opened();
  else channel.onopen = opened;
}

pc.onconnectionstatechange = () => emit({ type: 'state', state: pc.connectionState });
pc.ondatachannel = (event) => serve(event.channel);

async function main() {
  if (role === 'offer') {
    serve(pc.createDataChannel('rovedizi-preview-v1'));
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    emit({ type: 'offer', sdp: loopbackOnly(pc.localDescription.sdp) });
  }
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const message = JSON.parse(line);
    if (await takeDescription(pc, message, emit)) continue;
    if (message.type === 'close') {
      pc.close();
      break;
    }
  }
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
