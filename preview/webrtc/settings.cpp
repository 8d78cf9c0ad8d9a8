/*
 * Builds the network settings of peers from two environment variables, with defaults where they
 * are unset.
 */
#include "preview/webrtc/settings.h"

#include <string_view>

#include "util/utf8.h"

namespace rovedizi::preview::webrtc {
namespace {}  // namespace

NetworkSettings read_network_settings(const util::EnvLookup& env) {
  NetworkSettings settings;
  std::vector<std::string> urls;
  if (auto stun = util::env_text(env, "ROVEDIZI_PREVIEW_STUN")) {
    std::string_view rest = *stun;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // After the last comma `comma` is npos, and substr then takes the whole rest, so the final
      // entry needs no case of its own.
      std::string_view url = util::trim_space_and_tab(rest.substr(0, comma));
      // Only STUN: no TURN server is configured, and anything else is not a URL we dial.
      if (url.starts_with("stun:") && url.size() > 5) urls.emplace_back(url);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  }
  // A list such as " , " leaves no URL; it then adds no server at all instead of one without URLs.
  if (!urls.empty()) settings.ice_servers.push_back(IceServer{std::move(urls), "", ""});
  if (auto address = util::env_trimmed(env, "ROVEDIZI_PREVIEW_UDP_ADDRESS")) {
    settings.udp_address = *address;
  }
  return settings;
}

}  // namespace rovedizi::preview::webrtc
