// What the node scripts playing libwebrtc peers share: a description cut to its UDP candidates
// on 127.0.0.1 (libwebrtc gathers every interface), and the end of candidate gathering.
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

module.exports = { loopbackOnly, gathered };
