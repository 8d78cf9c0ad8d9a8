#!/bin/sh
# Installs @roamhq/wrtc (libwebrtc for node) into the folder $1, once. The WebRTC stack's interop
# tests and the preview end-to-end tests share the install and may start it at the same time:
# one installs under the lock while the others wait, and the install counts only once npm has
# finished with success (the marker), never while another npm is still unpacking it.
set -e
dir=$1
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
flock 9
[ -f "$dir/.installed" ] && exit 0
npm install --no-audit --no-fund --prefix "$dir" @roamhq/wrtc@0.10.0
touch "$dir/.installed"
