// What the node scripts playing libwebrtc peers share: a description cut to its UDP candidates
// on 127.0.0.1 (libwebrtc gathers every interface), the end of candidate gathering, and taking
// a signalled description.
function loopbackOnly(sdp) {
  return sdp.split('\r\n')
      .filter((line) => !line.startsWith('a=candidate:') ||
                        (/ udp /i.test(line) && / 127\.0\.0\.1 /.test(line)))
      .join('\r\n');
}

function gathered(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState === 'complete') resolve();
    };
  });
}

// Takes an "offer" or "answer" message: an offer is answered through `emit` once gathering has
// ended. False for any other message, which the caller handles.
async function takeDescription(pc, message, emit) {
  if (message.type === 'offer') {
    await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    emit({ type: 'answer', sdp: loopbackOnly(pc.localDescription.sdp) });
    return true;
  }
  if (message.type === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    return true;
  }
  return false;
}

module.exports = { loopbackOnly, gathered, takeDescription };
