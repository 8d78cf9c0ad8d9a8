#pragma once

// The two network settings of preview peers, read once into the engine's configuration:
// `ROVEDIZI_PREVIEW_STUN`, comma-separated "stun:" URLs (unset: two public servers on port
// 19302; empty: none), and `ROVEDIZI_PREVIEW_UDP_ADDRESS`, the local UDP address every peer
// connection gathers on (unset: "0.0.0.0:0", every non-loopback interface). Pure.

#include <string>
#include <vector>

#include "preview/webrtc/peer_connection.h"
#include "util/env.h"

namespace rovedizi::preview::webrtc {

inline constexpr const char* kDefaultUdpAddress = "0.0.0.0:0";

struct NetworkSettings {
  // One entry with every STUN URL (empty user name and credential), or none.
  std::vector<IceServer> ice_servers;
  std::string udp_address = kDefaultUdpAddress;
};

NetworkSettings read_network_settings(const util::EnvLookup& env);

}  // namespace rovedizi::preview::webrtc
