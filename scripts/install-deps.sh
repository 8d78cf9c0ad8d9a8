#!/usr/bin/env bash
# Installs the Debian packages the engine builds and tests with. Idempotent: only packages
# that dpkg does not report as installed are handed to apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libgit2-dev
  libmd4c-dev libutf8proc-dev libre2-dev uuid-dev zlib1g-dev liblz4-dev libzip-dev
  libtomlplusplus-dev libyaml-cpp-dev libhowardhinnant-date-dev tzdata gh
  libvectorscan-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libdbus-1-dev dbus python3-dbus python3-gi libnotify-bin openssl
  libx11-dev libxext-dev libxtst-dev libatspi2.0-dev libpng-dev
  xvfb x11-apps x11-utils at-spi2-core libatk-adaptor zenity xterm
  liblua5.4-dev
  libstb-dev libwebp-dev glslang-dev glslang-tools spirv-tools libtinygltf-dev nlohmann-json3-dev
)
# The MCP page tools' SVG check reads XML with expat.
packages+=(libexpat1-dev)
# The fake edge server of the sync tests (HTTP and WebSocket on one port), and the network
# namespace the path monitor's test runs in.
packages+=(python3-aiohttp util-linux iproute2)
# Local-network announcement and browsing go through Avahi's client library; its tests run a
# private avahi-daemon and dbus-daemon in a network namespace of their own.
packages+=(libavahi-client-dev avahi-daemon avahi-utils dbus)
# The WebRTC data channels of previews from other devices: ICE and STUN (libnice) and SCTP
# (usrsctp); DTLS comes from OpenSSL.
packages+=(libnice-dev libusrsctp-dev)
# The benchmarks' anchors (`make bench` asks for them).
if [ "${ROVEDIZI_BENCH_DEPS:-0}" = "1" ]; then
  packages+=(ripgrep fzf python3-croniter lsof procps jq lua5.4 curl bsdutils)
fi
# The agent programs the tests run (Claude Code, Codex) and the installs they test come from
# npm. A machine that already has node and npm (from any source) keeps its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
# Installing avahi-daemon must not start the system's own responder: while apt runs, a
# policy-rc.d that refuses every service start (exit 101) stands in place, unless the machine
# already has one of its own, which is left alone.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ "$own_policy" = 1 ]; then
  "${sudo_cmd[@]}" rm -f "$policy"
  trap - EXIT
fi
